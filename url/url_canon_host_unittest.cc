/*
 * Tests the three host canonicalizers through one helper that places the host after a
 * one-character prefix and returns the text, the success flag and the kind. Table cases cover
 * names, percent escapes, IDN conversion, IPv4 number forms, IPv6 literals and opaque hosts.
 * Separate tests cover empty and absent hosts and an IDN host past the length limit.
 */
#include <string>

#include "gtest/gtest.h"
#include "url/url_canon.h"

namespace url {
namespace {

struct HostResult {
  std::string text;
  bool success;
  HostKind kind;
};

// Selects which of the three public entry points Host() calls.
enum class Way { Special, File, Opaque };

HostResult Host(std::string_view host, Way way = Way::Special) {
  // The host sits after a prefix, so that an empty host is not at offset 0.
  std::string text(1, 'x');
  text.append(host);
  // The component starts at offset 1, just past the prefix character.
  const UrlComponent component(1, static_cast<int32_t>(host.size()));
  // Outputs longer than 64 characters, such as in the long IDN test, make this buffer grow.
  StackUrlOutputBuffer<char, 64> out;
  HostInfo info;
  bool success = false;
  switch (way) {
    case Way::Special:
      success = CanonicalizeSpecialHost(text, component, &out, &info);
      break;
    case Way::File:
      success = CanonicalizeFileHost(text, component, &out, &info);
      break;
    case Way::Opaque:
      success = CanonicalizeOpaqueHost(text, component, &out, &info);
      break;
  }
  // The output starts empty, so this checks that out_host spans everything the host writer
  // appended.
  EXPECT_EQ(static_cast<int32_t>(out.view().size()), info.out_host.len);
  return {std::string(out.view()), success, info.kind};
}

// Notable cases: "a%2" escapes the bare '%' as "%25", "a*b" escapes without failing, and an escape
// that decodes to '<' still fails. The full-width 'A' folds to "a" through UTS46 mapping. An
// invalid byte becomes an escaped U+FFFD and fails.
TEST(UrlHostTest, Names) {
  const struct {
    const char* input;
    const char* expected;
    bool success;
  } kCases[] = {
      {"Ab.CD", "ab.cd", true},
      {"a%41b", "aab", true},
      {"a%2", "a%252", false},
      {"a*b", "a%2Ab", true},
      {"a b", "a%20b", true},
      {"a<b", "a%3Cb", false},
      {"a%3Cb", "a%3Cb", false},
      {"a\x01", "a%01", false},
      {"B\xC3\xBC"
       "cher",
       "xn--bcher-kva", true},
      {"b%C3%BCcher", "xn--bcher-kva", true},
      {"\xEF\xBC\xA1.com", "a.com", true},  // full-width A folds
      {"a\xFF", "a%EF%BF%BD", false},
      {"\xE2\x80\x8D", "%E2%80%8D", false},  // joiner alone: CONTEXTJ
      {"xn--a.com", "xn--a.com", true},      // ASCII names skip IDNA
      {"a..b", "a..b", true},
  };
  for (const auto& c : kCases) {
    const HostResult r = Host(c.input);
    EXPECT_EQ(c.expected, r.text) << c.input;
    EXPECT_EQ(c.success, r.success) << c.input;
  }
  // File hosts accept a space whether or not the feature is enabled.
  EXPECT_TRUE(Host("a b", Way::File).success);
}

// 'ü' plus 1300 letters is 1301 units after the first pass, which is over 1265. The original host
// is therefore written escaped and the host fails.
TEST(UrlHostTest, LongIdnHostFails) {
  std::string host = "\xC3\xBC";
  host += std::string(1300, 'a');
  const HostResult r = Host(host);
  EXPECT_FALSE(r.success);
  EXPECT_EQ("%C3%BC" + std::string(1300, 'a'), r.text);
}

// Input "ab" with (1,0) is empty at a nonzero offset, so the host is placed at the current output
// offset, (0,0). With (0,0) or the default component, no host is recorded. None of these calls
// writes anything.
TEST(UrlHostTest, EmptyHosts) {
  StackUrlOutputBuffer<char, 16> out;
  HostInfo info;
  EXPECT_TRUE(CanonicalizeSpecialHost("ab", UrlComponent(1, 0), &out, &info));
  EXPECT_EQ(UrlComponent(0, 0), info.out_host);
  EXPECT_TRUE(CanonicalizeSpecialHost("ab", UrlComponent(0, 0), &out, &info));
  EXPECT_FALSE(info.out_host.is_valid());
  EXPECT_TRUE(CanonicalizeOpaqueHost("ab", UrlComponent(), &out, &info));
  EXPECT_FALSE(info.out_host.is_valid());
  EXPECT_EQ(0, out.length());
}

// Worked values: 3232235521 is 0xC0A80001. In "192.11010049" the last part 11010049 is 0xA80001,
// which fills three bytes. "0x" has no digits and reads as 0. A trailing dot is dropped once, so
// ".." leaves an empty last part, which makes the host a name. 17 significant digits are Broken
// before any arithmetic.
TEST(UrlHostTest, IPv4) {
  const struct {
    const char* input;
    const char* expected;
    HostKind kind;
  } kCases[] = {
      {"192.168.0.1", "192.168.0.1", HostKind::IPv4},
      {"0xC0.0xA8.0.1", "192.168.0.1", HostKind::IPv4},
      {"0300.0250.0.1", "192.168.0.1", HostKind::IPv4},
      {"3232235521", "192.168.0.1", HostKind::IPv4},
      {"192.11010049", "192.168.0.1", HostKind::IPv4},
      {"192.168.0.1.", "192.168.0.1", HostKind::IPv4},
      {"0x", "0.0.0.0", HostKind::IPv4},
      {"0xffffffff", "255.255.255.255", HostKind::IPv4},
      {"%31.2.3.4", "1.2.3.4", HostKind::IPv4},
      {"192.168.0.1..", "192.168.0.1..", HostKind::Neutral},
      {"1.2.3.a", "1.2.3.a", HostKind::Neutral},
      {"1.2.3.256", "1.2.3.256", HostKind::Broken},
      {"1.2.3.4.5", "1.2.3.4.5", HostKind::Broken},
      {"08.1.1.1", "08.1.1.1", HostKind::Broken},
      {"a.1.2.3", "a.1.2.3", HostKind::Broken},
      {"1..2", "1..2", HostKind::Broken},
      {"4294967296", "4294967296", HostKind::Broken},
      {"00000000000000000000001", "0.0.0.1", HostKind::IPv4},
      {"11111111111111111", "11111111111111111", HostKind::Broken},
  };
  for (const auto& c : kCases) {
    const HostResult r = Host(c.input);
    EXPECT_EQ(c.expected, r.text) << c.input;
    EXPECT_EQ(c.kind, r.kind) << c.input;
    EXPECT_EQ(c.kind != HostKind::Broken, r.success) << c.input;
  }
}

TEST(UrlHostTest, IPv6) {
  const struct {
    const char* input;
    const char* expected;  // null: Broken, text unchanged
  } kCases[] = {
      {"[0:0:0:0:0:0:0:1]", "[::1]"},
      {"[1:0:0:2:0:0:0:3]", "[1:0:0:2::3]"},
      {"[1:0:0:2:0:0:3:4]", "[1::2:0:0:3:4]"},
      {"[1:0:2:3:4:5:6:7]", "[1:0:2:3:4:5:6:7]"},
      {"[::]", "[::]"},
      {"[1::]", "[1::]"},
      {"[::ffff:1.2.3.4]", "[::ffff:102:304]"},
      {"[::FFFF:0xA.0.0.1]", "[::ffff:a00:1]"},
      {"[0001:02:3::]", "[1:2:3::]"},
      {"[::1.2.3]", nullptr},
      {"[::1.2.3.4.]", nullptr},
      {"[1:2:3:4:5:6:7:8:9]", nullptr},
      {"[1:2:3:4:5:6:7]", nullptr},
      {"[::1::2]", nullptr},
      {"[:1::2]", nullptr},
      {"[1::2:]", nullptr},
      {"[12345::]", nullptr},
      {"[::g]", nullptr},
      {"[]", nullptr},
      {"[::1", nullptr},
      {"a:b", nullptr},
  };
  for (const auto& c : kCases) {
    const HostResult r = Host(c.input);
    if (c.expected) {
      EXPECT_EQ(c.expected, r.text) << c.input;
      EXPECT_EQ(HostKind::IPv6, r.kind) << c.input;
    } else {
      EXPECT_EQ(HostKind::Broken, r.kind) << c.input;
      EXPECT_FALSE(r.success) << c.input;
    }
  }
}

// Opaque hosts keep case and escapes. They stop at '^', rewrite valid IPv6 literals, and reject a
// bare ':'. A control byte is escaped without failing. An invalid byte becomes an escaped U+FFFD
// yet succeeds, unlike the special-host case.
TEST(UrlHostTest, OpaqueHosts) {
  const struct {
    const char* input;
    const char* expected;
    bool success;
  } kCases[] = {
      {"Ab%41", "Ab%41", true},      {"a^b", "a", false},
      {"[::1]", "[::1]", true},      {"[0:0::1]", "[::1]", true},
      {"a:b", "a:b", false},         {"a\x01\xC3\xA9", "a%01%C3%A9", true},
      {"a\xFF", "a%EF%BF%BD", true},
  };
  for (const auto& c : kCases) {
    const HostResult r = Host(c.input, Way::Opaque);
    EXPECT_EQ(c.expected, r.text) << c.input;
    EXPECT_EQ(c.success, r.success) << c.input;
  }
}

}  // namespace
}  // namespace url
