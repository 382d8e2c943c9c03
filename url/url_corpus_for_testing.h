#ifndef URL_URL_CORPUS_FOR_TESTING_H_
#define URL_URL_CORPUS_FOR_TESTING_H_

// Varied URL texts for the benchmark and the mutation driver: mixed
// schemes, upper-case and internationalised hosts, IPv4 and IPv6 literals,
// ports, dot segments, escapes, spaces and non-ASCII text.

#include <stdint.h>

#include <string>
#include <vector>

namespace url {

// `count` URLs, the same for the same seed.
std::vector<std::string> MakeUrlCorpusForTesting(size_t count, uint64_t seed);

}  // namespace url

#endif  // URL_URL_CORPUS_FOR_TESTING_H_
