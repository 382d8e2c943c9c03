// UTF-8 <-> UTF-16 conversion speed against ICU and the Windows code-page
// functions, on pure ASCII and on mixed-script text of 1 KiB and 1 MiB.
// Every contender produces a fresh output string per iteration.

#include <windows.h>

#include <unicode/ustring.h>

#include <string>

#include "base/utf_string_conversions.h"
#include "benchmark/benchmark.h"

namespace {

// The enumerator values travel in the benchmark's first argument, `state.range(0)`, and are cast
// back with `TextKind(...)`, so they must stay 0 and 1 to match `Sizes`.
enum TextKind { kAscii = 0, kMixed = 1 };

// Mixed-script text as found in localized strings and file names: Latin with
// accents, Cyrillic, Greek, Chinese, Japanese, an emoji, digits and spaces.
std::string MakeText(TextKind kind, size_t size) {
  // A fixed piece is repeated to fill the buffer; the ASCII piece keeps every converter on its
  // pure-ASCII path, while the mixed piece holds multi-byte sequences.
  const std::string piece =
      kind == kAscii
          ? std::string("The quick brown fox jumps over the lazy dog 0123. ")
          : std::string(
                "Caf\xC3\xA9 \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 "
                "\xCE\x9A\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE"
                "\xB1 \xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C "
                "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF "
                "\xF0\x9F\x98\x80 update 42. ");
  // Only whole pieces are appended while they fit, so for 1024 bytes and a piece of p bytes the
  // text holds floor(1024 / p) copies and the rest is ASCII padding.
  std::string text;
  while (text.size() + piece.size() <= size) text += piece;
  // Pad with ASCII to the exact size so no sequence is cut.
  text.append(size - text.size(), 'x');
  return text;
}

// Throughput is reported as iterations times the input size in bytes, so the three contenders for
// one direction are measured against the same input size.
void SetLabel(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(bytes));
  state.SetLabel(state.range(0) == kAscii ? "ascii" : "mixed");
}

void BM_Utf8ToWide_Ours(benchmark::State& state) {
  const std::string text = MakeText(TextKind(state.range(0)), state.range(1));
  for (auto _ : state) {
    std::wstring out = base::Utf8ToWide(text);
    benchmark::DoNotOptimize(out.data());
  }
  SetLabel(state, text.size());
}

void BM_Utf8ToWide_Icu(benchmark::State& state) {
  const std::string text = MakeText(TextKind(state.range(0)), state.range(1));
  for (auto _ : state) {
    // The output is allocated inside the loop at one UTF-16 unit per input byte, which is enough
    // because no UTF-8 sequence yields more units than it has bytes; allocation is thus timed just
    // as it is for `Utf8ToWide`.
    std::wstring out(text.size(), L'\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    // A substitution character of 0xFFFD makes ICU replace ill-formed input the way the `base`
    // conversions do; the returned status is not read.
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()),
                         static_cast<int32_t>(out.size()), &length, text.data(),
                         static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                         &status);
    // `length` is the number of units written, so the spare tail of the buffer is trimmed off.
    out.resize(static_cast<size_t>(length));
    benchmark::DoNotOptimize(out.data());
  }
  SetLabel(state, text.size());
}

void BM_Utf8ToWide_Windows(benchmark::State& state) {
  const std::string text = MakeText(TextKind(state.range(0)), state.range(1));
  for (auto _ : state) {
    std::wstring out(text.size(), L'\0');
    // With flags 0 and an explicit length, no terminator is read or written; the result is the
    // count of units written, or 0 on failure, which then empties `out`.
    const int length = MultiByteToWideChar(
        CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
        static_cast<int>(out.size()));
    out.resize(static_cast<size_t>(length));
    benchmark::DoNotOptimize(out.data());
  }
  SetLabel(state, text.size());
}

void BM_WideToUtf8_Ours(benchmark::State& state) {
  // The input is converted once, outside the loop, so only the timed direction is measured.
  const std::wstring wide =
      base::Utf8ToWide(MakeText(TextKind(state.range(0)), state.range(1)));
  for (auto _ : state) {
    std::string out = base::WideToUtf8(wide);
    benchmark::DoNotOptimize(out.data());
  }
  // Each UTF-16 unit counts as two bytes, so a 1 KiB ASCII text counts as 2048 input bytes here.
  SetLabel(state, wide.size() * 2);
}

void BM_WideToUtf8_Icu(benchmark::State& state) {
  const std::wstring wide =
      base::Utf8ToWide(MakeText(TextKind(state.range(0)), state.range(1)));
  for (auto _ : state) {
    // Three bytes per unit bound the output: a single unit needs at most three bytes, and a
    // surrogate pair needs four bytes for its two units.
    std::string out(wide.size() * 3, '\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length,
                       reinterpret_cast<const UChar*>(wide.data()),
                       static_cast<int32_t>(wide.size()), 0xFFFD, nullptr,
                       &status);
    out.resize(static_cast<size_t>(length));
    benchmark::DoNotOptimize(out.data());
  }
  SetLabel(state, wide.size() * 2);
}

void BM_WideToUtf8_Windows(benchmark::State& state) {
  const std::wstring wide =
      base::Utf8ToWide(MakeText(TextKind(state.range(0)), state.range(1)));
  for (auto _ : state) {
    std::string out(wide.size() * 3, '\0');
    const int length = WideCharToMultiByte(
        CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(),
        static_cast<int>(out.size()), nullptr, nullptr);
    out.resize(static_cast<size_t>(length));
    benchmark::DoNotOptimize(out.data());
  }
  SetLabel(state, wide.size() * 2);
}

// Each benchmark gets four runs: each text kind at 1 KiB and at 1 MiB, passed as (kind, size) to
// `range(0)` and `range(1)`.
void Sizes(benchmark::internal::Benchmark* b) {
  for (int kind : {kAscii, kMixed}) {
    for (int size : {1 << 10, 1 << 20}) b->Args({kind, size});
  }
}

// Six benchmarks with four argument pairs each give 24 runs.
BENCHMARK(BM_Utf8ToWide_Ours)->Apply(Sizes);
BENCHMARK(BM_Utf8ToWide_Icu)->Apply(Sizes);
BENCHMARK(BM_Utf8ToWide_Windows)->Apply(Sizes);
BENCHMARK(BM_WideToUtf8_Ours)->Apply(Sizes);
BENCHMARK(BM_WideToUtf8_Icu)->Apply(Sizes);
BENCHMARK(BM_WideToUtf8_Windows)->Apply(Sizes);

}  // namespace
