/*
 * Answers scheme questions from one fixed, process-wide table: which standard schemes have an
 * authority and of what kind, which schemes are opaque-only, and which have a default port. Every
 * name comparison goes through EqualsAsciiNoCase, so lookups ignore ASCII case, while
 * DefaultPortOfScheme compares exactly and expects a scheme that is already canonical.
 */
#include "url/url_schemes.h"

#include <array>

namespace url {
namespace {

struct StandardScheme {
  std::string_view name;
  SchemeKind kind;
};

struct SchemeRegistry {
  std::array<StandardScheme, 7> standard = {{
      {"https", SchemeKind::HostPortUserInfo},
      {"http", SchemeKind::HostPortUserInfo},
      {"file", SchemeKind::HostOnly},
      {"ftp", SchemeKind::HostPortUserInfo},
      {"wss", SchemeKind::HostPortUserInfo},
      {"ws", SchemeKind::HostPortUserInfo},
      {"filesystem", SchemeKind::NoAuthority},
  }};
  // Schemes whose URLs are names rather than locations: never an authority,
  // even when "//" follows the ':'.
  std::array<std::string_view, 5> opaque_only = {
      {"urn", "tel", "sms", "cid", "mid"}};
};

// Built once on the first call; the function-local static makes that initialization thread-safe,
// and every caller shares the same table.
const SchemeRegistry& GetSchemeRegistry() {
  static const SchemeRegistry registry;
  return registry;
}

// Only A to Z change, so non-ASCII bytes are compared exactly as they are.
char ToLowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

}  // namespace

bool EqualsAsciiNoCase(std::string_view a, std::string_view b) {
  // Texts of different lengths differ at once, before any byte is lowered.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  return true;
}

// A linear search over the seven entries; `kind` is written only on a match, so callers must not
// read it after a false result. For example, "HTTP" matches "http" and gives HostPortUserInfo.
bool LookupSchemeKind(std::string_view scheme, SchemeKind* kind) {
  if (scheme.empty()) return false;
  for (const StandardScheme& entry : GetSchemeRegistry().standard) {
    if (EqualsAsciiNoCase(scheme, entry.name)) {
      *kind = entry.kind;
      return true;
    }
  }
  return false;
}

// A scheme length of zero or less, meaning absent or empty, never matches an entry.
bool IsOpaqueOnlyScheme(std::string_view text, const UrlComponent& scheme) {
  if (scheme.len <= 0) return false;
  const std::string_view name = ComponentText(text, scheme);
  for (std::string_view entry : GetSchemeRegistry().opaque_only) {
    if (EqualsAsciiNoCase(name, entry)) return true;
  }
  return false;
}

bool SchemeComponentEquals(std::string_view text, const UrlComponent& scheme,
                           std::string_view name) {
  if (scheme.len <= 0) return name.empty();
  return EqualsAsciiNoCase(ComponentText(text, scheme), name);
}

// Compares exactly: "HTTP" gives -1, and so do file and filesystem, which have no default port.
int32_t DefaultPortOfScheme(std::string_view canonical_scheme) {
  if (canonical_scheme == "http" || canonical_scheme == "ws") return 80;
  if (canonical_scheme == "https" || canonical_scheme == "wss") return 443;
  if (canonical_scheme == "ftp") return 21;
  return -1;
}

}  // namespace url
