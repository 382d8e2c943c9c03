#ifndef URL_URL_SCHEMES_H_
#define URL_URL_SCHEMES_H_

// The fixed table of schemes the canonicalizer knows. Registered standard
// schemes have an authority and are parsed by ParseAuthorityUrl; opaque-only
// schemes are always a scheme and an opaque path; every other scheme is
// unregistered. Nothing is registered at run time.

#include <stdint.h>

#include <string_view>

#include "url/url_parse.h"

namespace url {

enum class SchemeKind : int32_t {
  HostPortUserInfo = 0,
  HostPort = 1,
  HostOnly = 2,
  NoAuthority = 3,
};

// Finds `scheme` among the registered standard schemes, ASCII
// case-insensitively. An empty scheme is never found.
bool LookupSchemeKind(std::string_view scheme, SchemeKind* kind);

// True when the scheme component names one of the opaque-only schemes.
bool IsOpaqueOnlyScheme(std::string_view text, const UrlComponent& scheme);

// ASCII case-insensitive comparison of the scheme component with `name`; an
// absent or empty scheme equals only the empty name.
bool SchemeComponentEquals(std::string_view text, const UrlComponent& scheme,
                           std::string_view name);

// 80, 443, 21 for the schemes that have a default port; -1 otherwise. The
// scheme must already be canonical (lower case).
int32_t DefaultPortOfScheme(std::string_view canonical_scheme);

// ASCII-only case-insensitive equality of two texts of equal length.
bool EqualsAsciiNoCase(std::string_view a, std::string_view b);

}  // namespace url

#endif  // URL_URL_SCHEMES_H_
