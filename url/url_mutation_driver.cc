// Feeds the canonicalizer mutated URL texts. Besides surviving every input,
// a valid result must be its own canonical form: canonicalising it again
// gives the same text, still valid.

#include <string>
#include <string_view>
#include <vector>

#include "base/check.h"
#include "base/test/mutation/mutator.h"
#include "url/url.h"
#include "url/url_corpus_for_testing.h"

namespace {

void CanonicalizeTwice(std::string_view input) {
  const url::Url first(input);
  if (!first.IsValid()) return;
  const std::string& canonical = first.GetSpec();
  const url::Url second(canonical);
  CHECK(second.IsValid()) << "canonical URL became invalid: " << canonical;
  CHECK(second.GetSpec() == canonical)
      << "not idempotent: " << canonical << " -> " << second.GetSpec();
  if (const url::Url* inner = first.inner_url()) {
    CHECK(inner->IsValid());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> corpus = url::MakeUrlCorpusForTesting(500, 7);
  return base::test::MutationDriverMain(
      argc, argv, "url", std::move(corpus), &CanonicalizeTwice,
      {"://", "//", "\\\\", "%", "%2e", "%2E", "..", "./", "@", ":", "[", "]",
       "::", "?", "#", "xn--", "0x", "file:", "filesystem:", "http:",
       "https:", "C:", "c|", "localhost", "\t", "\n", "\xC3\xBC",
       "\xE2\x80\x8D", "\xEF\xBC\x8E", "\xE3\x80\x82", "<"});
}
