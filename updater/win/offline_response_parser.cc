/*
 * Reads an offline update response into an OfflineResponse through the MSXML DOMDocument 3.0 COM
 * object. ParseOfflineResponseXml converts the UTF-8 input to UTF-16 and cuts it at the first NUL.
 * It refuses any document type declaration, loads the text and dispatches the root element. Each
 * handler reads its own attributes, writes into the one shared OfflineResponse, then calls
 * ParseChildElements with a table of the child names it accepts; any other element is skipped
 * along with its subtree. Handlers below <app> write into the last app, which HandleApp appends
 * before it descends. A false return from any handler ends the whole parse with no result.
 */
#include "updater/win/offline_response_parser.h"

#include <windows.h>

#include <msxml2.h>
#include <oleauto.h>
#include <wrl/client.h>

#include <cwctype>
#include <initializer_list>

#include "base/logging.h"
#include "base/utf_string_conversions.h"
#include "base/version.h"
#include "base/win/scoped_bstr.h"
#include "base/win/scoped_variant.h"

namespace updater {
namespace {

using Microsoft::WRL::ComPtr;

// DOMDocument 3.0 and IXMLDOMDocument.
constexpr CLSID kClsidDomDocument30 = {
    0xF5078F32,
    0xC551,
    0x11D3,
    {0x89, 0xB9, 0x00, 0x00, 0xF8, 0x1F, 0xE2, 0x21}};
constexpr IID kIidXmlDomDocument = {
    0x2933BF81,
    0x7B36,
    0x11D2,
    {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};

using ElementHandler = bool (*)(IXMLDOMNode* element,
                                OfflineResponse& response);
// Pairs a local element name with its handler. Matching uses `==` on the text, so it is exact and
// case-sensitive: <App> does not match "app".
struct HandlerEntry {
  const wchar_t* name;
  ElementHandler handler;
};
using HandlerTable = std::initializer_list<HandlerEntry>;

// Matches on the DOM base name, the name without any namespace prefix, so <r:app> is handled as
// "app". A name found in no table entry returns true, which silently skips the element and
// everything below it. Only a failure to read the name, or a handler's false, is reported upward.
bool DispatchXmlElement(IXMLDOMNode* element, const HandlerTable& table,
                        OfflineResponse& response) {
  base::win::OwnedBstr name;
  if (FAILED(element->get_baseName(name.Receive()))) {
    VLOG(1) << "Failed to get name for a DOM element.";
    return false;
  }
  // A null BSTR stands for an empty string in COM, so it is mapped to "" before a view is built.
  const std::wstring_view name_text(name.Get() ? name.Get() : L"",
                                    name.Length());
  for (const HandlerEntry& entry : table) {
    if (name_text == entry.name) return entry.handler(element, response);
  }
  return true;
}

// Walks only the direct children, in document order. Text, comments, CDATA and processing
// instructions are skipped by type, and elements go through the table. The first failure, whether
// from COM or from a handler, stops the walk, and the later siblings are never visited.
bool ParseChildElements(IXMLDOMNode* element, const HandlerTable& table,
                        OfflineResponse& response) {
  ComPtr<IXMLDOMNodeList> children;
  HRESULT hr = element->get_childNodes(&children);
  if (FAILED(hr) || !children) {
    VLOG(1) << "Failed to get child elements: " << hr;
    return false;
  }
  long length = 0;
  hr = children->get_length(&length);
  if (FAILED(hr)) {
    VLOG(1) << "Failed to get the number of child elements: " << hr;
    return false;
  }
  for (long i = 0; i < length; ++i) {
    ComPtr<IXMLDOMNode> child;
    hr = children->get_item(i, &child);
    if (FAILED(hr) || !child) {
      VLOG(1) << "Failed to get " << i << "-th child element: " << hr;
      return false;
    }
    DOMNodeType type = NODE_INVALID;
    hr = child->get_nodeType(&type);
    if (FAILED(hr)) {
      VLOG(1) << "Failed to get " << i << "-th child element type: " << hr;
      return false;
    }
    if (type != NODE_ELEMENT) continue;
    if (!DispatchXmlElement(child.Get(), table, response)) return false;
  }
  return true;
}

// Yields nullopt when the attribute is absent or its value is not a BSTR. A present but empty
// attribute yields "", which callers such as HandleAction must reject on their own. The value is
// converted from UTF-16 to UTF-8.
std::optional<std::string> ReadXmlAttribute(IXMLDOMNode* element,
                                            const wchar_t* name) {
  ComPtr<IXMLDOMNamedNodeMap> attributes;
  if (FAILED(element->get_attributes(&attributes)) || !attributes)
    return std::nullopt;
  ComPtr<IXMLDOMNode> attribute;
  const base::win::OwnedBstr attribute_name(name);
  if (FAILED(attributes->getNamedItem(attribute_name.Get(), &attribute)) ||
      !attribute) {
    return std::nullopt;
  }
  base::win::OwnedVariant value;
  if (FAILED(attribute->get_nodeValue(value.Receive())) ||
      value.type() != VT_BSTR) {
    return std::nullopt;
  }
  const BSTR text = value.get().bstrVal;
  return base::WideToUtf8(
      std::wstring_view(text ? text : L"", text ? ::SysStringLen(text) : 0));
}

OfflineResponseApp* LastApp(OfflineResponse& response) {
  // Only the handlers below an <app> ask, and <app> appends first.
  return response.apps.empty() ? nullptr : &response.apps.back();
}

// Each attribute that is present overwrites the earlier value. A second <systemrequirements>
// therefore replaces only the attributes it names, and a missing attribute is never an error.
bool HandleSystemRequirements(IXMLDOMNode* element, OfflineResponse& response) {
  if (auto value = ReadXmlAttribute(element, L"platform"))
    response.requirements.platform = std::move(*value);
  if (auto value = ReadXmlAttribute(element, L"arch"))
    response.requirements.arch = std::move(*value);
  if (auto value = ReadXmlAttribute(element, L"min_os_version"))
    response.requirements.min_os_version = std::move(*value);
  return true;
}

// get_text gives the element's text with entities resolved, so `<data index="i">a &lt; b</data>`
// stores ("i", "a < b"), and `<data index="empty"/>` stores an empty text. Pairs are appended, so
// a repeated index is kept twice.
bool HandleData(IXMLDOMNode* element, OfflineResponse& response) {
  std::optional<std::string> index = ReadXmlAttribute(element, L"index");
  if (!index) {
    VLOG(1) << "Missing `index` attribute in <data>";
    return false;
  }
  base::win::OwnedBstr text;
  const HRESULT hr = element->get_text(text.Receive());
  if (FAILED(hr)) {
    VLOG(1) << "Failed to get text from <data>: " << hr;
    return false;
  }
  OfflineResponseApp* app = LastApp(response);
  if (!app) return false;
  app->install_data.emplace_back(
      std::move(*index), base::WideToUtf8(std::wstring_view(
                             text.Get() ? text.Get() : L"", text.Length())));
  return true;
}

// "postinstall" is accepted without reading anything else, while any other event except "install"
// fails the whole document. Once `run` is set, later install actions return before their `run` is
// read, so an empty `run` in them is not rejected.
bool HandleAction(IXMLDOMNode* element, OfflineResponse& response) {
  const std::optional<std::string> event = ReadXmlAttribute(element, L"event");
  if (!event) {
    VLOG(1) << "Missing `event` attribute in <action>";
    return false;
  }
  if (*event == "postinstall") return true;
  if (*event != "install") {
    VLOG(1) << "Unsupported `event` type in <action>:" << *event;
    return false;
  }
  OfflineResponseApp* app = LastApp(response);
  if (!app) return false;
  // The first install action that names an installer wins.
  if (!app->run.empty()) return true;
  std::optional<std::string> run = ReadXmlAttribute(element, L"run");
  // An empty `run` counts as missing, so a document whose first install action has run="" is
  // refused.
  if (!run || run->empty()) {
    VLOG(1) << "Missing `run` attribute in <action>";
    return false;
  }
  app->run = std::move(*run);
  if (auto arguments = ReadXmlAttribute(element, L"arguments"))
    app->arguments = std::move(*arguments);
  return true;
}

bool HandleActions(IXMLDOMNode* element, OfflineResponse& response) {
  return ParseChildElements(element, {{L"action", &HandleAction}}, response);
}

// An invalid version is dropped rather than fatal, and each valid one overwrites the last.
// Manifests with 1.0, 3.0 and "bad" leave "3.0". The actions are then parsed even when the version
// was dropped.
bool HandleManifest(IXMLDOMNode* element, OfflineResponse& response) {
  if (auto version = ReadXmlAttribute(element, L"version")) {
    OfflineResponseApp* app = LastApp(response);
    if (!app) return false;
    if (base::Version::ConstructFromString(*version).IsValid())
      app->version = std::move(*version);
  }
  return ParseChildElements(element, {{L"actions", &HandleActions}}, response);
}

bool HandleUpdateCheck(IXMLDOMNode* element, OfflineResponse& response) {
  return ParseChildElements(element, {{L"manifest", &HandleManifest}},
                            response);
}

// The app is appended before its children are read, so LastApp in HandleData, HandleManifest and
// HandleAction finds this app. Any child failure aborts the parse, so a half-read app never
// reaches the caller.
bool HandleApp(IXMLDOMNode* element, OfflineResponse& response) {
  std::optional<std::string> app_id = ReadXmlAttribute(element, L"appid");
  if (!app_id) {
    VLOG(1) << "Missing `appid` attribute in <app>";
    return false;
  }
  response.apps.emplace_back().app_id = std::move(*app_id);
  return ParseChildElements(
      element, {{L"data", &HandleData}, {L"updatecheck", &HandleUpdateCheck}},
      response);
}

// The protocol must be exactly the text "3.0"; "3.1", "3" or a missing attribute all refuse the
// document.
bool HandleResponse(IXMLDOMNode* element, OfflineResponse& response) {
  const std::optional<std::string> protocol =
      ReadXmlAttribute(element, L"protocol");
  if (!protocol || *protocol != "3.0") {
    VLOG(1) << "Unsupported protocol version:" << protocol.value_or("");
    return false;
  }
  return ParseChildElements(
      element,
      {{L"app", &HandleApp},
       {L"systemrequirements", &HandleSystemRequirements}},
      response);
}

// Whether the text holds "<!DOCTYPE" in any letter case. A mention inside a
// comment or a CDATA section is refused as well: no manifest needs one.
bool MentionsDocumentType(std::wstring_view text) {
  // Only ASCII capitals are folded, so "<!DocType" becomes "<!doctype" and matches. The '<' is
  // checked before the inner loop, which is why `j` starts at 1. The outer bound keeps `i + j`
  // inside the text for every `j`.
  constexpr std::wstring_view kMarker = L"<!doctype";
  if (text.size() < kMarker.size()) return false;
  for (size_t i = 0; i + kMarker.size() <= text.size(); ++i) {
    if (text[i] != L'<') continue;
    size_t j = 1;
    while (j < kMarker.size()) {
      wchar_t c = text[i + j];
      if (c >= L'A' && c <= L'Z') c = c - L'A' + L'a';
      if (c != kMarker[j]) break;
      ++j;
    }
    if (j == kMarker.size()) return true;
  }
  return false;
}

}  // namespace

// Steps run in a fixed order: create the DOM, turn off external resolution, normalise the text and
// scan it, load it, then dispatch. Any failure returns nullopt.
std::optional<OfflineResponse> ParseOfflineResponseXml(std::string_view xml) {
  ComPtr<IXMLDOMDocument> document;
  HRESULT hr = ::CoCreateInstance(kClsidDomDocument30, nullptr, CLSCTX_ALL,
                                  kIidXmlDomDocument, &document);
  if (FAILED(hr)) {
    VLOG(1) << "IXMLDOMDocument.CoCreateInstance failed: " << hr;
    return std::nullopt;
  }
  // External references are switched off before anything is loaded, so loading cannot fetch
  // outside resources.
  hr = document->put_resolveExternals(VARIANT_FALSE);
  if (FAILED(hr)) {
    VLOG(1) << "IXMLDOMDocument.put_resolveExternals failed: " << hr;
    return std::nullopt;
  }

  std::wstring text = base::Utf8ToWide(xml);
  // Dropping everything from the first NUL makes the DOCTYPE scan and loadXML see exactly the same
  // characters. A document cut there is usually no longer well formed, as the test with a NUL
  // inside <response> shows.
  if (const size_t nul = text.find(L'\0'); nul != std::wstring::npos)
    text.resize(nul);
  // The scan runs on the raw text before the DOM sees it, so the declaration is never expanded.
  if (MentionsDocumentType(text)) {
    VLOG(1) << "Load manifest failed: a document type declaration is not "
               "accepted.";
    return std::nullopt;
  }

  const base::win::OwnedBstr bstr(text);
  VARIANT_BOOL loaded = VARIANT_FALSE;
  hr = document->loadXML(bstr.Get(), &loaded);
  if (FAILED(hr)) {
    VLOG(1) << "Load manifest failed: " << hr;
    return std::nullopt;
  }
  ComPtr<IXMLDOMElement> root;
  hr = document->get_documentElement(&root);
  if (FAILED(hr) || !root) {
    VLOG(1) << "Load manifest failed: " << hr;
    return std::nullopt;
  }

  OfflineResponse response;
  // Only a root whose base name is "response" is handled. Any other root is skipped and yields an
  // empty OfflineResponse instead of a failure, as the "other root" test expects.
  if (!DispatchXmlElement(root.Get(), {{L"response", &HandleResponse}},
                          response)) {
    return std::nullopt;
  }
  return response;
}

}  // namespace updater
