/*
 * Builds a repeatable list of URL strings for tests. About one URL in ten is a whole fixed text.
 * The rest join a scheme, "://", optional user info, a host, a port, zero to five path segments, a
 * query and a ref, each drawn from a fixed table. Every choice comes from one std::mt19937_64
 * seeded by the caller, so the same count and seed give the same list.
 */
#include "url/url_corpus_for_testing.h"

#include <random>

namespace url {
namespace {

// N is deduced from the array, so growing a table needs no other change. It does shift every later
// draw for a given seed.
template <size_t N>
const char* Pick(std::mt19937_64& random, const char* const (&choices)[N]) {
  return choices[random() % N];
}

}  // namespace

std::vector<std::string> MakeUrlCorpusForTesting(size_t count, uint64_t seed) {
  static const char* const kSchemes[] = {
      "http", "https", "HTTP", "Https", "ftp", "ws", "wss", "x-app", "git"};
  static const char* const kHosts[] = {"example.com",
                                       "Update.Example.COM",
                                       "dl.server.example.org",
                                       "b\xC3\xBC"
                                       "cher.example",
                                       "\xE4\xBE\x8B\xE5\xAD\x90.\xE6\xB5\x8B"
                                       "\xE8\xAF\x95",
                                       "xn--bcher-kva.example",
                                       "caf\xC3\xA9.fr",
                                       "192.168.0.1",
                                       "0xC0.0xA8.0.1",
                                       "3232235521",
                                       "127.1",
                                       "[::1]",
                                       "[2001:DB8:0:0:0:0:0:1]",
                                       "[::ffff:1.2.3.4]",
                                       "a%2Db.example",
                                       "localhost",
                                       "\xEF\xBC\xA1\xEF\xBC\xA2.example"};
  // Repeated empty entries weight the draw toward leaving the part out: no port in 3 of 8 draws
  // here, no query in 2 of 8, and no ref in 3 of 6.
  static const char* const kPorts[] = {"",     "",      "",      ":80",
                                       ":443", ":8080", ":0021", ":65535"};
  static const char* const kSegments[] = {
      "a",         "dir",     ".",    "..",          "%2e",
      "file.crx3", "b%20c",   "d e",  "caf\xC3\xA9", "x;type=a",
      "UPPER",     "%7Euser", "q\\r", "~tilde",      "%zz"};
  static const char* const kQueries[] = {"",
                                         "",
                                         "?",
                                         "?a=1&b=2",
                                         "?q=caf\xC3\xA9",
                                         "?x='y'",
                                         "?appid={1A2B}",
                                         "?s=a b<c>"};
  static const char* const kRefs[] = {"", "", "", "#top", "#a b", "#x`y"};
  static const char* const kWhole[] = {
      "file:///C:/Program Files/App/./x.txt",
      "C:\\Users\\u\\..\\a.exe",
      "\\\\server\\share\\dir\\f.msi",
      "file://localhost/c|/x",
      "filesystem:http://h/temporary/a/b.txt?x#y",
      "mailto:user@example.com",
      "data:text/plain,hello%20world",
      "javascript:void(0)",
      "urn:isbn:0451450523",
      "  https://h/padded  "};

  std::mt19937_64 random(seed);
  std::vector<std::string> corpus;
  corpus.reserve(count);
  // The order of the random() calls below is part of the output, so reordering, adding or removing
  // a draw changes every later URL for the same seed. A count of 0 gives an empty vector.
  while (corpus.size() < count) {
    if (random() % 10 == 0) {
      corpus.emplace_back(Pick(random, kWhole));
      continue;
    }
    std::string url = Pick(random, kSchemes);
    url += "://";
    if (random() % 8 == 0) url += "user:pa%40ss@";
    url += Pick(random, kHosts);
    url += Pick(random, kPorts);
    // Gives 0 to 5 segments. With 0, the query and ref follow the host and port directly.
    const int segments = static_cast<int>(random() % 6);
    for (int i = 0; i < segments; ++i) {
      url += '/';
      url += Pick(random, kSegments);
    }
    url += Pick(random, kQueries);
    url += Pick(random, kRefs);
    corpus.push_back(std::move(url));
  }
  return corpus;
}

}  // namespace url
