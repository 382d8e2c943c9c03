#include "url/url_canon.h"

#include <cstring>

namespace url {
namespace {

bool IsAsciiAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Two leading slashes (a UNC path) or a drive letter: a file path written
// without a scheme.
bool IsWindowsPath(std::string_view text) {
  if (text.size() < 2) return false;
  if (IsSlashOrBackslash(text[0]) && IsSlashOrBackslash(text[1])) return true;
  return IsAsciiAlpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

bool IsTabOrNewline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

void ResetAuthority(ParsedUrl* parsed) {
  parsed->username.reset();
  parsed->password.reset();
  parsed->host.reset();
  parsed->port.reset();
}

// Picks the shape of URL by its scheme and canonicalizes it.
bool CanonicalizeByScheme(std::string_view scheme_name,
                          const UrlSources& sources, const ParsedUrl& parsed,
                          UrlCharsetConverter* converter, UrlOutput* output,
                          ParsedUrl* out_parsed) {
  SchemeKind kind;
  if (EqualsAsciiNoCase(scheme_name, "filesystem")) {
    return CanonicalizeFilesystemUrl(sources, parsed, converter, output,
                                     out_parsed);
  }
  if (EqualsAsciiNoCase(scheme_name, "file")) {
    return CanonicalizeFileUrl(sources, parsed, converter, output,
                               out_parsed);
  }
  if (LookupSchemeKind(scheme_name, &kind)) {
    return CanonicalizeAuthorityUrl(sources, parsed, kind, converter, output,
                                    out_parsed);
  }
  if (IsOpaqueOnlyScheme(sources.scheme, parsed.scheme)) {
    return CanonicalizeOpaqueUrl(sources, parsed, output, out_parsed);
  }
  return CanonicalizeOtherSchemeUrl(sources, parsed, converter, output,
                                    out_parsed);
}

void ApplyReplacement(const UrlReplacement& replacement,
                      std::string_view* source, UrlComponent* component) {
  if (!replacement.text) return;
  *source = std::string_view(replacement.text, replacement.text_length);
  *component = replacement.component;
}

}  // namespace

void UrlReplacements::Set(UrlReplacement* r, std::string_view text) {
  // A null pointer would mean "keep", so an empty text still points at
  // something.
  r->text = text.data() ? text.data() : "";
  r->text_length = text.size();
  r->component = UrlComponent::FromRange(0, text.size());
}

void UrlReplacements::Clear(UrlReplacement* r) {
  r->text = "";
  r->text_length = 0;
  r->component.reset();
}

std::string_view StripTabsAndNewlines(std::string_view text,
                                      UrlOutput* work_buffer,
                                      bool* dangling_markup) {
  bool found = false;
  if (text.size() < 50) {
    for (char c : text) {
      if (IsTabOrNewline(c)) {
        found = true;
        break;
      }
    }
  } else {
    found = std::memchr(text.data(), '\t', text.size()) ||
            std::memchr(text.data(), '\n', text.size()) ||
            std::memchr(text.data(), '\r', text.size());
  }
  if (!found) return text;
  // Data URLs carry their content verbatim.
  if (text.size() > 5 && text.substr(0, 5) == "data:") return text;
  for (char c : text) {
    if (IsTabOrNewline(c)) continue;
    if (c == '<') *dangling_markup = true;
    work_buffer->push_back(c);
  }
  return work_buffer->view();
}

bool CanonicalizeAuthorityUrl(const UrlSources& sources,
                              const ParsedUrl& parsed, SchemeKind kind,
                              UrlCharsetConverter* converter,
                              UrlOutput* output, ParsedUrl* out_parsed) {
  out_parsed->clear_inner();
  bool success = WriteCanonicalScheme(sources.scheme, parsed.scheme, output,
                                      &out_parsed->scheme);
  const bool with_user_info = kind == SchemeKind::HostPortUserInfo;
  const bool with_port = with_user_info || kind == SchemeKind::HostPort;
  const bool has_authority =
      (with_user_info &&
       (parsed.username.is_valid() || parsed.password.is_valid())) ||
      parsed.host.len > 0 || (with_port && parsed.port.is_valid());

  if (has_authority) {
    if (parsed.scheme.is_valid()) output->Append("//", 2);
    if (with_user_info) {
      WriteCanonicalUserInfo(sources.username, parsed.username,
                             sources.password, parsed.password, output,
                             &out_parsed->username, &out_parsed->password);
    } else {
      out_parsed->username.reset();
      out_parsed->password.reset();
    }
    HostInfo info;
    const bool host_success =
        CanonicalizeSpecialHost(sources.host, parsed.host, output, &info);
    out_parsed->host = info.out_host;
    success &= host_success && info.out_host.len > 0;
    if (with_port) {
      const int32_t default_port = DefaultPortOfScheme(
          std::string_view(output->data() + out_parsed->scheme.begin,
                           out_parsed->scheme.len));
      success &= WriteCanonicalPort(sources.port, parsed.port, default_port,
                                    output, &out_parsed->port);
    } else {
      out_parsed->port.reset();
    }
  } else {
    ResetAuthority(out_parsed);
    success = false;
  }

  if (parsed.path.is_valid()) {
    WriteCanonicalPath(sources.path, parsed.path, PathMode::Special, output,
                       &out_parsed->path);
  } else if (has_authority || parsed.query.is_valid() ||
             parsed.ref.is_valid()) {
    out_parsed->path = UrlComponent(output->length(), 1);
    output->push_back('/');
  } else {
    out_parsed->path.reset();
  }
  WriteCanonicalQuery(sources.query, parsed.query, converter, output,
                      &out_parsed->query);
  WriteCanonicalRef(sources.ref, parsed.ref, output, &out_parsed->ref);
  out_parsed->potentially_dangling_markup = parsed.potentially_dangling_markup;
  out_parsed->has_opaque_path = false;
  return success;
}

bool CanonicalizeOpaqueUrl(const UrlSources& sources, const ParsedUrl& parsed,
                           UrlOutput* output, ParsedUrl* out_parsed) {
  out_parsed->clear_inner();
  const bool success = WriteCanonicalScheme(sources.scheme, parsed.scheme,
                                            output, &out_parsed->scheme);
  ResetAuthority(out_parsed);
  WriteOpaquePath(sources.path, parsed.path, output, &out_parsed->path);
  WriteCanonicalQuery(sources.query, parsed.query, nullptr, output,
                      &out_parsed->query);
  WriteCanonicalRef(sources.ref, parsed.ref, output, &out_parsed->ref);
  out_parsed->potentially_dangling_markup = parsed.potentially_dangling_markup;
  return success;
}

bool CanonicalizeOtherSchemeUrl(const UrlSources& sources,
                                const ParsedUrl& parsed,
                                UrlCharsetConverter* converter,
                                UrlOutput* output, ParsedUrl* out_parsed) {
  out_parsed->has_opaque_path = parsed.has_opaque_path;
  if (parsed.has_opaque_path) {
    return CanonicalizeOpaqueUrl(sources, parsed, output, out_parsed);
  }
  out_parsed->clear_inner();
  bool success = WriteCanonicalScheme(sources.scheme, parsed.scheme, output,
                                      &out_parsed->scheme);
  ResetAuthority(out_parsed);
  if (parsed.username.is_valid() || parsed.password.is_valid() ||
      parsed.host.is_valid() || parsed.port.is_valid()) {
    if (parsed.scheme.is_valid()) output->Append("//", 2);
    if (parsed.host.len > 0) {
      WriteCanonicalUserInfo(sources.username, parsed.username,
                             sources.password, parsed.password, output,
                             &out_parsed->username, &out_parsed->password);
      HostInfo info;
      success &=
          CanonicalizeOpaqueHost(sources.host, parsed.host, output, &info);
      out_parsed->host = info.out_host;
      success &= WriteCanonicalPort(sources.port, parsed.port, -1, output,
                                    &out_parsed->port);
    } else if (parsed.host.len == 0) {
      out_parsed->host = UrlComponent(output->length(), 0);
    } else {
      success = false;
    }
  }

  const bool has_host = out_parsed->host.is_valid();
  if (!parsed.path.is_valid()) {
    out_parsed->path.reset();
  } else if (parsed.path.len > 0 || has_host) {
    WriteCanonicalPath(sources.path, parsed.path, PathMode::NonSpecial,
                       output, &out_parsed->path);
    if (!has_host) KeepPathFromReadingAsAuthority(output, &out_parsed->path);
  } else {
    out_parsed->path = UrlComponent(output->length(), 1);
    output->push_back('/');
  }
  WriteCanonicalQuery(sources.query, parsed.query, converter, output,
                      &out_parsed->query);
  WriteCanonicalRef(sources.ref, parsed.ref, output, &out_parsed->ref);
  out_parsed->potentially_dangling_markup = parsed.potentially_dangling_markup;
  return success;
}

bool CanonicalizeUrlText(std::string_view text, bool trim_trailing,
                         UrlCharsetConverter* converter, UrlOutput* output,
                         ParsedUrl* out_parsed) {
  size_t begin = 0;
  size_t end = text.size();
  TrimUrl(text, &begin, &end, trim_trailing);
  text = text.substr(begin, end - begin);
  if (static_cast<size_t>(output->capacity()) < text.size()) {
    output->Resize(static_cast<int32_t>(text.size() + 8));
  }
  StackUrlOutputBuffer<char, 1024> work;
  bool dangling_markup = false;
  text = StripTabsAndNewlines(text, &work, &dangling_markup);
  const UrlSources sources(text);

  ParsedUrl parsed;
  bool success;
  if (IsWindowsPath(text)) {
    SplitFileUrl(text, &parsed);
    parsed.potentially_dangling_markup = dangling_markup;
    success = CanonicalizeFileUrl(sources, parsed, converter, output,
                                  out_parsed);
    return success;
  }
  UrlComponent scheme;
  if (!ExtractUrlScheme(text, &scheme)) {
    *out_parsed = ParsedUrl();
    out_parsed->potentially_dangling_markup = dangling_markup;
    return false;
  }
  const std::string_view name = ComponentText(text, scheme);
  SchemeKind kind;
  if (EqualsAsciiNoCase(name, "filesystem")) {
    SplitFilesystemUrl(text, &parsed);
  } else if (EqualsAsciiNoCase(name, "file")) {
    SplitFileUrl(text, &parsed);
  } else if (LookupSchemeKind(name, &kind)) {
    ParseAuthorityUrl(text, &parsed);
  } else if (IsOpaqueOnlyScheme(text, scheme)) {
    ParseOpaqueUrl(text, trim_trailing, &parsed);
  } else {
    ParseOtherSchemeUrl(text, trim_trailing, &parsed);
  }
  parsed.potentially_dangling_markup = dangling_markup;
  return CanonicalizeByScheme(name, sources, parsed, converter, output,
                              out_parsed);
}

bool ApplyUrlReplacements(std::string_view text, const ParsedUrl& parsed,
                          const UrlReplacements& replacements,
                          UrlCharsetConverter* converter, UrlOutput* output,
                          ParsedUrl* out_parsed) {
  if (replacements.scheme.text) {
    // A new scheme can change the shape of the URL: parse the text again
    // behind it.
    StackUrlOutputBuffer<char, 128> with_scheme;
    UrlComponent ignored;
    WriteCanonicalScheme(std::string_view(replacements.scheme.text,
                                          replacements.scheme.text_length),
                         replacements.scheme.component, &with_scheme,
                         &ignored);
    const size_t after = parsed.scheme.is_valid()
                             ? static_cast<size_t>(parsed.scheme.end()) + 1
                             : 0;
    if (after <= text.size()) with_scheme.Append(text.substr(after));
    StackUrlOutputBuffer<char, 128> canonical;
    ParsedUrl reparsed;
    CanonicalizeUrlText(with_scheme.view(), true, converter, &canonical,
                        &reparsed);
    UrlReplacements rest = replacements;
    rest.scheme = UrlReplacement();
    const bool success = ApplyUrlReplacements(
        canonical.view(), reparsed, rest, converter, output, out_parsed);
    out_parsed->potentially_dangling_markup =
        parsed.potentially_dangling_markup;
    return success;
  }

  if (static_cast<size_t>(output->capacity()) < text.size() + 8) {
    output->Resize(static_cast<int32_t>(text.size() + 8));
  }
  UrlSources sources(text);
  ParsedUrl merged = parsed;
  ApplyReplacement(replacements.username, &sources.username,
                   &merged.username);
  ApplyReplacement(replacements.password, &sources.password,
                   &merged.password);
  ApplyReplacement(replacements.host, &sources.host, &merged.host);
  ApplyReplacement(replacements.port, &sources.port, &merged.port);
  ApplyReplacement(replacements.path, &sources.path, &merged.path);
  ApplyReplacement(replacements.query, &sources.query, &merged.query);
  ApplyReplacement(replacements.ref, &sources.ref, &merged.ref);
  return CanonicalizeByScheme(ComponentText(text, parsed.scheme), sources,
                              merged, converter, output, out_parsed);
}

}  // namespace url
