// Feeds the offline response parser mutated manifests through the system's
// XML DOM. Run on demand: offline_response_mutation_driver --inputs=N.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/check.h"
#include "base/test/mutation/mutator.h"
#include "base/version.h"
#include "base/win/scoped_com_initializer.h"
#include "updater/win/offline_response_parser.h"

namespace {

// Callback the mutation driver runs on each mutated input. Refusing the input is an accepted
// outcome, so only inputs that parse are checked against what the parser promises.
void ParseOne(std::string_view input) {
  const std::optional<updater::OfflineResponse> response =
      updater::ParseOfflineResponseXml(input);
  if (!response) return;
  // What a successful parse promises whatever the text.
  for (const updater::OfflineResponseApp& app : response->apps) {
    // HandleManifest leaves `version` empty when the attribute is missing or invalid, so only a
    // non-empty value is checked, and CHECK stops the run on the first input that breaks the rule.
    if (!app.version.empty())
      CHECK(base::Version::ConstructFromString(app.version).IsValid());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // ParseOfflineResponseXml creates a COM object, so COM stays initialised on this thread for the
  // whole run; if it cannot be initialised, the run stops at once.
  base::win::ComInitializer com(base::win::ComInitializer::kMTA);
  CHECK(com.Succeeded());
  // Seed documents: a full manifest, two apps where one has a textless <data>, a
  // namespace-prefixed tree with entity and character references, and a root surrounded by a
  // comment, a processing instruction, text, CDATA and raw UTF-8.
  std::vector<std::string> corpus = {
      R"(<?xml version="1.0" encoding="UTF-8"?>
<response protocol="3.0"><systemrequirements platform="win" arch="x86,-arm64" min_os_version="6.1"/>
<app appid="{CDABE316-39CD-43BA-8440-6D1E0547AEE6}" status="ok">
<data index="verboselogging" name="install">{"distribution": {"x": true}}</data>
<updatecheck status="ok"><urls><url codebase="http://a.invalid/"/></urls>
<manifest version="1.2.3.4"><packages><package name="s.exe" size="1"/></packages>
<actions><action event="install" run="s.exe" arguments="--a"/>
<action event="postinstall" onsuccess="exitsilently"/></actions></manifest>
</updatecheck></app></response>)",
      R"(<response protocol="3.0"><app appid="a"/><app appid="b"><data index="i"/></app></response>)",
      R"(<r:response xmlns:r="urn:x" protocol="3.0"><r:app appid="&amp;&#x20AC;"><r:updatecheck><r:manifest version="2"><r:actions><r:action event="install" run="p.exe"/></r:actions></r:manifest></r:updatecheck></r:app></r:response>)",
      R"(<!-- c --><response protocol="3.0"><?pi x?>t<![CDATA[<app appid="x"/>]]><app appid="\xC3\xA9"/></response>)",
  };
  // Fragments the mutator can splice into inputs: element and attribute starts the handlers look
  // for, well-formed and forbidden character references, an undefined entity, encoding
  // declarations, DOCTYPE and ENTITY openers that MentionsDocumentType must catch, a byte-order
  // mark, and valid and invalid UTF-8 byte sequences.
  std::vector<std::string> tokens = {
      "<response",
      "</response>",
      "<app",
      "</app>",
      "<data",
      "</data>",
      "<updatecheck>",
      "<manifest",
      "<actions>",
      "<action",
      "/>",
      ">",
      "<",
      "protocol=\"3.0\"",
      "appid=\"",
      "index=\"",
      "event=\"install\"",
      "event=\"postinstall\"",
      "run=\"",
      "arguments=\"",
      "version=\"",
      "<systemrequirements",
      "platform=\"win\"",
      "arch=\"",
      "xmlns:a=\"u\"",
      "a:",
      "&amp;",
      "&#0;",
      "&#xD800;",
      "&lt;",
      "&bogus;",
      "<![CDATA[",
      "]]>",
      "<!--",
      "-->",
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?>",
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>",
      "<!DOCTYPE",
      "<!ENTITY",
      "\xEF\xBB\xBF",
      "\xC3\xA9",
      "\xF0\x9F\x98\x80",
      "\xFF",
      "\"",
      "'",
      "=",
  };
  // The corpus, callback and tokens are moved into the shared driver, whose return value becomes
  // the process exit status.
  return base::test::MutationDriverMain(argc, argv, "offline_response",
                                        std::move(corpus), ParseOne,
                                        std::move(tokens));
}
