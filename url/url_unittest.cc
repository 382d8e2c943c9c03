/*
 * Checks Url through its public accessors: the canonical spec and its parts, default ports, scheme
 * predicates, filesystem URLs with their inner URL, copy and move semantics, invalid input and
 * replacements. Each expectation pins one canonical form, so a change to canonicalization shows up
 * here as a string mismatch.
 */
#include "url/url.h"

#include <string>
#include <utility>

#include "gtest/gtest.h"

namespace url {
namespace {

// A default-constructed Url is invalid, has an empty spec and host, and its empty scheme matches
// only the empty name.
TEST(UrlTest, EmptyUrl) {
  const Url empty;
  EXPECT_FALSE(empty.IsValid());
  EXPECT_EQ("", empty.GetSpec());
  EXPECT_EQ(-1, empty.GetPortOrDefault());
  EXPECT_EQ("", empty.GetHost());
  EXPECT_TRUE(empty.HasScheme(""));
  EXPECT_FALSE(empty.IsHttpOrHttps());
}

TEST(UrlTest, Accessors) {
  // The scheme and host are lowered, the default port 443 is dropped from the spec while
  // GetPortOrDefault still reports it, and the dot segments resolve, so /a/./b/../c becomes /a/c.
  const Url url("HTTPS://H:443/a/./b/../c?q#r");
  ASSERT_TRUE(url.IsValid());
  EXPECT_EQ("https://h/a/c?q#r", url.GetSpec());
  EXPECT_EQ(443, url.GetPortOrDefault());
  EXPECT_EQ("h", url.GetHost());
  EXPECT_EQ("/a/c?q", url.GetPathAndQuery());
  EXPECT_TRUE(url.HasScheme("https"));
  EXPECT_FALSE(url.HasScheme("http"));
  // HasScheme compares against the canonical lower-case scheme, so the upper-case name does not
  // match.
  EXPECT_FALSE(url.HasScheme("HTTPS"));

  const struct {
    const char* input;
    int32_t port;
    const char* path_and_query;
    const char* file_name;
  } kCases[] = {
      {"http://h:8080", 8080, "/", ""},
      {"http://h/", 80, "/", ""},
      {"ftp://h/", 21, "/", ""},
      {"file:///C:/x", -1, "/C:/x", "x"},
      {"http://h/a/b?x=1#top", 80, "/a/b?x=1", "b"},
      {"http://h/dir/file.crx3;type=a?x", 80, "/dir/file.crx3;type=a?x",
       "file.crx3"},
      {"https://h/a/b.zip", 443, "/a/b.zip", "b.zip"},
      {"xy://h:7/p", 7, "/p", "p"},
      {"xy:y", -1, "y", "y"},
  };
  // Port -1 where the scheme has no default and none is given (file, xy:y); the file name is the
  // last path segment without its ;type parameter or query, and it is empty when the path ends in
  // a slash.
  for (const auto& c : kCases) {
    const Url u(c.input);
    ASSERT_TRUE(u.IsValid()) << c.input;
    EXPECT_EQ(c.port, u.GetPortOrDefault()) << c.input;
    EXPECT_EQ(c.path_and_query, u.GetPathAndQuery()) << c.input;
    EXPECT_EQ(c.file_name, u.ExtractFileName()) << c.input;
  }
  // IPv6 hosts keep their brackets and come back in compressed form, so 0::1 becomes ::1.
  EXPECT_EQ("[::1]", Url("http://[0::1]/").GetHost());
}

TEST(UrlTest, SchemeTests) {
  for (const char* secure : {"wss://h/", "https://h/"}) {
    EXPECT_TRUE(Url(secure).IsSecureScheme()) << secure;
  }
  for (const char* plain : {"http://h/", "ws://h/", "ftp://h/"}) {
    EXPECT_FALSE(Url(plain).IsSecureScheme()) << plain;
  }
  EXPECT_TRUE(Url("HTTP://h/").IsHttpOrHttps());
  EXPECT_TRUE(Url("https://h/").IsHttpOrHttps());
  EXPECT_FALSE(Url("httpx://h/").IsHttpOrHttps());
  EXPECT_FALSE(Url("file:///x").IsHttpOrHttps());
}

TEST(UrlTest, FilesystemInnerUrl) {
  const Url url("filesystem:http://h/temporary/f.txt");
  ASSERT_TRUE(url.IsValid());
  const Url* inner = url.inner_url();
  ASSERT_NE(nullptr, inner);
  // The inner URL hands back the outer spec, while its path holds only the first segment,
  // /temporary.
  EXPECT_EQ(url.GetSpec(), inner->GetSpec());
  EXPECT_TRUE(inner->HasScheme("http"));
  EXPECT_EQ("h", inner->GetHost());
  EXPECT_EQ("/temporary", inner->GetPathAndQuery());
  EXPECT_EQ(nullptr, inner->inner_url());

  // A filesystem URL cannot contain another filesystem URL.
  EXPECT_FALSE(Url("filesystem:filesystem:http://h/t/").IsValid());
  EXPECT_EQ(nullptr, Url("http://h/").inner_url());

  // Copies own their inner URL.
  auto source = std::make_unique<Url>(url);
  Url copy(*source);
  Url assigned("http://other/");
  assigned = *source;
  source.reset();
  ASSERT_NE(nullptr, copy.inner_url());
  EXPECT_EQ("h", copy.inner_url()->GetHost());
  ASSERT_NE(nullptr, assigned.inner_url());
  EXPECT_EQ("/temporary", assigned.inner_url()->GetPathAndQuery());

  // Assigning a URL without an inner one drops it.
  assigned = Url("http://h/");
  EXPECT_EQ(nullptr, assigned.inner_url());
}

TEST(UrlTest, Moves) {
  Url source("filesystem:http://h/temporary/f.txt");
  Url moved(std::move(source));
  EXPECT_TRUE(moved.IsValid());
  ASSERT_NE(nullptr, moved.inner_url());
  // The moved-from Url is reset to the empty state: invalid, with no inner URL and an invalid
  // scheme component.
  EXPECT_FALSE(source.IsValid());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ("", source.GetSpec());
  EXPECT_EQ(nullptr, source.inner_url());
  EXPECT_FALSE(source.parsed().scheme.is_valid());

  Url target("http://old/");
  target = std::move(moved);
  EXPECT_EQ("filesystem:http://h/temporary/f.txt", target.GetSpec());
  EXPECT_FALSE(moved.IsValid());  // NOLINT(bugprone-use-after-move)
}

TEST(UrlTest, InvalidSpecIsNotHandedOut) {
  const Url url("http://[::1/");
  EXPECT_FALSE(url.IsValid());
  // Reported each time, and the process goes on.
  EXPECT_EQ("", url.GetSpec());
  EXPECT_EQ("", url.GetSpec());
}

TEST(UrlTest, WithReplacements) {
  UrlReplacements query;
  query.SetQuery("a=1&b=2");
  const Url replaced = Url("https://h/p?x=1").WithReplacements(query);
  EXPECT_TRUE(replaced.IsValid());
  EXPECT_EQ("https://h/p?a=1&b=2", replaced.GetSpec());

  const Url invalid = Url("http://[::1/").WithReplacements(query);
  EXPECT_FALSE(invalid.IsValid());
  EXPECT_EQ("", invalid.GetSpec());

  UrlReplacements path;
  path.SetPath("/persistent/g");
  const Url fs = Url("filesystem:http://h/temporary/f").WithReplacements(path);
  ASSERT_NE(nullptr, fs.inner_url());
  // The new path is resolved under the inner path /temporary, so /persistent/g is appended after
  // it.
  EXPECT_EQ("filesystem:http://h/temporary/persistent/g", fs.GetSpec());
}

}  // namespace
}  // namespace url
