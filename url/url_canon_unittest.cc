/*
 * Tests the component writers for the scheme, user info, port, path, query, reference and opaque
 * path, plus output-buffer growth. Table cases compare the written text and the success flag. Each
 * case writes into a fresh buffer, so the view holds only that component.
 */
#include "url/url_canon.h"

#include <string>

#include "gtest/gtest.h"

namespace url {
namespace {

// A component covering the whole text from offset 0.
UrlComponent Whole(std::string_view text) {
  return UrlComponent::FromRange(0, text.size());
}

// The scheme is lower-cased and followed by ':'. A leading digit, a '%' or a non-ASCII byte fails,
// and what was written is still checked. An invalid byte becomes an escaped U+FFFD.
TEST(UrlCanonTest, Scheme) {
  const struct {
    const char* input;
    const char* expected;
    bool success;
  } kCases[] = {
      {"HtTp", "http:", true},
      {"a+b-c.d1", "a+b-c.d1:", true},
      {"1http", "%31http:", false},
      {"ht%tp", "ht%tp:", false},
      {"", ":", false},
      {"h\xC3\xA9", "h%C3%A9:", false},
      {"h\xFF", "h%EF%BF%BD:", false},
  };
  for (const auto& c : kCases) {
    StackUrlOutputBuffer<char, 64> out;
    UrlComponent out_scheme;
    EXPECT_EQ(c.success,
              WriteCanonicalScheme(c.input, Whole(c.input), &out, &out_scheme))
        << c.input;
    EXPECT_EQ(c.expected, out.view()) << c.input;
    // The scheme component leaves out the ':' that was written.
    EXPECT_EQ(static_cast<int32_t>(out.view().size()) - 1, out_scheme.len);
  }
}

// '@' is written only when the username or the password is non-empty, and ':' precedes a non-empty
// password. An empty text and an absent component give the same output.
TEST(UrlCanonTest, UserInfo) {
  const struct {
    const char* username;  // null: absent
    const char* password;
    const char* expected;
  } kCases[] = {
      {"a b", nullptr, "a%20b@"},
      {"u", "p@:q", "u:p%40%3Aq@"},
      {"", "pw", ":pw@"},
      {nullptr, "pw", ":pw@"},
      {"", "", ""},
      {nullptr, nullptr, ""},
      {"\xC3\xA9", "\xE9", "%C3%A9:%EF%BF%BD@"},
  };
  for (const auto& c : kCases) {
    // A null pointer in the table stands for an absent component, given as empty text with a
    // default component.
    const std::string_view user = c.username ? c.username : "";
    const std::string_view pass = c.password ? c.password : "";
    StackUrlOutputBuffer<char, 64> out;
    UrlComponent out_user, out_pass;
    WriteCanonicalUserInfo(user, c.username ? Whole(user) : UrlComponent(),
                           pass, c.password ? Whole(pass) : UrlComponent(),
                           &out, &out_user, &out_pass);
    EXPECT_EQ(c.expected, out.view());
  }
}

// A port equal to the default, even with a leading zero as in "080", writes nothing. An
// out-of-range port is written but fails. A default of -1 keeps every port. A space is escaped and
// fails.
TEST(UrlCanonTest, Port) {
  const struct {
    const char* port;
    int32_t default_port;
    const char* expected;
    bool success;
  } kCases[] = {
      {"080", 80, "", true},          {"8080", 80, ":8080", true},
      {"99999", 80, ":99999", false}, {"", 80, "", true},
      {"0443", -1, ":443", true},     {"8 0", 80, ":8%200", false},
  };
  for (const auto& c : kCases) {
    StackUrlOutputBuffer<char, 64> out;
    UrlComponent out_port;
    EXPECT_EQ(c.success, WriteCanonicalPort(c.port, Whole(c.port),
                                            c.default_port, &out, &out_port))
        << c.port;
    EXPECT_EQ(c.expected, out.view()) << c.port;
  }
}

std::string Path(std::string_view path, PathMode mode) {
  StackUrlOutputBuffer<char, 64> out;
  UrlComponent out_path;
  // Empty text is passed as an absent component, so the "" cases test a missing path.
  WriteCanonicalPath(path, path.empty() ? UrlComponent() : Whole(path), mode,
                     &out, &out_path);
  EXPECT_EQ(static_cast<int32_t>(out.view().size()), out_path.len);
  return std::string(out.view());
}

// In special mode, dot segments are resolved, including escaped ones such as "%2E%2e". ".." stops
// at the root, backslashes act as slashes, and a path without a leading slash gets one. Malformed
// escapes are kept as they are. A raw byte 0xE9 is escaped as it is, not as U+FFFD.
TEST(UrlCanonTest, Path) {
  const struct {
    const char* input;
    const char* expected;
  } kCases[] = {
      {"/a/b/../../../c", "/c"},
      {"/a/./b/.", "/a/b/"},
      {"/a/%2E%2e/b", "/b"},
      {"/a/%2e/b", "/a/b"},
      {"/a%2eb", "/a%2eb"},
      {"/a/..b/c", "/a/..b/c"},
      {"/a/b..", "/a/b.."},
      {"a/b", "/a/b"},
      {"/%zz%41", "/%zz%41"},
      {"/%", "/%"},
      {"/\xE9", "/%E9"},
      {"/a b\"<>^`{|}", "/a%20b%22%3C%3E%5E%60%7B%7C%7D"},
      {"/a\\b\\..\\c", "/a/c"},
      {"\\a", "/a"},
      {"/..", "/"},
      {"", "/"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.expected, Path(c.input, PathMode::Special)) << c.input;
  }
  // In non-special mode backslashes are kept, "\\a" gets a '/' in front, and an absent path writes
  // nothing.
  EXPECT_EQ("/a\\b", Path("/a\\b", PathMode::NonSpecial));
  EXPECT_EQ("/\\a", Path("\\a", PathMode::NonSpecial));
  EXPECT_EQ("", Path("", PathMode::NonSpecial));
}

TEST(UrlCanonTest, QueryRefAndOpaquePath) {
  StackUrlOutputBuffer<char, 64> out;
  UrlComponent component;
  std::string_view query = "a b'c";
  WriteCanonicalQuery(query, Whole(query), nullptr, &out, &component);
  EXPECT_EQ("?a%20b%27c", out.view());
  // The query component leaves out the '?', so "?a%20b%27c" gives (1, 9).
  EXPECT_EQ(UrlComponent(1, 9), component);

  out.set_length(0);
  query = "\xC3\xA9\xFF";
  WriteCanonicalQuery(query, Whole(query), nullptr, &out, &component);
  EXPECT_EQ("?%C3%A9%EF%BF%BD", out.view());

  // Long queries take the block copy; the result must not change.
  std::string long_query(40, 'x');
  long_query += "<y>z'#\"";
  long_query += std::string(20, 'w');
  out.set_length(0);
  WriteCanonicalQuery(long_query, Whole(long_query), nullptr, &out, &component);
  EXPECT_EQ(
      "?" + std::string(40, 'x') + "%3Cy%3Ez%27%23%22" + std::string(20, 'w'),
      out.view());

  out.set_length(0);
  const std::string_view ref = "x y`z#\x01";
  WriteCanonicalRef(ref, Whole(ref), &out, &component);
  // Inside a reference, a second '#' is kept, while the backtick and control bytes are escaped.
  EXPECT_EQ("#x%20y%60z#%01", out.view());

  out.set_length(0);
  const std::string_view opaque = "a\tb c\xC3\xA9\x7F";
  WriteOpaquePath(opaque, Whole(opaque), &out, &component);
  // The opaque path keeps the space but escapes tab, DEL and non-ASCII bytes.
  EXPECT_EQ("a%09b c%C3%A9%7F", out.view());

  out.set_length(0);
  // An absent query and an absent reference write nothing and leave the component invalid.
  WriteCanonicalQuery("", UrlComponent(), nullptr, &out, &component);
  WriteCanonicalRef("", UrlComponent(), &out, &component);
  EXPECT_EQ("", out.view());
  EXPECT_FALSE(component.is_valid());
}

// A buffer that pretends its capacity is near the growth limit, so the
// limit can be tested without allocating gigabytes.
class NearLimitBuffer : public UrlOutputBuffer<char> {
 public:
  NearLimitBuffer() {
    data_ = storage_;
    capacity_ = (1 << 30);  // Already above the largest doublable capacity.
    // The length equals the capacity, so the next push_back has to grow the buffer.
    length_ = capacity_;
  }
  // Records the call instead of allocating anything.
  void Resize(int32_t) override { resized_ = true; }
  bool resized_ = false;

 private:
  char storage_[1];
};

// A 4-byte stack buffer grows to hold 10 bytes. The string-backed output appends after the text
// already in the string. At the growth limit push_back neither resizes nor changes the length, so
// the byte is dropped.
TEST(UrlCanonTest, OutputBufferGrowth) {
  StackUrlOutputBuffer<char, 4> small;
  small.Append("abcdefghij", 10);
  EXPECT_EQ("abcdefghij", small.view());
  EXPECT_GE(small.capacity(), 10);

  std::string text = "keep:";
  StringBackedUrlOutput out(&text);
  out.Append("more", 4);
  out.Complete();
  EXPECT_EQ("keep:more", text);

  NearLimitBuffer huge;
  huge.push_back('x');
  EXPECT_FALSE(huge.resized_);
  EXPECT_EQ(1 << 30, huge.length());
}

}  // namespace
}  // namespace url
