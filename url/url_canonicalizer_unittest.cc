/*
 * Tests URL canonicalization by feeding text through CanonicalizeUrlText into a
 * StringBackedUrlOutput, then comparing the canonical string, the validity flag and sometimes
 * single ParsedUrl components. Valid results are canonicalized a second time to check that the
 * output is a fixed point. The same helpers also drive ApplyUrlReplacements on an already
 * canonicalized base. The http(s) shortcut is checked against the general canonicalizer, and a
 * counting output measures how often the backing string is resized.
 */
#include <string>

#include "gtest/gtest.h"
#include "url/url_canon.h"
#include "url/url_corpus_for_testing.h"

namespace url {
namespace {

// Holds one canonicalization: the output string, the returned validity and the components, whose
// offsets index into text.
struct Result {
  std::string text;
  bool valid;
  ParsedUrl parsed;
};

// Complete runs before the Result is returned, so callers only ever read a finished output string.
Result Canonicalize(std::string_view text) {
  Result r;
  StringBackedUrlOutput out(&r.text);
  r.valid = CanonicalizeUrlText(text, true, nullptr, &out, &r.parsed);
  out.Complete();
  return r;
}

std::string Text(const Result& r, const UrlComponent& c) {
  if (!c.is_valid()) return "<absent>";
  return r.text.substr(c.begin, c.len);
}

struct Case {
  const char* input;
  const char* expected;
  bool valid;
};

// The input is streamed after each failure, so a failing case in a table names itself.
void ExpectCases(const Case* cases, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const Case& c = cases[i];
    const Result r = Canonicalize(c.input);
    EXPECT_EQ(c.expected, r.text) << c.input;
    EXPECT_EQ(c.valid, r.valid) << c.input;
    // Invalid outputs such as "http:" are not required to be stable, so only valid results get the
    // second pass.
    if (!r.valid) continue;
    // A canonical URL is its own canonical form.
    const Result again = Canonicalize(r.text);
    EXPECT_EQ(r.text, again.text) << c.input;
    EXPECT_TRUE(again.valid) << c.input;
  }
}

TEST(UrlCanonicalizerTest, StandardSchemes) {
  const Case kCases[] = {
      {"  http://h/a\tb\n", "http://h/ab", true},
      {"HTTPS://H:443/a/./b/../c?q#r", "https://h/a/c?q#r", true},
      {"http:", "http:", false},
      {"http://", "http:", false},
      {"http://h", "http://h/", true},
      {"http://h?q", "http://h/?q", true},
      {"http://h#r", "http://h/#r", true},
      {"http://u@h/", "http://u@h/", true},
      {"ftp://u:p@h:21/", "ftp://u:p@h/", true},
      {"https://h:0443/", "https://h/", true},
      {"http://h:65536/", "http://h:65536/", false},
      {"http://h:8080", "http://h:8080/", true},
      {"http://[::1/", "http://[::1/", false},
      {"http://a b/", "http://a%20b/", true},
      {"http://:80/", "http:///", false},
      {"http:\\\\h\\a\\b", "http://h/a/b", true},
      {"ws://h:80/", "ws://h/", true},
      {"wss://B\xC3\xBC"
       "cher.example/",
       "wss://xn--bcher-kva.example/", true},
      {"http://0x7f.1/", "http://127.0.0.1/", true},
      {"http://[0:0::1]:8/", "http://[::1]:8/", true},
      {"http://h/\xE2\x82\xAC?\xE2\x82\xAC#\xE2\x82\xAC",
       "http://h/%E2%82%AC?%E2%82%AC#%E2%82%AC", true},
      {"h/p", "", false},
  };
  ExpectCases(kCases, std::size(kCases));
}

// Unknown schemes such as "xy" lowercase only the scheme and keep host case and escapes ("Ab%41").
// A scheme starting with a digit is invalid and gets escaped.
TEST(UrlCanonicalizerTest, OtherSchemes) {
  const Case kCases[] = {
      {"mailto:a@b", "mailto:a@b", true},
      {"javascript:alert(1)", "javascript:alert(1)", true},
      {"data:text/plain,a\tb", "data:text/plain,a%09b", true},
      {"xy://h:99/p", "xy://h:99/p", true},
      {"xy:////p", "xy:////p", true},
      {"xy:/.//p", "xy:/.//p", true},
      {"XY://Ab%41/", "xy://Ab%41/", true},
      {"xy://a^b/", "xy://a/", false},
      {"xy://[::1]/", "xy://[::1]/", true},
      {"xy://h:9x/", "xy://h:9x/", false},
      {"xy:/a/../b", "xy:/b", true},
      {"xy:/a\\b", "xy:/a\\b", true},
      {"urn://h/p", "urn://h/p", true},
      {"1x:y", "%31x:y", false},
      {":x", ":x", false},
  };
  ExpectCases(kCases, std::size(kCases));

  // mailto is expected to be parsed as an opaque path rather than a hierarchical one.
  const Result mailto = Canonicalize("mailto:a@b");
  EXPECT_TRUE(mailto.parsed.has_opaque_path);
  const Result empty_host = Canonicalize("xy:////p");
  EXPECT_EQ("", Text(empty_host, empty_host.parsed.host));
  EXPECT_EQ("//p", Text(empty_host, empty_host.parsed.path));
  // The "/." stays in the text but outside the path component; this keeps the path "//p" from
  // reading back as an authority.
  const Result dot = Canonicalize("xy:/.//p");
  EXPECT_EQ("//p", Text(dot, dot.parsed.path));
}

// Drive letters are uppercased, "|" becomes ":", and backslash or "//" forms without a scheme
// become file URLs. "localhost" is dropped before a drive ("c|", "c:") but kept before "share".
TEST(UrlCanonicalizerTest, FileUrls) {
  const Case kCases[] = {
      {"file:///c:/Dir/./x.txt", "file:///C:/Dir/x.txt", true},
      {"file://localhost/c|/x", "file:///C:/x", true},
      {"file://localhost/share/x", "file://localhost/share/x", true},
      {"file://LOCALHOST/c:/x", "file:///C:/x", true},
      {"file://%6Cocalhost/c:/x", "file:///C:/x", true},
      {"\\\\srv\\share\\x.txt", "file://srv/share/x.txt", true},
      {"\\\\srv", "file://srv/", true},
      {"//h/p", "file://h/p", true},
      {"C:\\Program Files\\a", "file:///C:/Program%20Files/a", true},
      {"C:/x", "file:///C:/x", true},
      {"x://h/p", "file:///X://h/p", true},  // one letter is a drive
      {"file:", "file:///", true},
      {"file://", "file:///", true},
      {"file:///", "file:///", true},
      {"file://HOST/x", "file://host/x", true},
      {"file:c:\\a\\..\\b", "file:///C:/b", true},
      {"file:///c:/../x", "file:///C:/x", true},
      {"file:/a:b/c", "file:///A:/b/c", true},
      {"file:///c:", "file:///C:", true},
      {"file:///x?q#r", "file:///x?q#r", true},
      {"file://a<b/x", "file://a%3Cb/x", false},
      // A path starting "//" must not read back as a host.
      {"file:///..//srv/x", "file:///.//srv/x", true},
  };
  ExpectCases(kCases, std::size(kCases));
}

// The inner URL's path holds only the first segment ("/temporary"), and the outer path holds the
// rest. An inner URL with no such segment, a mailto inner or a nested filesystem URL is invalid.
TEST(UrlCanonicalizerTest, FilesystemUrls) {
  const Case kCases[] = {
      {"filesystem:http://h/temporary/a/b.txt?x#y",
       "filesystem:http://h/temporary/a/b.txt?x#y", true},
      {"filesystem:HTTP://user@H:80/persistent/",
       "filesystem:http://h/persistent/", true},
      {"filesystem:file:///temporary/x", "filesystem:file:///temporary/x",
       true},
      {"filesystem:http://h/temporary", "filesystem:http://h/temporary/", true},
      {"filesystem:http://h/", "filesystem:http://h//", false},
      {"filesystem:mailto:x", "filesystem:", false},
      {"filesystem:filesystem:http://h/t/", "filesystem:", false},
      {"filesystem:", "filesystem:", false},
  };
  ExpectCases(kCases, std::size(kCases));

  const Result r = Canonicalize("filesystem:http://h/temporary/a/b.txt?x#y");
  // ASSERT rather than EXPECT, since the lines below dereference inner().
  ASSERT_NE(nullptr, r.parsed.inner());
  EXPECT_EQ("http", Text(r, r.parsed.inner()->scheme));
  EXPECT_EQ("h", Text(r, r.parsed.inner()->host));
  EXPECT_EQ("/temporary", Text(r, r.parsed.inner()->path));
  EXPECT_EQ("/a/b.txt", Text(r, r.parsed.path));
  EXPECT_EQ("x", Text(r, r.parsed.query));
}

// Per these three cases, the flag is set only when a "<" and a newline both occur in the text.
TEST(UrlCanonicalizerTest, DanglingMarkup) {
  EXPECT_TRUE(
      Canonicalize("http://h/<a\nb").parsed.potentially_dangling_markup);
  EXPECT_FALSE(Canonicalize("http://h/<a").parsed.potentially_dangling_markup);
  EXPECT_FALSE(Canonicalize("http://h/a\n").parsed.potentially_dangling_markup);
}

// The base is canonicalized first, because ApplyUrlReplacements takes parsed components that index
// into base.text. The result goes to a fresh string.
std::string Replace(std::string_view url, const UrlReplacements& r,
                    bool* valid) {
  const Result base = Canonicalize(url);
  std::string text;
  StringBackedUrlOutput out(&text);
  ParsedUrl parsed;
  *valid =
      ApplyUrlReplacements(base.text, base.parsed, r, nullptr, &out, &parsed);
  out.Complete();
  return text;
}

TEST(UrlCanonicalizerTest, Replacements) {
  bool valid = false;
  UrlReplacements query;
  query.SetQuery("a=1");
  EXPECT_EQ("https://h/p?a=1", Replace("https://h/p", query, &valid));
  EXPECT_TRUE(valid);

  UrlReplacements clear;
  clear.ClearQuery();
  clear.ClearRef();
  EXPECT_EQ("https://h/p", Replace("https://h/p?x#y", clear, &valid));

  UrlReplacements empty_query;
  // Setting an empty query keeps a bare "?", whereas ClearQuery above removes the query entirely.
  empty_query.SetQuery("");
  EXPECT_EQ("https://h/p?", Replace("https://h/p", empty_query, &valid));

  UrlReplacements host_port;
  host_port.SetHost("EXAMPLE.com");
  host_port.SetPort("443");
  host_port.SetPath("a b");
  EXPECT_EQ("https://example.com/a%20b?q",
            Replace("https://h:8/p?q", host_port, &valid));
  EXPECT_TRUE(valid);

  UrlReplacements ref;
  ref.SetRef("a#b");
  // Inside a replaced ref, "#" is kept as it is.
  EXPECT_EQ("http://h/#a#b", Replace("http://h/", ref, &valid));

  UrlReplacements scheme;
  scheme.SetScheme("HTTPS");
  scheme.SetQuery("z");
  // Port 443 was explicit under http but becomes the default once the scheme is https, so it
  // disappears from the output.
  EXPECT_EQ("https://h/p?z", Replace("http://h:443/p?q", scheme, &valid));
  EXPECT_TRUE(valid);

  UrlReplacements bad_host;
  bad_host.SetHost("a<b");
  Replace("http://h/", bad_host, &valid);
  EXPECT_FALSE(valid);

  UrlReplacements fs_path;
  fs_path.SetPath("/c.txt");
  // The replacement path lands in the outer filesystem path, so the inner "/temporary" is kept and
  // "/a" becomes "/c.txt".
  EXPECT_EQ("filesystem:http://h/temporary/c.txt",
            Replace("filesystem:http://h/temporary/a", fs_path, &valid));
  EXPECT_TRUE(valid);
}

// The shortcut for already-canonical http(s) URLs must give exactly what the
// general road gives, components included, and only for texts it returns
// unchanged.
void ExpectShortcutAgrees(std::string_view text, bool* taken) {
  // Writing "prefix" first checks two things: that component offsets are relative to the output's
  // start, and that a declined shortcut leaves the output untouched.
  Result shortcut;
  StringBackedUrlOutput out(&shortcut.text);
  out.Append("prefix", 6);  // components count from the output's start
  *taken = CanonicalizeSimpleHttpUrl(text, &out, &shortcut.parsed);
  out.Complete();
  if (!*taken) {
    EXPECT_EQ(shortcut.text, "prefix") << text;
    return;
  }
  Result full;
  StringBackedUrlOutput full_out(&full.text);
  full_out.Append("prefix", 6);
  EXPECT_TRUE(
      CanonicalizeAnyUrlText(text, true, nullptr, &full_out, &full.parsed))
      << text;
  full_out.Complete();
  // When taken, the shortcut's result is exactly the input text, appended after the prefix.
  EXPECT_EQ(shortcut.text, "prefix" + std::string(text));
  EXPECT_EQ(shortcut.text, full.text);
  const ParsedUrl& a = shortcut.parsed;
  const ParsedUrl& b = full.parsed;
  // Every component and flag must match; neither parse may carry an inner URL.
  EXPECT_TRUE(
      a.scheme == b.scheme && a.username == b.username &&
      a.password == b.password && a.host == b.host && a.port == b.port &&
      a.path == b.path && a.query == b.query && a.ref == b.ref &&
      a.potentially_dangling_markup == b.potentially_dangling_markup &&
      a.has_opaque_path == b.has_opaque_path && !a.inner() && !b.inner())
      << text;
}

// Each case that is not taken differs from its canonical form, or needs rewriting, for example an
// IPv4 address with a leading zero, an uppercase host, a default or empty port, a dot segment, a
// backslash, a space or non-ASCII bytes.
TEST(UrlCanonicalizerTest, CanonicalHttpShortcut) {
  const struct {
    const char* text;
    bool taken;
  } kCases[] = {
      {"http://example.com/", true},
      {"https://dl.example.org:8443/a/b.crx3?x=1&y=%41#top", true},
      {"http://h/?", true},
      {"http://h/#", true},
      {"http://h/a..b/.c/c./~x;y", true},
      {"http://a.b.c./", true},
      {"http://h_1-2.x/", true},
      {"http://192.168.0.1:8080/a%20b/%7E", true},
      {"http://0.0.0.0/", true},
      {"http://192.168.0.01/", false},  // addresses are rewritten
      {"http://192.168.1/", false},
      {"http://1.2.3.4./", false},
      {"http://256.1.1.1/", false},
      {"http://1.2.3.4.5/", false},
      {"http://h/%2E", false},
      {"http://h/a%2/", false},
      {"http://h/a%zz", false},
      {"http://example.com", false},   // the path "/" is added
      {"HTTP://example.com/", false},  // scheme case
      {"http://Example.com/", false},  // host case
      {"http://h:80/", false},         // default port
      {"https://h:443/", false},
      {"http://h:080/", false},  // leading zero
      {"http://h:/", false},     // empty port
      {"http://h:65536/", false},
      {"http://a.0x1/", false},
      {"http://h.7/", false},
      {"http://[::1]/", false},
      {"http://u@h/", false},
      {"http://h/a/./b", false},
      {"http://h/a/../b", false},
      {"http://h/a/..", false},
      {"http://h/%2e/", false},
      {"http://h/a\\b", false},
      {"http://h/a b", false},
      {"http://h/a?b c", false},
      {"http://h/a?'", false},
      {"http://h/a#`", false},
      {"http://h/\xC3\xA9", false},
      {" http://h/", false},
      {"http://h/\t", false},
      {"http:///h/", false},
      {"ftp://h/", false},
  };
  for (const auto& c : kCases) {
    bool taken = false;
    ExpectShortcutAgrees(c.text, &taken);
    EXPECT_EQ(taken, c.taken) << c.text;
  }
  int taken_count = 0;
  // The corpus texts run through the same agreement check as the table.
  for (const std::string& text : MakeUrlCorpusForTesting(3000, 3)) {
    bool taken = false;
    ExpectShortcutAgrees(text, &taken);
    taken_count += taken;
  }
  // A corpus that never takes the shortcut would make the agreement check vacuous, so at least one
  // text must take it.
  EXPECT_GT(taken_count, 0);
}

// The canonical string is sized once for the text: a second growth is a
// second allocation for every URL.
class CountingOutput : public StringBackedUrlOutput {
 public:
  using StringBackedUrlOutput::StringBackedUrlOutput;
  // Counts each growth of the backing string while keeping the base behaviour.
  void Resize(int32_t capacity) override {
    ++resizes;
    StringBackedUrlOutput::Resize(capacity);
  }
  int resizes = 0;
};

// Each case has to come out with a single resize, whether the shortcut or the general road
// produces it.
TEST(UrlCanonicalizerTest, OutputGrowsOnceWhenTheResultFits) {
  const struct {
    const char* input;
    const char* expected;
  } kCases[] = {
      // The canonical shortcut.
      {"https://update.example.com/service/update2/json?cup2key=9:abc",
       "https://update.example.com/service/update2/json?cup2key=9:abc"},
      // The general road, shorter than its text.
      {"HTTPS://Update.Example.COM:443/a/./b/../c?q#r",
       "https://update.example.com/a/c?q#r"},
      {"   http://h/a  ", "http://h/a"},
      // Exactly the text's length + 8.
      {"C:\\Users\\u\\a.exe", "file:///C:/Users/u/a.exe"},
      {"x-app://h:99/p", "x-app://h:99/p"},
  };
  for (const auto& c : kCases) {
    std::string text;
    CountingOutput out(&text);
    ParsedUrl parsed;
    EXPECT_TRUE(CanonicalizeUrlText(c.input, true, nullptr, &out, &parsed))
        << c.input;
    out.Complete();
    EXPECT_EQ(c.expected, text);
    EXPECT_EQ(1, out.resizes) << c.input;
  }

  // A result beyond the reserved room still comes out whole.
  std::string text;
  CountingOutput out(&text);
  ParsedUrl parsed;
  EXPECT_TRUE(CanonicalizeUrlText("http://h/a b c d e f", true, nullptr, &out,
                                  &parsed));
  out.Complete();
  EXPECT_EQ("http://h/a%20b%20c%20d%20e%20f", text);
  // The second resize must still leave the full escaped text in place.
  EXPECT_EQ(2, out.resizes);
}

}  // namespace
}  // namespace url
