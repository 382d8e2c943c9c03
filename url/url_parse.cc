/*
 * Splits URL text into offset-and-length components without copying it. Each parser trims blanks,
 * finds the scheme with ExtractUrlScheme, then hands ranges to SplitAuthority and
 * SplitPathQueryRef, which reset and fill fields of the ParsedUrl passed in. The three parsers
 * differ only in how they find the authority. ReadPortNumber and FindFileNameInPath interpret
 * components already found.
 */
#include "url/url_parse.h"

#include <limits>

#include "base/check.h"

namespace url {

UrlComponent UrlComponent::FromRange(size_t begin, size_t end) {
  CHECK(begin <= end);
  CHECK(end <= static_cast<size_t>(std::numeric_limits<int32_t>::max()));
  return UrlComponent(static_cast<int32_t>(begin),
                      static_cast<int32_t>(end - begin));
}

ParsedUrl::ParsedUrl() = default;
ParsedUrl::ParsedUrl(ParsedUrl&& other) noexcept = default;
ParsedUrl& ParsedUrl::operator=(ParsedUrl&& other) noexcept = default;
ParsedUrl::~ParsedUrl() = default;

// Members are default-initialized first, so inner_parsed is null and the assignment builds a fresh
// inner chain.
ParsedUrl::ParsedUrl(const ParsedUrl& other) { *this = other; }

ParsedUrl& ParsedUrl::operator=(const ParsedUrl& other) {
  // The early return keeps set_inner from copying a record onto itself.
  if (this == &other) return *this;
  scheme = other.scheme;
  username = other.username;
  password = other.password;
  host = other.host;
  port = other.port;
  path = other.path;
  query = other.query;
  ref = other.ref;
  potentially_dangling_markup = other.potentially_dangling_markup;
  has_opaque_path = other.has_opaque_path;
  // set_inner copies through this operator again, so the whole chain of inner records is copied
  // deeply and shares nothing with `other`.
  if (other.inner_parsed) {
    set_inner(*other.inner_parsed);
  } else {
    inner_parsed.reset();
  }
  return *this;
}

void ParsedUrl::set_inner(const ParsedUrl& inner) {
  // The existing record is reused, so the chain below it is too.
  if (inner_parsed) {
    *inner_parsed = inner;
  } else {
    inner_parsed = std::make_unique<ParsedUrl>(inner);
  }
}

int32_t ParsedUrl::SpecLength() const {
  if (ref.is_valid()) return ref.end();
  // The last component present decides, in the order the text holds them.
  int32_t length = 0;
  if (scheme.is_valid()) length = scheme.end() + 1;
  if (username.is_valid()) length = username.end() + 1;
  if (password.is_valid()) length = password.end() + 1;
  if (host.is_valid()) length = host.end();
  if (port.is_valid()) length = port.end();
  if (path.is_valid()) length = path.end();
  if (query.is_valid()) length = query.end();
  return length;
}

void TrimUrl(std::string_view text, size_t* begin, size_t* end,
             bool trim_trailing) {
  while (*begin < *end && IsTrimmable(text[*begin])) ++*begin;
  if (!trim_trailing) return;
  while (*end > *begin && IsTrimmable(text[*end - 1])) --*end;
}

bool ExtractUrlScheme(std::string_view text, UrlComponent* scheme) {
  size_t begin = 0;
  size_t end = text.size();
  TrimUrl(text, &begin, &end, false);
  // A text of only blanks has no scheme.
  if (begin == end) return false;
  // Trailing characters stay (no trailing trim above), so the scan runs to
  // the text's end; a loop, not find(): msvcrt's memchr is a byte loop
  // behind a call.
  size_t colon = begin;
  while (colon < end && text[colon] != ':') ++colon;
  // Whatever stands before the first ':' is taken as the scheme, even spaces or nothing. "  ht
  // tp:x" gives "ht tp", and ":x" gives an empty scheme.
  if (colon == end) return false;
  *scheme = UrlComponent::FromRange(begin, colon);
  return true;
}

void SplitPathQueryRef(std::string_view text, const UrlComponent& range,
                       ParsedUrl* parsed) {
  const size_t begin = range.begin;
  // An absent range (length -1) is treated as empty, which leaves path, query and ref all absent.
  const size_t end = range.len > 0 ? range.end() : begin;
  size_t hash = end;
  size_t question = end;
  // The scan stops at the first '#', so any later '?' or '#' belongs to the ref, and only a '?'
  // before it starts the query. "/a?b#c?d#e" gives path "/a", query "b" and ref "c?d#e".
  for (size_t i = begin; i < end; ++i) {
    if (text[i] == '#') {
      hash = i;
      break;
    }
    if (text[i] == '?' && question == end) question = i;
  }
  parsed->ref.reset();
  parsed->query.reset();
  // A '#' or '?' with nothing after it still gives a present, empty part. "?#" yields an empty
  // query and an empty ref.
  if (hash < end) parsed->ref = UrlComponent::FromRange(hash + 1, end);
  if (question < hash) {
    parsed->query = UrlComponent::FromRange(question + 1, hash);
  }
  const size_t path_end = question < hash ? question : hash;
  // An empty path is recorded as absent, not as empty.
  if (path_end > begin) {
    parsed->path = UrlComponent::FromRange(begin, path_end);
  } else {
    parsed->path.reset();
  }
}

void SplitAuthority(std::string_view text, const UrlComponent& authority,
                    bool non_special, ParsedUrl* parsed) {
  parsed->username.reset();
  parsed->password.reset();
  parsed->host.reset();
  parsed->port.reset();
  // For an absent or empty authority, only non-special mode records a host: an empty one at the
  // authority's start.
  if (authority.len <= 0) {
    if (non_special) parsed->host = UrlComponent(authority.begin, 0);
    return;
  }
  const size_t begin = authority.begin;
  const size_t end = authority.end();

  size_t at = end;
  // The last '@' ends the user info, so '@' may appear inside the password. "u:p:w@x@i:8" gives
  // password "p:w@x".
  for (size_t i = end; i > begin; --i) {
    if (text[i - 1] == '@') {
      at = i - 1;
      break;
    }
  }
  size_t server_begin = begin;
  if (at < end) {
    size_t colon = at;
    for (size_t i = begin; i < at; ++i) {
      if (text[i] == ':') {
        colon = i;
        break;
      }
    }
    // The username runs to the first ':' before the '@' and is present even when empty: "@h" gives
    // username "".
    parsed->username = UrlComponent::FromRange(begin, colon);
    if (colon < at) parsed->password = UrlComponent::FromRange(colon + 1, at);
    server_begin = at + 1;
  }
  // Nothing after the '@' leaves host and port absent.
  if (server_begin == end) return;

  // A ':' inside an IPv6 literal's brackets does not start the port.
  size_t bracket_end = std::string_view::npos;
  for (size_t i = end; i > server_begin; --i) {
    if (text[i - 1] == ']') {
      bracket_end = i - 1;
      break;
    }
  }
  // With no ']' and a leading '[', the whole rest is the host, so no ':' in "[::1" can start a
  // port.
  if (bracket_end == std::string_view::npos && text[server_begin] == '[') {
    bracket_end = end;
  }
  size_t colon = std::string_view::npos;
  for (size_t i = end; i > server_begin; --i) {
    if (text[i - 1] == ':') {
      colon = i - 1;
      break;
    }
  }
  // Only the last ':' after any ']' starts the port. When that ':' comes first, the host stays
  // absent; when nothing follows it, the port is present but empty.
  if (colon != std::string_view::npos &&
      (bracket_end == std::string_view::npos || colon > bracket_end)) {
    if (colon > server_begin) {
      parsed->host = UrlComponent::FromRange(server_begin, colon);
    }
    parsed->port = UrlComponent::FromRange(colon + 1, end);
    return;
  }
  parsed->host = UrlComponent::FromRange(server_begin, end);
}

namespace {

// The end of an authority that begins at `begin`: the first '/', '?' or
// '#', or backslash too for standard schemes.
size_t FindAuthorityEnd(std::string_view text, size_t begin, size_t end,
                        bool backslash_ends) {
  for (size_t i = begin; i < end; ++i) {
    const char c = text[i];
    if (c == '/' || c == '?' || c == '#' || (backslash_ends && c == '\\')) {
      return i;
    }
  }
  return end;
}

}  // namespace

void ParseAuthorityUrl(std::string_view text, ParsedUrl* parsed) {
  size_t begin = 0;
  size_t end = text.size();
  TrimUrl(text, &begin, &end, true);
  *parsed = ParsedUrl();

  size_t after_scheme = begin;
  // Limits the scheme search to the trimmed end. ExtractUrlScheme skips leading blanks itself.
  const std::string_view trimmed = text.substr(0, end);
  // Without any ':', the authority starts at the first non-blank character, so "no scheme/p" has
  // host "no scheme".
  if (ExtractUrlScheme(trimmed, &parsed->scheme)) {
    after_scheme = parsed->scheme.end() + 1;
  } else {
    parsed->scheme.reset();
  }
  size_t authority_begin = after_scheme;
  while (authority_begin < end && IsSlashOrBackslash(text[authority_begin])) {
    ++authority_begin;
  }
  const size_t authority_end =
      FindAuthorityEnd(text, authority_begin, end, true);
  SplitAuthority(text, UrlComponent::FromRange(authority_begin, authority_end),
                 false, parsed);
  SplitPathQueryRef(text, UrlComponent::FromRange(authority_end, end), parsed);
}

void ParseOtherSchemeUrl(std::string_view text, bool trim_trailing,
                         ParsedUrl* parsed) {
  size_t begin = 0;
  size_t end = text.size();
  TrimUrl(text, &begin, &end, trim_trailing);
  *parsed = ParsedUrl();

  size_t after_scheme = begin;
  if (ExtractUrlScheme(text.substr(0, end), &parsed->scheme)) {
    after_scheme = parsed->scheme.end() + 1;
  } else {
    parsed->scheme.reset();
  }
  // Only '/' is counted here; a backslash is not.
  size_t slashes = 0;
  while (after_scheme + slashes < end && text[after_scheme + slashes] == '/') {
    ++slashes;
  }
  // With no slash the path is opaque. With exactly one slash there is a hierarchical path and no
  // authority: "x:/y" has path "/y".
  if (slashes < 2) {
    parsed->has_opaque_path = slashes == 0;
    SplitPathQueryRef(text, UrlComponent::FromRange(after_scheme, end), parsed);
    return;
  }
  const size_t authority_begin = after_scheme + 2;
  const size_t authority_end =
      FindAuthorityEnd(text, authority_begin, end, false);
  SplitAuthority(text, UrlComponent::FromRange(authority_begin, authority_end),
                 true, parsed);
  SplitPathQueryRef(text, UrlComponent::FromRange(authority_end, end), parsed);
}

void ParseOpaqueUrl(std::string_view text, bool trim_trailing,
                    ParsedUrl* parsed) {
  size_t begin = 0;
  size_t end = text.size();
  TrimUrl(text, &begin, &end, trim_trailing);
  *parsed = ParsedUrl();
  // An all-blank text leaves every component absent.
  if (begin == end) return;

  size_t path_begin = begin;
  if (ExtractUrlScheme(text.substr(0, end), &parsed->scheme)) {
    path_begin = parsed->scheme.end() + 1;
  } else {
    parsed->scheme.reset();
  }
  // Nothing after the ':' leaves the path absent.
  if (path_begin == end) return;
  SplitPathQueryRef(text, UrlComponent::FromRange(path_begin, end), parsed);
}

int32_t ReadPortNumber(std::string_view text, const UrlComponent& port) {
  if (port.len <= 0) return kPortUnspecified;
  size_t i = port.begin;
  const size_t end = port.end();
  while (i < end && text[i] == '0') ++i;
  if (i == end) return 0;
  // More than five significant digits is invalid. With at most five, the value stays below 100000
  // and cannot overflow int32_t.
  if (end - i > 5) return kPortInvalid;
  int32_t value = 0;
  for (; i < end; ++i) {
    const char c = text[i];
    // Any non-digit, a sign included, makes the port invalid.
    if (c < '0' || c > '9') return kPortInvalid;
    value = value * 10 + (c - '0');
  }
  return value > 65535 ? kPortInvalid : value;
}

UrlComponent FindFileNameInPath(std::string_view text,
                                const UrlComponent& path) {
  if (path.len <= 0) return UrlComponent();
  const size_t begin = path.begin;
  size_t file_end = path.end();
  for (size_t i = path.end(); i > begin; --i) {
    const char c = text[i - 1];
    // Scanning from the end, each ';' moves the file end left, so it settles on the segment's
    // first ';'. "/a/b;c;d" gives "b".
    if (c == ';') file_end = i - 1;
    // A trailing separator gives a present, empty name ("/a/" gives ""). With no separator at all,
    // the name starts at the path's start.
    if (IsSlashOrBackslash(c)) return UrlComponent::FromRange(i, file_end);
  }
  return UrlComponent::FromRange(begin, file_end);
}

}  // namespace url
