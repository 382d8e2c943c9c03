// Canonicalising a corpus of varied URLs, and WinHTTP's WinHttpCrackUrl
// splitting the same texts. WinHTTP only splits: it neither canonicalises
// paths and hosts nor knows schemes other than http and https, and it gives
// up early on most of the corpus, so the two are compared only where both
// finish their work on every text: the http and https texts that WinHTTP
// splits, and among them the canonical ASCII ones.
//
// Every benchmark fails (SkipWithError) when its work did not happen: a
// URL whose validity differs from what the corpus was picked for, a
// canonical text that does not come out of the canonicalizer unchanged, a
// subset with no text, or a text that WinHttpCrackUrl did not split.

#include <windows.h>
#include <winhttp.h>

#include <string>
#include <vector>

#include "base/utf_string_conversions.h"
#include "benchmark/benchmark.h"
#include "url/url.h"
#include "url/url_canon.h"
#include "url/url_corpus_for_testing.h"

namespace {

constexpr size_t kCorpusSize = 10'000;

// Argument of every benchmark.
enum Subset : int64_t {
  // The whole corpus: what Url costs over every kind of text. No rival:
  // WinHttpCrackUrl fails early on most of it.
  kWhole = 0,
  // Its ASCII texts, which never reach IDNA: what international hosts cost.
  kAscii = 1,
  // Its ASCII http and https texts that are already canonical, the common
  // case of a server's answer.
  kCanonicalHttp = 2,
  // Its http and https texts that WinHttpCrackUrl splits: the like-for-like
  // comparison over varied texts.
  kCrackable = 3,
};

struct Corpus {
  std::vector<std::string> texts;
  // The same texts in UTF-16, as WinHTTP reads them.
  std::vector<std::wstring> wide;
  // How many of the texts give a valid Url.
  int64_t valid = 0;
  // Per text, 1 when it is already canonical (the Url made from it gives
  // back the same text): the canonicalizer must return it unchanged.
  std::vector<char> canonical;
};

const std::vector<std::string>& FullCorpus() {
  static const std::vector<std::string> corpus =
      url::MakeUrlCorpusForTesting(kCorpusSize, 29);
  return corpus;
}

bool Crack(const std::wstring& text, URL_COMPONENTS* parts) {
  *parts = {};
  parts->dwStructSize = sizeof(*parts);
  // Lengths of -1 ask for pointers into the input, as Url keeps offsets
  // into its text.
  parts->dwSchemeLength = static_cast<DWORD>(-1);
  parts->dwHostNameLength = static_cast<DWORD>(-1);
  parts->dwUserNameLength = static_cast<DWORD>(-1);
  parts->dwPasswordLength = static_cast<DWORD>(-1);
  parts->dwUrlPathLength = static_cast<DWORD>(-1);
  parts->dwExtraInfoLength = static_cast<DWORD>(-1);
  return WinHttpCrackUrl(text.c_str(), static_cast<DWORD>(text.size()), 0,
                         parts) != FALSE;
}

bool Picked(Subset subset, const std::string& text, const url::Url& u,
            const std::wstring& wide) {
  switch (subset) {
    case kWhole:
      return true;
    case kAscii:
      return base::StringIsAllAscii(text);
    case kCanonicalHttp:
      return base::StringIsAllAscii(text) && u.IsValid() && u.IsHttpOrHttps() &&
             u.GetSpec() == text;
    case kCrackable: {
      URL_COMPONENTS parts;
      return Crack(wide, &parts) && (parts.nScheme == INTERNET_SCHEME_HTTP ||
                                     parts.nScheme == INTERNET_SCHEME_HTTPS);
    }
  }
  return false;
}

const Corpus& CorpusOf(int64_t subset) {
  static Corpus corpora[4];
  Corpus& corpus = corpora[subset];
  if (corpus.texts.empty()) {
    for (const std::string& text : FullCorpus()) {
      const url::Url u(text);
      std::wstring wide = base::Utf8ToWide(text);
      if (!Picked(static_cast<Subset>(subset), text, u, wide)) continue;
      corpus.texts.push_back(text);
      corpus.wide.push_back(std::move(wide));
      corpus.valid += u.IsValid();
      corpus.canonical.push_back(u.IsValid() && u.GetSpec() == text);
    }
  }
  return corpus;
}

// The subset the benchmark's argument names; null, with the run failed, when
// it holds no text: a figure for no work at all.
const Corpus* CorpusFor(benchmark::State& state) {
  const Corpus& corpus = CorpusOf(state.range(0));
  if (corpus.texts.empty()) {
    state.SkipWithError("the subset holds no text");
    return nullptr;
  }
  return &corpus;
}

// Fails the run with the first canonical text whose canonical form, as
// `canonicalize` gives it, differs from the text.
template <typename Canonicalize>
void FailOnChangedCanonicalText(benchmark::State& state, const Corpus& corpus,
                                Canonicalize canonicalize) {
  for (size_t i = 0; i < corpus.texts.size(); ++i) {
    if (!corpus.canonical[i]) continue;
    const std::string out = canonicalize(corpus.texts[i]);
    if (out == corpus.texts[i]) continue;
    state.SkipWithError(
        ("a canonical text came out changed: " + corpus.texts[i] + " as " + out)
            .c_str());
    return;
  }
  state.SkipWithError("a canonical text came out changed");
}

std::string SpecOf(const std::string& text) { return url::Url(text).GetSpec(); }

std::string CanonicalTextOf(const std::string& text) {
  url::StackUrlOutputBuffer<char, 1024> output;
  url::ParsedUrl parsed;
  url::CanonicalizeUrlText(text, true, nullptr, &output, &parsed);
  return std::string(output.view());
}

void CountPerUrl(benchmark::State& state, size_t urls) {
  state.SetItemsProcessed(state.iterations() * urls);
  state.counters["urls"] = static_cast<double>(urls);
  state.counters["ns_per_url"] = benchmark::Counter(
      static_cast<double>(state.iterations() * urls),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The Url of each text, made and destroyed: the canonicalizer, the
// canonical string and the object.
void BM_UrlCanonicalize(benchmark::State& state) {
  const Corpus* subset = CorpusFor(state);
  if (!subset) return;
  const Corpus& corpus = *subset;
  // Every http and https text that WinHTTP splits is a valid URL here too;
  // one that is not would be compared against less work.
  if (state.range(0) == kCrackable &&
      corpus.valid != static_cast<int64_t>(corpus.texts.size())) {
    state.SkipWithError("a text that WinHTTP splits is no valid Url");
    return;
  }
  const size_t count = corpus.texts.size();
  for (auto _ : state) {
    int64_t valid = 0;
    size_t changed = 0;
    for (size_t i = 0; i < count; ++i) {
      url::Url u(corpus.texts[i]);
      valid += u.IsValid();
      changed += corpus.canonical[i] && u.GetSpec() != corpus.texts[i];
      benchmark::DoNotOptimize(u);
    }
    if (valid != corpus.valid) {
      state.SkipWithError("validity changed between runs");
      break;
    }
    if (changed) {
      FailOnChangedCanonicalText(state, corpus, SpecOf);
      break;
    }
  }
  CountPerUrl(state, corpus.texts.size());
  state.counters["valid"] = static_cast<double>(corpus.valid);
}
BENCHMARK(BM_UrlCanonicalize)
    ->Arg(kWhole)
    ->Arg(kAscii)
    ->Arg(kCanonicalHttp)
    ->Arg(kCrackable)
    ->Unit(benchmark::kMillisecond);

// The canonicalizer alone, into a stack buffer: what the Url object (its
// string and component copies) adds on top.
void BM_CanonicalizeUrlTextOnly(benchmark::State& state) {
  const Corpus* subset = CorpusFor(state);
  if (!subset) return;
  const Corpus& corpus = *subset;
  const size_t count = corpus.texts.size();
  for (auto _ : state) {
    int64_t valid = 0;
    size_t changed = 0;
    for (size_t i = 0; i < count; ++i) {
      const std::string& text = corpus.texts[i];
      url::StackUrlOutputBuffer<char, 1024> output;
      url::ParsedUrl parsed;
      valid += url::CanonicalizeUrlText(text, true, nullptr, &output, &parsed);
      changed += corpus.canonical[i] && output.view() != text;
      benchmark::DoNotOptimize(output.data());
    }
    if (valid != corpus.valid) {
      state.SkipWithError("the canonicalizer disagrees with Url");
      break;
    }
    if (changed) {
      FailOnChangedCanonicalText(state, corpus, CanonicalTextOf);
      break;
    }
  }
  CountPerUrl(state, corpus.texts.size());
}
BENCHMARK(BM_CanonicalizeUrlTextOnly)
    ->Arg(kWhole)
    ->Arg(kAscii)
    ->Arg(kCanonicalHttp)
    ->Arg(kCrackable)
    ->Unit(benchmark::kMillisecond);

// One string of each text's size made and dropped, as Url's canonical
// string is: the allocator's share of a Url (a root without thread caches
// takes its lock for the allocation and again for the free).
void BM_CanonicalStringOnly(benchmark::State& state) {
  const Corpus* subset = CorpusFor(state);
  if (!subset) return;
  const Corpus& corpus = *subset;
  for (auto _ : state) {
    for (const std::string& text : corpus.texts) {
      std::string canonical;
      canonical.resize(text.size() + 8);
      benchmark::DoNotOptimize(canonical.data());
    }
  }
  CountPerUrl(state, corpus.texts.size());
}
BENCHMARK(BM_CanonicalStringOnly)
    ->Arg(kCanonicalHttp)
    ->Arg(kCrackable)
    ->Unit(benchmark::kMillisecond);

void BM_WinHttpCrackUrl(benchmark::State& state) {
  const Corpus* subset = CorpusFor(state);
  if (!subset) return;
  const Corpus& corpus = *subset;
  for (auto _ : state) {
    size_t cracked = 0;
    for (const std::wstring& text : corpus.wide) {
      URL_COMPONENTS parts;
      cracked += Crack(text, &parts);
      benchmark::DoNotOptimize(parts);
    }
    if (cracked != corpus.wide.size()) {
      state.SkipWithError("WinHttpCrackUrl refused a text");
      break;
    }
  }
  CountPerUrl(state, corpus.wide.size());
}
BENCHMARK(BM_WinHttpCrackUrl)
    ->Arg(kCanonicalHttp)
    ->Arg(kCrackable)
    ->Unit(benchmark::kMillisecond);

}  // namespace
