#ifndef URL_URL_PARSE_H_
#define URL_URL_PARSE_H_

// Splitting URL text into components. The parsers never change the text and
// never fail: each component is an offset and a length into the text, and
// whatever cannot be found is absent. Validity is decided by the
// canonicalizer (url/url_canon.h).

#include <stdint.h>

#include <memory>
#include <string_view>

namespace url {

// A range of a URL text. Length -1 means absent, 0 present but empty.
struct UrlComponent {
  constexpr UrlComponent() = default;
  constexpr UrlComponent(int32_t b, int32_t l) : begin(b), len(l) {}

  // `begin` <= `end` < 2^31, else the process stops.
  static UrlComponent FromRange(size_t begin, size_t end);

  int32_t end() const { return begin + len; }
  bool is_valid() const { return len >= 0; }
  bool is_nonempty() const { return len > 0; }
  void reset() {
    begin = 0;
    len = -1;
  }
  bool operator==(const UrlComponent& other) const = default;

  int32_t begin = 0;
  int32_t len = -1;
};

// The text of `component` in `text`; empty when absent.
inline std::string_view ComponentText(std::string_view text,
                                      const UrlComponent& component) {
  if (component.len <= 0) return {};
  return text.substr(component.begin, component.len);
}

// The components of one URL text. A 'filesystem:' URL also holds the
// components of the URL inside it, owned and copied deeply.
struct ParsedUrl {
  ParsedUrl();
  ParsedUrl(const ParsedUrl& other);
  ParsedUrl(ParsedUrl&& other) noexcept;
  ParsedUrl& operator=(const ParsedUrl& other);
  ParsedUrl& operator=(ParsedUrl&& other) noexcept;
  ~ParsedUrl();

  // The length of text the components cover.
  int32_t SpecLength() const;

  const ParsedUrl* inner() const { return inner_parsed.get(); }
  void set_inner(const ParsedUrl& inner);
  void clear_inner() { inner_parsed.reset(); }

  UrlComponent scheme;  // without the ':'
  UrlComponent username;
  UrlComponent password;  // without the ':' before it
  UrlComponent host;      // an IPv6 host keeps its brackets
  UrlComponent port;      // the digits only
  UrlComponent path;
  UrlComponent query;  // without the '?'
  UrlComponent ref;    // without the '#'
  // A '<' survived the removal of tabs and newlines.
  bool potentially_dangling_markup = false;
  // No slash follows the scheme of an unregistered scheme's URL.
  bool has_opaque_path = false;
  std::unique_ptr<ParsedUrl> inner_parsed;
};

// The scheme: from the first character above U+0020 up to the first ':'
// after it. False when there is no ':'.
bool ExtractUrlScheme(std::string_view text, UrlComponent* scheme);

// URLs of registered standard schemes: any run of slashes and backslashes
// after the scheme introduces the authority.
void ParseAuthorityUrl(std::string_view text, ParsedUrl* parsed);
// URLs of unregistered schemes: an authority only after "//"; with no slash
// at all the path is opaque.
void ParseOtherSchemeUrl(std::string_view text, bool trim_trailing,
                         ParsedUrl* parsed);
// Scheme, then path, query and reference; never an authority.
void ParseOpaqueUrl(std::string_view text, bool trim_trailing,
                    ParsedUrl* parsed);

// Fills username, password, host and port from `authority`. In non-special
// mode an empty authority has an empty host.
void SplitAuthority(std::string_view text, const UrlComponent& authority,
                    bool non_special, ParsedUrl* parsed);
// Fills path, query and ref from `range`.
void SplitPathQueryRef(std::string_view text, const UrlComponent& range,
                       ParsedUrl* parsed);

enum : int32_t { kPortUnspecified = -1, kPortInvalid = -2 };
// 0-65535, kPortUnspecified for an absent or empty port, kPortInvalid.
int32_t ReadPortNumber(std::string_view text, const UrlComponent& port);

// The last segment of `path` up to its first ';'; absent when the path is
// absent or empty.
UrlComponent FindFileNameInPath(std::string_view text,
                                const UrlComponent& path);

// True for the characters parsers drop at either end.
inline bool IsTrimmable(char c) { return static_cast<uint8_t>(c) <= 0x20; }
inline bool IsSlashOrBackslash(char c) { return c == '/' || c == '\\'; }

// Narrows [*begin, *end) past characters up to U+0020 at the front and, when
// asked, at the back.
void TrimUrl(std::string_view text, size_t* begin, size_t* end,
             bool trim_trailing);

}  // namespace url

#endif  // URL_URL_PARSE_H_
