/*
 * Tests the parsers of url_parse.h against tables of inputs and the expected text of each
 * component. Also covers ReadPortNumber, FindFileNameInPath, SpecLength, deep copying of inner
 * records, and the scheme registry of url_schemes.h. Absent components are rendered as "<absent>"
 * so they can be told apart from empty ones.
 */
#include "url/url_parse.h"

#include <string>

#include "gtest/gtest.h"
#include "url/url_schemes.h"

namespace url {
namespace {

// The component's text, "<absent>" when absent.
std::string Text(std::string_view text, const UrlComponent& c) {
  // A present but empty component gives "", unlike an absent one.
  if (!c.is_valid()) return "<absent>";
  return std::string(text.substr(c.begin, c.len));
}

// Holds the expected texts in ParsedUrl's field order; A marks an absent component.
struct Expected {
  const char* scheme;
  const char* username;
  const char* password;
  const char* host;
  const char* port;
  const char* path;
  const char* query;
  const char* ref;
};

// Each component is compared separately, so a failure names the differing one and shows the input.
void ExpectParsed(std::string_view text, const ParsedUrl& p,
                  const Expected& e) {
  EXPECT_EQ(e.scheme, Text(text, p.scheme)) << text;
  EXPECT_EQ(e.username, Text(text, p.username)) << text;
  EXPECT_EQ(e.password, Text(text, p.password)) << text;
  EXPECT_EQ(e.host, Text(text, p.host)) << text;
  EXPECT_EQ(e.port, Text(text, p.port)) << text;
  EXPECT_EQ(e.path, Text(text, p.path)) << text;
  EXPECT_EQ(e.query, Text(text, p.query)) << text;
  EXPECT_EQ(e.ref, Text(text, p.ref)) << text;
}

constexpr const char* A = "<absent>";

TEST(UrlParseTest, AuthorityUrls) {
  // Covers blanks at both ends, missing and extra slashes, backslashes, '@' and ':' inside user
  // info, bracketed IPv6 hosts with and without the closing bracket, empty ports, '?' and '#'
  // inside the ref, and a text with no scheme whose first part becomes the host.
  const struct {
    const char* input;
    Expected expected;
  } kCases[] = {
      {"  http://h/p  ", {"http", A, A, "h", A, "/p", A, A}},
      {"http:h/p", {"http", A, A, "h", A, "/p", A, A}},
      {"http:///h/p", {"http", A, A, "h", A, "/p", A, A}},
      {"http:\\\\h\\p", {"http", A, A, "h", A, "\\p", A, A}},
      {"http://u:p:w@x@i:8/", {"http", "u", "p:w@x", "i", "8", "/", A, A}},
      {"http://@h/", {"http", "", A, "h", A, "/", A, A}},
      {"http://:@h/", {"http", "", "", "h", A, "/", A, A}},
      {"http://[::1]:/", {"http", A, A, "[::1]", "", "/", A, A}},
      {"http://[::1]:80/", {"http", A, A, "[::1]", "80", "/", A, A}},
      {"http://[::1/", {"http", A, A, "[::1", A, "/", A, A}},
      {"http://h:/", {"http", A, A, "h", "", "/", A, A}},
      {"http://h?#", {"http", A, A, "h", A, A, "", ""}},
      {"http://h/a?b#c?d#e", {"http", A, A, "h", A, "/a", "b", "c?d#e"}},
      {"http://h#a?b", {"http", A, A, "h", A, A, A, "a?b"}},
      {"http://", {"http", A, A, A, A, A, A, A}},
      {"no scheme/p", {A, A, A, "no scheme", A, "/p", A, A}},
  };
  for (const auto& c : kCases) {
    ParsedUrl parsed;
    ParseAuthorityUrl(c.input, &parsed);
    ExpectParsed(c.input, parsed, c.expected);
  }
}

TEST(UrlParseTest, OtherSchemeAndOpaqueUrls) {
  ParsedUrl parsed;
  // No slash after the scheme gives an opaque path. "x:" is still opaque but has no path.
  ParseOtherSchemeUrl("x:y", true, &parsed);
  ExpectParsed("x:y", parsed, {"x", A, A, A, A, "y", A, A});
  EXPECT_TRUE(parsed.has_opaque_path);

  ParseOtherSchemeUrl("x:", true, &parsed);
  EXPECT_TRUE(parsed.has_opaque_path);
  EXPECT_FALSE(parsed.path.is_valid());

  // One slash starts a path, not an authority.
  ParseOtherSchemeUrl("x:/y", true, &parsed);
  ExpectParsed("x:/y", parsed, {"x", A, A, A, A, "/y", A, A});
  EXPECT_FALSE(parsed.has_opaque_path);

  ParseOtherSchemeUrl("x://h:5/p?q#r", true, &parsed);
  ExpectParsed("x://h:5/p?q#r", parsed, {"x", A, A, "h", "5", "/p", "q", "r"});

  // A third slash ends an empty authority; a backslash is no separator.
  ParseOtherSchemeUrl("git:///x", true, &parsed);
  ExpectParsed("git:///x", parsed, {"git", A, A, "", A, "/x", A, A});
  ParseOtherSchemeUrl("x://a\\b/c", true, &parsed);
  ExpectParsed("x://a\\b/c", parsed, {"x", A, A, "a\\b", A, "/c", A, A});

  // Trailing blanks stay in the path unless trimming is asked for.
  ParseOpaqueUrl("x:a b  ", false, &parsed);
  EXPECT_EQ("a b  ", Text("x:a b  ", parsed.path));
  ParseOpaqueUrl("x:a b  ", true, &parsed);
  EXPECT_EQ("a b", Text("x:a b  ", parsed.path));
  // Opaque parsing never finds an authority, so the slashes stay in the path.
  ParseOpaqueUrl("x://h/p?q", true, &parsed);
  ExpectParsed("x://h/p?q", parsed, {"x", A, A, A, A, "//h/p", "q", A});
  ParseOpaqueUrl("x:", true, &parsed);
  EXPECT_FALSE(parsed.path.is_valid());
}

TEST(UrlParseTest, ExtractUrlScheme) {
  UrlComponent scheme;
  // Leading blanks are skipped but inner spaces stay in the scheme, and a leading ':' gives an
  // empty scheme.
  ASSERT_TRUE(ExtractUrlScheme("  ht tp:x", &scheme));
  EXPECT_EQ("ht tp", Text("  ht tp:x", scheme));
  ASSERT_TRUE(ExtractUrlScheme(":x", &scheme));
  EXPECT_EQ(0, scheme.len);
  // No ':', or only blanks, means no scheme.
  EXPECT_FALSE(ExtractUrlScheme("h/p", &scheme));
  EXPECT_FALSE(ExtractUrlScheme("   ", &scheme));
}

TEST(UrlParseTest, ReadPortNumber) {
  // Covers leading zeros, the 65535 bound, non-digits, six significant digits, a minus sign, empty
  // text, and then an absent component.
  const struct {
    const char* port;
    int32_t expected;
  } kCases[] = {{"0000080", 80},         {"65535", 65535},
                {"65536", kPortInvalid}, {"8a", kPortInvalid},
                {"000000", 0},           {"100000", kPortInvalid},
                {"", kPortUnspecified},  {"-1", kPortInvalid}};
  for (const auto& c : kCases) {
    const std::string_view text = c.port;
    EXPECT_EQ(c.expected,
              ReadPortNumber(text, UrlComponent::FromRange(0, text.size())))
        << c.port;
  }
  EXPECT_EQ(kPortUnspecified, ReadPortNumber("", UrlComponent()));
}

TEST(UrlParseTest, FindFileNameInPath) {
  // The name stops at the first ';' of the last segment, and a backslash separates segments too.
  const struct {
    const char* path;
    const char* expected;
  } kCases[] = {{"/a/b;c;d", "b"},
                {"/a/", ""},
                {"a", "a"},
                {"/dir\\f.txt", "f.txt"},
                {"/f.crx3;type=a", "f.crx3"}};
  for (const auto& c : kCases) {
    const std::string_view text = c.path;
    const UrlComponent name =
        FindFileNameInPath(text, UrlComponent::FromRange(0, text.size()));
    EXPECT_EQ(c.expected, Text(text, name)) << c.path;
  }
  // An absent path gives an absent name.
  EXPECT_FALSE(FindFileNameInPath("", UrlComponent()).is_valid());
}

TEST(UrlParseTest, SpecLengthAndInnerCopies) {
  ParsedUrl parsed;
  ParseAuthorityUrl("http://h:80", &parsed);
  EXPECT_EQ(11, parsed.SpecLength());
  ParseAuthorityUrl("http://u@", &parsed);
  EXPECT_EQ(9, parsed.SpecLength());

  ParsedUrl inner;
  inner.path = UrlComponent(3, 4);
  parsed.set_inner(inner);
  // Clearing the original's inner record after copying must leave the copy's inner record intact,
  // which shows the copy is deep.
  ParsedUrl copy = parsed;
  parsed.clear_inner();
  ASSERT_NE(nullptr, copy.inner());
  EXPECT_EQ(UrlComponent(3, 4), copy.inner()->path);
}

// Expects lookup to ignore case ("HTTPS" is found), while DefaultPortOfScheme("HTTP") gives -1
// like schemes with no default port.
TEST(UrlSchemesTest, Registry) {
  SchemeKind kind;
  ASSERT_TRUE(LookupSchemeKind("HTTPS", &kind));
  EXPECT_EQ(SchemeKind::HostPortUserInfo, kind);
  ASSERT_TRUE(LookupSchemeKind("file", &kind));
  EXPECT_EQ(SchemeKind::HostOnly, kind);
  ASSERT_TRUE(LookupSchemeKind("filesystem", &kind));
  EXPECT_EQ(SchemeKind::NoAuthority, kind);
  // Neither the empty name nor near misses of "http" and "https" are registered.
  for (const char* name :
       {"data", "about", "javascript", "mailto", "", "htt", "httpss"}) {
    EXPECT_FALSE(LookupSchemeKind(name, &kind)) << name;
  }
  EXPECT_EQ(443, DefaultPortOfScheme("wss"));
  EXPECT_EQ(21, DefaultPortOfScheme("ftp"));
  EXPECT_EQ(-1, DefaultPortOfScheme("file"));
  EXPECT_EQ(-1, DefaultPortOfScheme("gopher"));
  EXPECT_EQ(-1, DefaultPortOfScheme("HTTP"));
  // An absent scheme component matches only the empty name, and the "FiLe" comparison ignores
  // case.
  EXPECT_TRUE(SchemeComponentEquals("x", UrlComponent(), ""));
  EXPECT_FALSE(SchemeComponentEquals("x", UrlComponent(), "x"));
  EXPECT_TRUE(SchemeComponentEquals("FiLe:", UrlComponent(0, 4), "file"));
  EXPECT_TRUE(IsOpaqueOnlyScheme("URN:x", UrlComponent(0, 3)));
  EXPECT_FALSE(IsOpaqueOnlyScheme("mailto:x", UrlComponent(0, 6)));
}

}  // namespace
}  // namespace url
