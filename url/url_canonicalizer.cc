/*
 * Canonicalizes whole URLs. CanonicalizeUrlText first tries a shortcut for http and https URLs
 * that are already canonical and copies them verbatim with their offsets. Otherwise the general
 * route trims the text, strips tabs and newlines, catches Windows paths, extracts and classifies
 * the scheme, then parses and canonicalizes by that shape. ApplyUrlReplacements overlays new
 * component texts on a parsed URL and canonicalizes again. A scheme replacement sends the rebuilt
 * text through the whole pipeline. Each canonicalizer appends the scheme, authority, path, query
 * and reference in that order to one output, recording each offset in out_parsed.
 */
#include "url/url_canon.h"

#include <algorithm>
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
  // A drive letter may be followed by '|' as well as ':', as in "c|".
  return IsAsciiAlpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

bool IsTabOrNewline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

void ResetAuthority(ParsedUrl* parsed) {
  parsed->username.reset();
  parsed->password.reset();
  parsed->host.reset();
  parsed->port.reset();
}

// The shapes of URL, by scheme.
enum class UrlShape { kFilesystem, kFile, kAuthority, kOpaque, kOther };

// Classifies the scheme once; `*kind` is set for kAuthority.
UrlShape ShapeOfScheme(std::string_view text, const UrlComponent& scheme,
                       SchemeKind* kind) {
  const std::string_view name = ComponentText(text, scheme);
  if (EqualsAsciiNoCase(name, "filesystem")) return UrlShape::kFilesystem;
  if (EqualsAsciiNoCase(name, "file")) return UrlShape::kFile;
  if (LookupSchemeKind(name, kind)) return UrlShape::kAuthority;
  if (IsOpaqueOnlyScheme(text, scheme)) return UrlShape::kOpaque;
  return UrlShape::kOther;
}

bool CanonicalizeByShape(UrlShape shape, SchemeKind kind,
                         const UrlSources& sources, const ParsedUrl& parsed,
                         UrlCharsetConverter* converter, UrlOutput* output,
                         ParsedUrl* out_parsed) {
  switch (shape) {
    case UrlShape::kFilesystem:
      return CanonicalizeFilesystemUrl(sources, parsed, converter, output,
                                       out_parsed);
    case UrlShape::kFile:
      return CanonicalizeFileUrl(sources, parsed, converter, output,
                                 out_parsed);
    case UrlShape::kAuthority:
      return CanonicalizeAuthorityUrl(sources, parsed, kind, converter, output,
                                      out_parsed);
    case UrlShape::kOpaque:
      return CanonicalizeOpaqueUrl(sources, parsed, output, out_parsed);
    case UrlShape::kOther:
      break;
  }
  return CanonicalizeOtherSchemeUrl(sources, parsed, converter, output,
                                    out_parsed);
}

// Characters a canonical http(s) URL keeps verbatim, by component.
enum : uint8_t {
  kSimpleHost = 1,   // lower-case letters, digits, '-', '.', '_'
  kSimplePath = 2,   // what the path writer copies unchanged, but '.'
  kSimpleQuery = 4,  // what the query writer copies unchanged
  kSimpleRef = 8,    // what the reference writer copies unchanged
};
// Built at compile time. Bytes 0x21 to 0x7E start out simple for path, query and reference, and
// the listed characters are then removed per component. Space, control bytes, DEL and bytes of
// 0x80 or above never get a bit. Only lower-case letters, digits and "-._" are simple in a host,
// so an upper-case host goes the general route.
struct SimpleTable {
  uint8_t bits[256] = {};
  constexpr SimpleTable() {
    for (int c = 0x21; c < 0x7F; ++c) {
      bits[c] = kSimplePath | kSimpleQuery | kSimpleRef;
    }
    for (char c : std::string_view("\"#%<>?\\^`{|}")) {
      bits[uint8_t(c)] &= ~kSimplePath;
    }
    for (char c : std::string_view("\"#'<>")) bits[uint8_t(c)] &= ~kSimpleQuery;
    for (char c : std::string_view("\"<>`")) bits[uint8_t(c)] &= ~kSimpleRef;
    for (int c = 'a'; c <= 'z'; ++c) bits[c] |= kSimpleHost;
    for (int c = '0'; c <= '9'; ++c) bits[c] |= kSimpleHost;
    for (char c : std::string_view("-._")) bits[uint8_t(c)] |= kSimpleHost;
  }
};
constexpr SimpleTable kSimple;

// Empty text counts as all simple, so an empty query or reference passes.
bool AllIn(std::string_view text, uint8_t bit) {
  for (char c : text) {
    if (!(kSimple.bits[uint8_t(c)] & bit)) return false;
  }
  return true;
}

// Four decimal numbers up to 255 without leading zeros: the form the host
// writer gives every IPv4 address.
bool IsCanonicalIPv4(std::string_view host) {
  int parts = 0;
  size_t i = 0;
  while (i < host.size()) {
    const size_t begin = i;
    int value = 0;
    while (i < host.size() && host[i] >= '0' && host[i] <= '9' &&
           i - begin < 3) {
      value = value * 10 + (host[i] - '0');
      ++i;
    }
    const size_t digits = i - begin;
    if (digits == 0 || value > 255 || (digits > 1 && host[begin] == '0')) {
      return false;
    }
    ++parts;
    if (i == host.size()) break;
    if (host[i] != '.' || parts == 4) return false;
    ++i;
    if (i == host.size()) return false;
  }
  return parts == 4;
}

// A host the host writer would give back unchanged: a canonical IPv4
// address, or simple characters only and no IPv4 address, which its last
// label decides (one that starts with a letter makes the host a name).
bool IsSimpleHost(std::string_view host) {
  // Apart from canonical IPv4, a host is simple only when its last label starts with a letter.
  // Such a label reads as Neutral, so the host writer keeps the name. Hosts like "0x1" or "1.2"
  // could be rewritten as addresses, so they take the general route. The trailing dot is dropped
  // first, so in "a.com." the label checked is "com".
  if (IsCanonicalIPv4(host)) return true;
  if (host.empty() || !AllIn(host, kSimpleHost)) return false;
  std::string_view name = host;
  if (name.back() == '.') name.remove_suffix(1);
  const size_t dot = name.rfind('.');
  const std::string_view last =
      dot == std::string_view::npos ? name : name.substr(dot + 1);
  return !last.empty() && last[0] >= 'a' && last[0] <= 'z';
}

// A port the port writer would give back unchanged: digits without a
// leading zero, at most 65535 and not the scheme's default.
bool IsSimplePort(std::string_view port, int32_t default_port) {
  // A leading zero would be stripped by the port writer ("0443" becomes ":443"). Five digits at
  // most keep the sum inside int32_t, and 65536 then fails the range check.
  if (port.empty() || port.size() > 5 || port[0] == '0') return false;
  int32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value <= 65535 && value != default_port;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

// A path the path writer would give back unchanged: it starts with '/',
// holds no backslash or other character the writer rewrites, escapes only
// as '%' and two hexadecimal digits that do not stand for a dot, and no
// segment is "." or "..".
bool IsSimplePath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  for (size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (kSimple.bits[uint8_t(c)] & kSimplePath) continue;
    // An escape is kept only with two hex digits inside the path. "%2e" or "%2E" is a dot that the
    // writer resolves, so it disqualifies the path even in the middle of a segment.
    if (c != '%' || i + 2 >= path.size() || !IsHexDigit(path[i + 1]) ||
        !IsHexDigit(path[i + 2]) ||
        (path[i + 1] == '2' && (path[i + 2] | 0x20) == 'e')) {
      return false;
    }
    i += 2;
  }
  size_t segment = 1;
  // Runs to i == size, so the final segment is checked too: "/a/." fails, while "/a/b/" ends in an
  // empty segment and passes.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    const std::string_view name = path.substr(segment, i - segment);
    if (name == "." || name == "..") return false;
    segment = i + 1;
  }
  return true;
}

}  // namespace

bool CanonicalizeSimpleHttpUrl(std::string_view text, UrlOutput* output,
                               ParsedUrl* out_parsed) {
  size_t scheme_length;
  int32_t default_port;
  if (text.starts_with("https://")) {
    scheme_length = 5;
    default_port = 443;
  } else if (text.starts_with("http://")) {
    scheme_length = 4;
    default_port = 80;
  } else {
    return false;
  }
  // Hand-written scans throughout: msvcrt's memchr behind find() walks
  // bytes one call at a time, and costs more than the loop it replaces.
  const size_t authority_begin = scheme_length + 3;
  size_t path_begin = authority_begin;
  size_t colon = std::string_view::npos;
  for (; path_begin < text.size(); ++path_begin) {
    const char c = text[path_begin];
    if (c == '/' || c == '?' || c == '#') break;
    if (c == ':' && colon == std::string_view::npos) {
      // `colon` is an offset inside the authority. Only the first ':' counts, and any later ones
      // make the port fail.
      colon = path_begin - authority_begin;
    }
  }
  const std::string_view authority =
      text.substr(authority_begin, path_begin - authority_begin);
  // With no colon, substr(0, npos) takes the whole authority.
  const std::string_view host = authority.substr(0, colon);
  if (!IsSimpleHost(host)) return false;
  if (colon != std::string_view::npos &&
      !IsSimplePort(authority.substr(colon + 1), default_port)) {
    return false;
  }
  size_t hash = path_begin;
  // text.size() stands for "no query". The loop stops at the first '#', so a '?' inside the
  // reference is ignored.
  size_t question = text.size();
  for (; hash < text.size(); ++hash) {
    if (text[hash] == '#') break;
    if (text[hash] == '?' && question == text.size()) question = hash;
  }
  question = std::min(question, hash);
  if (!IsSimplePath(text.substr(path_begin, question - path_begin))) {
    return false;
  }
  if (question < hash &&
      !AllIn(text.substr(question + 1, hash - question - 1), kSimpleQuery)) {
    return false;
  }
  if (hash < text.size() && !AllIn(text.substr(hash + 1), kSimpleRef)) {
    return false;
  }

  const size_t base = static_cast<size_t>(output->length());
  output->Append(text);
  ParsedUrl& parsed = *out_parsed;
  parsed.clear_inner();
  parsed.scheme = UrlComponent::FromRange(base, base + scheme_length);
  parsed.username.reset();
  parsed.password.reset();
  const size_t host_begin = base + authority_begin;
  parsed.host = UrlComponent::FromRange(host_begin, host_begin + host.size());
  if (colon != std::string_view::npos) {
    // The port component leaves out its ':', and the query and reference leave out '?' and '#'.
    parsed.port =
        UrlComponent::FromRange(host_begin + colon + 1, base + path_begin);
  } else {
    parsed.port.reset();
  }
  parsed.path = UrlComponent::FromRange(base + path_begin, base + question);
  if (question < hash) {
    parsed.query = UrlComponent::FromRange(base + question + 1, base + hash);
  } else {
    parsed.query.reset();
  }
  if (hash < text.size()) {
    parsed.ref = UrlComponent::FromRange(base + hash + 1, base + text.size());
  } else {
    parsed.ref.reset();
  }
  // No tab or newline can pass the checks above, so nothing was stripped and the markup flag that
  // stripping sets stays false.
  parsed.potentially_dangling_markup = false;
  parsed.has_opaque_path = false;
  return true;
}

namespace {

void ApplyReplacement(const UrlReplacement& replacement,
                      std::string_view* source, UrlComponent* component) {
  // A null text keeps the component. Otherwise both the source and the component switch, so the
  // component's offsets refer to the replacement text.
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

// A non-null empty text with a reset component means "remove", which ApplyReplacement tells apart
// from a null "keep".
void UrlReplacements::Clear(UrlReplacement* r) {
  r->text = "";
  r->text_length = 0;
  r->component.reset();
}

std::string_view StripTabsAndNewlines(std::string_view text,
                                      UrlOutput* work_buffer,
                                      bool* dangling_markup) {
  // One pass: three memchr calls over a long text cost three walks.
  bool found = false;
  for (char c : text) {
    if (IsTabOrNewline(c)) {
      found = true;
      break;
    }
  }
  // Without a tab or newline the input view is returned unchanged. Otherwise the result views
  // `work_buffer`, which must outlive every use of it.
  if (!found) return text;
  // Data URLs carry their content verbatim.
  if (text.size() > 5 && text.substr(0, 5) == "data:") return text;
  for (char c : text) {
    if (IsTabOrNewline(c)) continue;
    // The flag is set only when stripping happens and the text holds '<'.
    if (c == '<') *dangling_markup = true;
    work_buffer->push_back(c);
  }
  return work_buffer->view();
}

// `kind` decides which authority parts are written: user info and port for HostPortUserInfo, only
// the port for HostPort, and otherwise only the host. A URL without an authority still writes its
// path, query and reference, but fails. A missing path becomes "/" when there is an authority, a
// query or a reference.
bool CanonicalizeAuthorityUrl(const UrlSources& sources,
                              const ParsedUrl& parsed, SchemeKind kind,
                              UrlCharsetConverter* converter, UrlOutput* output,
                              ParsedUrl* out_parsed) {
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
    // "//" follows the scheme only when there is one to follow.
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
    // An empty host fails a URL of this shape, even when the host writer succeeds.
    success &= host_success && info.out_host.len > 0;
    if (with_port) {
      // The default port comes from the canonical scheme already in the output, so "HTTP" finds
      // the same port as "http".
      const int32_t default_port = DefaultPortOfScheme(std::string_view(
          output->data() + out_parsed->scheme.begin, out_parsed->scheme.len));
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
  // No authority is written, and the query is written without the charset converter.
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
  // A URL with an opaque path goes straight to the opaque writer.
  out_parsed->has_opaque_path = parsed.has_opaque_path;
  if (parsed.has_opaque_path) {
    return CanonicalizeOpaqueUrl(sources, parsed, output, out_parsed);
  }
  out_parsed->clear_inner();
  bool success = WriteCanonicalScheme(sources.scheme, parsed.scheme, output,
                                      &out_parsed->scheme);
  ResetAuthority(out_parsed);
  // Any authority part being present brings "//". A non-empty host brings user info, an opaque
  // host and a port with no default (-1). An empty host is recorded as an empty component.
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

  // An empty host still counts as a host here, because it is a valid component.
  const bool has_host = out_parsed->host.is_valid();
  if (!parsed.path.is_valid()) {
    out_parsed->path.reset();
  } else if (parsed.path.len > 0 || has_host) {
    WriteCanonicalPath(sources.path, parsed.path, PathMode::NonSpecial, output,
                       &out_parsed->path);
    // Called only when there is no host.
    if (!has_host) KeepPathFromReadingAsAuthority(output, &out_parsed->path);
  } else {
    // A path that is present but empty, with no host, is written as "/".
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
  // The room the general road would make first, so that the shortcut's
  // copy grows the output at most once too.
  if (static_cast<size_t>(output->capacity()) < text.size()) {
    output->Resize(static_cast<int32_t>(text.size() + 8));
  }
  // The shortcut gets the untrimmed text. Leading or trailing whitespace and control bytes fail
  // its checks, so such text takes the general route, which trims it.
  if (CanonicalizeSimpleHttpUrl(text, output, out_parsed)) return true;
  return CanonicalizeAnyUrlText(text, trim_trailing, converter, output,
                                out_parsed);
}

bool CanonicalizeAnyUrlText(std::string_view text, bool trim_trailing,
                            UrlCharsetConverter* converter, UrlOutput* output,
                            ParsedUrl* out_parsed) {
  size_t begin = 0;
  size_t end = text.size();
  // TrimUrl narrows [begin, end), and trailing trimming depends on trim_trailing.
  TrimUrl(text, &begin, &end, trim_trailing);
  text = text.substr(begin, end - begin);
  if (static_cast<size_t>(output->capacity()) < text.size()) {
    output->Resize(static_cast<int32_t>(text.size() + 8));
  }
  StackUrlOutputBuffer<char, 1024> work;
  bool dangling_markup = false;
  text = StripTabsAndNewlines(text, &work, &dangling_markup);
  // `sources` may view `work`, which lives until this function returns, so it outlives every
  // canonicalizer call below.
  const UrlSources sources(text);

  ParsedUrl parsed;
  bool success;
  // This check comes before scheme extraction, so "c:/x" is read as a file path and not as scheme
  // "c".
  if (IsWindowsPath(text)) {
    SplitFileUrl(text, &parsed);
    parsed.potentially_dangling_markup = dangling_markup;
    success =
        CanonicalizeFileUrl(sources, parsed, converter, output, out_parsed);
    return success;
  }
  UrlComponent scheme;
  if (!ExtractUrlScheme(text, &scheme)) {
    *out_parsed = ParsedUrl();
    out_parsed->potentially_dangling_markup = dangling_markup;
    return false;
  }
  SchemeKind kind = SchemeKind::NoAuthority;
  const UrlShape shape = ShapeOfScheme(text, scheme, &kind);
  switch (shape) {
    case UrlShape::kFilesystem:
      SplitFilesystemUrl(text, &parsed);
      break;
    case UrlShape::kFile:
      SplitFileUrl(text, &parsed);
      break;
    case UrlShape::kAuthority:
      ParseAuthorityUrl(text, &parsed);
      break;
    case UrlShape::kOpaque:
      ParseOpaqueUrl(text, trim_trailing, &parsed);
      break;
    case UrlShape::kOther:
      ParseOtherSchemeUrl(text, trim_trailing, &parsed);
      break;
  }
  parsed.potentially_dangling_markup = dangling_markup;
  return CanonicalizeByShape(shape, kind, sources, parsed, converter, output,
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
                         replacements.scheme.component, &with_scheme, &ignored);
    // Without a scheme, the whole text follows the new one.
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
    const bool success = ApplyUrlReplacements(canonical.view(), reparsed, rest,
                                              converter, output, out_parsed);
    // The markup flag comes from the original parse, not from the reparse.
    out_parsed->potentially_dangling_markup =
        parsed.potentially_dangling_markup;
    return success;
  }

  if (static_cast<size_t>(output->capacity()) < text.size() + 8) {
    output->Resize(static_cast<int32_t>(text.size() + 8));
  }
  UrlSources sources(text);
  // Replaced components point into their replacement texts, and the others still point into `text`
  // through `sources`.
  ParsedUrl merged = parsed;
  ApplyReplacement(replacements.username, &sources.username, &merged.username);
  ApplyReplacement(replacements.password, &sources.password, &merged.password);
  ApplyReplacement(replacements.host, &sources.host, &merged.host);
  ApplyReplacement(replacements.port, &sources.port, &merged.port);
  ApplyReplacement(replacements.path, &sources.path, &merged.path);
  ApplyReplacement(replacements.query, &sources.query, &merged.query);
  ApplyReplacement(replacements.ref, &sources.ref, &merged.ref);
  SchemeKind kind = SchemeKind::NoAuthority;
  // The shape comes from the original scheme, which a replacement cannot change on this path.
  const UrlShape shape = ShapeOfScheme(text, parsed.scheme, &kind);
  return CanonicalizeByShape(shape, kind, sources, merged, converter, output,
                             out_parsed);
}

}  // namespace url
