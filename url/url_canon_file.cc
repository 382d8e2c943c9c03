#include "url/url_canon.h"

#include <string>

namespace url {
namespace {

bool IsAsciiAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A drive letter and ':' or '|' at `i`, both before `end`.
bool IsDriveSpec(std::string_view text, size_t i, size_t end) {
  return i + 1 < end && IsAsciiAlpha(text[i]) &&
         (text[i + 1] == ':' || text[i + 1] == '|');
}

size_t CountSlashes(std::string_view text, size_t begin, size_t end) {
  size_t n = 0;
  while (begin + n < end && IsSlashOrBackslash(text[begin + n])) ++n;
  return n;
}

// Invalid components keep their marker value instead of being shifted.
void ShiftComponent(int32_t offset, UrlComponent* component) {
  if (component->is_valid()) component->begin += offset;
}

}  // namespace

void SplitFileUrl(std::string_view text, ParsedUrl* parsed) {
  size_t begin = 0;
  size_t end = text.size();
  TrimUrl(text, &begin, &end, true);
  *parsed = ParsedUrl();

  const size_t leading_slashes = CountSlashes(text, begin, end);
  size_t after_scheme = begin;
  if (IsDriveSpec(text, begin + leading_slashes, end)) {
    after_scheme = begin + leading_slashes;
  } else if (leading_slashes == 0 &&
             ExtractUrlScheme(text.substr(0, end), &parsed->scheme)) {
    after_scheme = parsed->scheme.end() + 1;
  } else {
    parsed->scheme.reset();
  }
  // Nothing follows the scheme, so no host or path is set.
  if (after_scheme == end) return;

  const size_t slashes = CountSlashes(text, after_scheme, end);
  const size_t after_slashes = after_scheme + slashes;
  size_t path_begin;
  if (IsDriveSpec(text, after_slashes, end) || slashes == 3) {
    // The path keeps the last slash before a drive letter or after "///"; with no slashes it
    // starts at the letter.
    path_begin = slashes > 0 ? after_slashes - 1 : after_scheme;
  } else {
    size_t host_end = after_slashes;
    while (host_end < end && !IsSlashOrBackslash(text[host_end])) ++host_end;
    if (host_end > after_slashes) {
      parsed->host = UrlComponent::FromRange(after_slashes, host_end);
    }
    // A host with nothing after it leaves the path unset.
    if (host_end == end) return;
    path_begin = host_end;
  }
  SplitPathQueryRef(text, UrlComponent::FromRange(path_begin, end), parsed);
}

// Returns the offset of the first letter followed by ':' or '|', or -1. What precedes it must
// canonicalize to exactly "/": "", "/" and "/./" pass, while "/a/" and "//" fail. When the first
// candidate fails, no later one is tried.
int32_t FindDriveLetter(std::string_view text, const UrlComponent& path) {
  if (path.len < 2) return -1;
  const size_t end = path.end();
  size_t drive = end;
  for (size_t i = path.begin; i + 1 < end; ++i) {
    if (IsDriveSpec(text, i, end)) {
      drive = i;
      break;
    }
  }
  if (drive == end) return -1;
  // Only what canonicalizes to the root may come before the letter.
  StackUrlOutputBuffer<char, 1024> scratch;
  UrlComponent ignored;
  WriteCanonicalPath(text, UrlComponent::FromRange(path.begin, drive),
                     PathMode::Special, &scratch, &ignored);
  if (scratch.view() != "/") return -1;
  return static_cast<int32_t>(drive);
}

// An invalid path becomes "/". A drive is written as "/C:" and the rest as a separate path whose
// lower bound follows it, so "/c|/../x" gives "/C:/x" with the drive kept.
void WriteFilePath(std::string_view text, const UrlComponent& path,
                   UrlOutput* output, UrlComponent* out_path) {
  const int32_t begin = output->length();
  if (!path.is_valid()) {
    output->push_back('/');
    *out_path = UrlComponent(begin, 1);
    return;
  }
  size_t rest = path.begin;
  const int32_t drive = FindDriveLetter(text, path);
  if (drive >= 0) {
    char letter = text[drive];
    if (letter >= 'a' && letter <= 'z') letter = letter - 'a' + 'A';
    output->push_back('/');
    output->push_back(letter);
    output->push_back(':');
    rest = drive + 2;
  }
  if (rest < static_cast<size_t>(path.end())) {
    UrlComponent written;
    WriteCanonicalPath(text, UrlComponent::FromRange(rest, path.end()),
                       PathMode::Special, output, &written);
  } else if (drive < 0) {
    // A valid but empty path with no drive still gets "/".
    output->push_back('/');
  }
  *out_path = UrlComponent(begin, output->length() - begin);
}

bool CanonicalizeFileUrl(const UrlSources& sources, const ParsedUrl& parsed,
                         UrlCharsetConverter* converter, UrlOutput* output,
                         ParsedUrl* out_parsed) {
  out_parsed->username.reset();
  out_parsed->password.reset();
  out_parsed->port.reset();
  out_parsed->clear_inner();
  const int32_t begin = output->length();
  output->Append("file://", 7);
  // The scheme component covers "file", not "://".
  out_parsed->scheme = UrlComponent(begin, 4);

  // "localhost" before a drive letter names this machine: the same as no
  // host at all. The canonical host is compared, so that every spelling of
  // it ("LOCALHOST", "%6Cocalhost") gives the same URL, and a canonical URL
  // stays canonical.
  HostInfo info;
  const bool success =
      CanonicalizeFileHost(sources.host, parsed.host, output, &info);
  if (info.kind == HostKind::Neutral &&
      ComponentText(output->view(), info.out_host) == "localhost" &&
      FindDriveLetter(sources.path, parsed.path) >= 0) {
    // Cutting back to the host's start erases "localhost" from the output.
    output->set_length(info.out_host.begin);
    info.out_host.reset();
  }
  out_parsed->host = info.out_host;
  WriteFilePath(sources.path, parsed.path, output, &out_parsed->path);
  if (info.out_host.len <= 0) {
    KeepPathFromReadingAsAuthority(output, &out_parsed->path);
  }
  WriteCanonicalQuery(sources.query, parsed.query, converter, output,
                      &out_parsed->query);
  WriteCanonicalRef(sources.ref, parsed.ref, output, &out_parsed->ref);
  out_parsed->potentially_dangling_markup = parsed.potentially_dangling_markup;
  // The result reflects only the host; the path, query and ref writers report no failure.
  return success;
}

void SplitFilesystemUrl(std::string_view text, ParsedUrl* parsed) {
  size_t begin = 0;
  size_t end = text.size();
  TrimUrl(text, &begin, &end, true);
  *parsed = ParsedUrl();
  if (begin == end) return;
  if (!ExtractUrlScheme(text.substr(0, end), &parsed->scheme)) {
    parsed->scheme.reset();
    return;
  }
  const size_t inner_begin = parsed->scheme.end() + 1;
  if (inner_begin == end) return;

  const std::string_view inner_text =
      text.substr(inner_begin, end - inner_begin);
  UrlComponent inner_scheme;
  // An inner scheme with nothing after it, as in "filesystem:http:", gives no inner URL.
  if (!ExtractUrlScheme(inner_text, &inner_scheme) ||
      static_cast<size_t>(inner_scheme.end()) + 1 == inner_text.size()) {
    return;
  }
  const std::string_view inner_name = ComponentText(inner_text, inner_scheme);
  ParsedUrl inner;
  SchemeKind kind;
  if (EqualsAsciiNoCase(inner_name, "file")) {
    SplitFileUrl(inner_text, &inner);
  } else if (EqualsAsciiNoCase(inner_name, "filesystem")) {
    return;
  } else if (LookupSchemeKind(inner_name, &kind)) {
    ParseAuthorityUrl(inner_text, &inner);
  } else {
    return;
  }

  // The inner parse indexed `inner_text`; adding inner_begin makes every valid offset refer to
  // `text`.
  const int32_t offset = static_cast<int32_t>(inner_begin);
  for (UrlComponent* c :
       {&inner.scheme, &inner.username, &inner.password, &inner.host,
        &inner.port, &inner.path, &inner.query, &inner.ref}) {
    ShiftComponent(offset, c);
  }
  parsed->query = inner.query;
  parsed->ref = inner.ref;
  inner.query.reset();
  inner.ref.reset();
  parsed->set_inner(inner);

  if (!inner.scheme.is_valid() || !inner.path.is_valid() || inner.inner() ||
      !IsSlashOrBackslash(text[inner.path.begin])) {
    return;
  }
  // The first segment of the inner path is the filesystem type; the search
  // for its end stays inside the inner path.
  const size_t path_end = inner.path.end();
  size_t type_end = inner.path.begin + 1;
  while (type_end < path_end && !IsSlashOrBackslash(text[type_end])) {
    ++type_end;
  }
  // An inner path with only the type segment, such as "/temporary", leaves an empty outer path at
  // its end.
  if (type_end == path_end) {
    parsed->path = UrlComponent(static_cast<int32_t>(path_end), 0);
    return;
  }
  parsed->path = UrlComponent::FromRange(type_end, path_end);
  parsed->inner_parsed->path =
      UrlComponent::FromRange(inner.path.begin, type_end);
}

bool CanonicalizeFilesystemUrl(const UrlSources& sources,
                               const ParsedUrl& parsed,
                               UrlCharsetConverter* converter,
                               UrlOutput* output, ParsedUrl* out_parsed) {
  out_parsed->username.reset();
  out_parsed->password.reset();
  out_parsed->host.reset();
  out_parsed->port.reset();
  out_parsed->path.reset();
  out_parsed->query.reset();
  out_parsed->ref.reset();
  const int32_t begin = output->length();
  output->Append("filesystem:", 11);
  out_parsed->scheme = UrlComponent(begin, 10);

  const ParsedUrl* inner = parsed.inner();
  if (!inner || !inner->scheme.is_valid()) {
    out_parsed->clear_inner();
    return false;
  }
  const std::string_view inner_text = sources.inner;
  const std::string_view inner_name = ComponentText(inner_text, inner->scheme);
  ParsedUrl new_inner;
  bool inner_success = true;
  if (EqualsAsciiNoCase(inner_name, "file")) {
    new_inner.scheme = UrlComponent(output->length(), 4);
    output->Append("file://", 7);
    WriteCanonicalPath(inner_text, inner->path, PathMode::Special, output,
                       &new_inner.path);
  } else {
    SchemeKind kind;
    if (!LookupSchemeKind(inner_name, &kind)) {
      out_parsed->clear_inner();
      return false;
    }
    // Credentials have no place inside a filesystem URL.
    if (kind == SchemeKind::HostPortUserInfo) kind = SchemeKind::HostPort;
    inner_success = CanonicalizeAuthorityUrl(
        UrlSources(inner_text), *inner, kind, converter, output, &new_inner);
  }
  // Outer offsets follow the inner URL's output.
  WriteCanonicalPath(sources.path, parsed.path, PathMode::Special, output,
                     &out_parsed->path);
  WriteCanonicalQuery(sources.query, parsed.query, converter, output,
                      &out_parsed->query);
  WriteCanonicalRef(sources.ref, parsed.ref, output, &out_parsed->ref);
  out_parsed->potentially_dangling_markup = parsed.potentially_dangling_markup;

  const bool success = inner_success && new_inner.path.len > 1;
  if (success) {
    out_parsed->set_inner(new_inner);
  } else {
    out_parsed->clear_inner();
  }
  return success;
}

}  // namespace url
