// Canonicalising a corpus of varied URLs, against WinHTTP's
// WinHttpCrackUrl splitting the same corpus. WinHTTP only splits: it
// neither canonicalises paths and hosts nor knows schemes other than http
// and https, so its figure is a floor rather than a like-for-like rival.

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

const std::vector<std::string>& FullCorpus() {
  static const std::vector<std::string> corpus =
      url::MakeUrlCorpusForTesting(kCorpusSize, 29);
  return corpus;
}

// Argument 0: the whole corpus; 1: only its ASCII texts, which never reach
// IDNA, to show what international hosts cost; 2: only its ASCII http and
// https texts that are already canonical, the common case of a server's
// answer.
std::vector<std::string> Corpus(int64_t subset) {
  if (subset == 0) return FullCorpus();
  std::vector<std::string> picked;
  for (const std::string& text : FullCorpus()) {
    if (!base::StringIsAllAscii(text)) continue;
    if (subset == 2) {
      const url::Url u(text);
      if (!u.IsValid() || !u.IsHttpOrHttps() || u.GetSpec() != text) continue;
    }
    picked.push_back(text);
  }
  return picked;
}

void BM_UrlCanonicalize(benchmark::State& state) {
  const std::vector<std::string> corpus = Corpus(state.range(0));
  int64_t valid = 0;
  for (auto _ : state) {
    valid = 0;
    for (const std::string& text : corpus) {
      url::Url u(text);
      valid += u.IsValid();
      benchmark::DoNotOptimize(u);
    }
  }
  state.SetItemsProcessed(state.iterations() * corpus.size());
  state.counters["valid"] = static_cast<double>(valid);
  state.counters["ns_per_url"] = benchmark::Counter(
      static_cast<double>(state.iterations() * corpus.size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_UrlCanonicalize)->Arg(0)->Arg(1)->Arg(2)->Unit(
    benchmark::kMillisecond);

// The canonicalizer alone, into a reused stack buffer: what the Url object
// (its string and component copies) adds on top.
void BM_CanonicalizeUrlTextOnly(benchmark::State& state) {
  const std::vector<std::string> corpus = Corpus(state.range(0));
  for (auto _ : state) {
    for (const std::string& text : corpus) {
      url::StackUrlOutputBuffer<char, 1024> output;
      url::ParsedUrl parsed;
      benchmark::DoNotOptimize(
          url::CanonicalizeUrlText(text, true, nullptr, &output, &parsed));
    }
  }
  state.SetItemsProcessed(state.iterations() * corpus.size());
  state.counters["ns_per_url"] = benchmark::Counter(
      static_cast<double>(state.iterations() * corpus.size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CanonicalizeUrlTextOnly)->Arg(0)->Arg(1)->Arg(2)->Unit(
    benchmark::kMillisecond);

void BM_WinHttpCrackUrl(benchmark::State& state) {
  std::vector<std::wstring> wide;
  for (const std::string& text : Corpus(state.range(0))) {
    wide.push_back(base::Utf8ToWide(text));
  }
  int64_t cracked = 0;
  for (auto _ : state) {
    cracked = 0;
    for (const std::wstring& text : wide) {
      URL_COMPONENTS parts = {};
      parts.dwStructSize = sizeof(parts);
      // Lengths of -1 ask for pointers into the input, as Url keeps
      // offsets into its text.
      parts.dwSchemeLength = static_cast<DWORD>(-1);
      parts.dwHostNameLength = static_cast<DWORD>(-1);
      parts.dwUserNameLength = static_cast<DWORD>(-1);
      parts.dwPasswordLength = static_cast<DWORD>(-1);
      parts.dwUrlPathLength = static_cast<DWORD>(-1);
      parts.dwExtraInfoLength = static_cast<DWORD>(-1);
      cracked += WinHttpCrackUrl(text.c_str(), static_cast<DWORD>(text.size()),
                                 0, &parts) != FALSE;
      benchmark::DoNotOptimize(parts);
    }
  }
  state.SetItemsProcessed(state.iterations() * wide.size());
  state.counters["cracked"] = static_cast<double>(cracked);
  state.counters["ns_per_url"] = benchmark::Counter(
      static_cast<double>(state.iterations() * wide.size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WinHttpCrackUrl)->Arg(0)->Arg(1)->Arg(2)->Unit(
    benchmark::kMillisecond);

}  // namespace
