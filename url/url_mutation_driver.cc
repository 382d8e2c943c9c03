// Feeds the canonicalizer mutated URL texts. Besides surviving every input,
// a valid result must be its own canonical form: canonicalising it again
// gives the same text, still valid; and where the shortcut for canonical
// http(s) URLs takes a text, the general road gives the same text and
// components.

#include <string>
#include <string_view>
#include <vector>

#include "base/check.h"
#include "base/test/mutation/mutator.h"
#include "url/url.h"
#include "url/url_canon.h"
#include "url/url_corpus_for_testing.h"

namespace {

// Checks only texts the shortcut accepts. For those, the general canonicalizer must also accept
// the text and give the same spec and the same eight component ranges.
void CheckShortcut(std::string_view text) {
  std::string shortcut_text;
  url::StringBackedUrlOutput shortcut_out(&shortcut_text);
  url::ParsedUrl shortcut;
  // False here means the shortcut declined the text, which is not a failure.
  if (!url::CanonicalizeSimpleHttpUrl(text, &shortcut_out, &shortcut)) return;
  shortcut_out.Complete();
  std::string full_text;
  url::StringBackedUrlOutput full_out(&full_text);
  url::ParsedUrl full;
  CHECK(url::CanonicalizeAnyUrlText(text, true, nullptr, &full_out, &full))
      << "shortcut took an invalid URL: " << text;
  full_out.Complete();
  CHECK(full_text == shortcut_text)
      << "shortcut differs: " << text << " -> " << full_text;
  // potentially_dangling_markup, has_opaque_path and any inner components are not part of this
  // comparison.
  CHECK(full.scheme == shortcut.scheme && full.username == shortcut.username &&
        full.password == shortcut.password && full.host == shortcut.host &&
        full.port == shortcut.port && full.path == shortcut.path &&
        full.query == shortcut.query && full.ref == shortcut.ref)
      << "shortcut components differ: " << text;
}

// Invalid inputs return without any check. Only a valid result is tested, by canonicalising its
// own spec again and requiring the same valid text.
void CanonicalizeTwice(std::string_view input) {
  const url::Url first(input);
  if (!first.IsValid()) return;
  const std::string& canonical = first.GetSpec();
  const url::Url second(canonical);
  CHECK(second.IsValid()) << "canonical URL became invalid: " << canonical;
  CHECK(second.GetSpec() == canonical)
      << "not idempotent: " << canonical << " -> " << second.GetSpec();
  // A valid outer URL that carries an inner URL must have a valid inner one.
  if (const url::Url* inner = first.inner_url()) {
    CHECK(inner->IsValid());
  }
  // The shortcut is tried on both the raw input and the canonical spec, since it may take a text
  // in one form and decline it in the other.
  CheckShortcut(input);
  CheckShortcut(canonical);
}

}  // namespace

// The seed corpus is 500 generated URLs from the fixed seed 7, so every run starts from the same
// inputs. The list after the callback holds URL fragments: separators, escapes, scheme prefixes,
// whitespace and non-ASCII byte sequences.
int main(int argc, char** argv) {
  std::vector<std::string> corpus = url::MakeUrlCorpusForTesting(500, 7);
  return base::test::MutationDriverMain(argc, argv, "url", std::move(corpus),
                                        &CanonicalizeTwice,
                                        {"://",
                                         "//",
                                         "\\\\",
                                         "%",
                                         "%2e",
                                         "%2E",
                                         "..",
                                         "./",
                                         "@",
                                         ":",
                                         "[",
                                         "]",
                                         "::",
                                         "?",
                                         "#",
                                         "xn--",
                                         "0x",
                                         "file:",
                                         "filesystem:",
                                         "http:",
                                         "https:",
                                         "C:",
                                         "c|",
                                         "localhost",
                                         "\t",
                                         "\n",
                                         "\xC3\xBC",
                                         "\xE2\x80\x8D",
                                         "\xEF\xBC\x8E",
                                         "\xE3\x80\x82",
                                         "<"});
}
