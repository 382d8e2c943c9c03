// Applying a patch between two 50 MiB images, against the floor of copying
// and CRC-32-ing the new image. With ZUCC_PERF_DUMP_DIR set, the images and
// the patch are also written there, for comparing other tools by hand.

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <algorithm>
#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "benchmark/benchmark.h"
#include "components/zucc/crc32.h"
#include "components/zucc/patch_reader.h"
#include "components/zucc/test/patch_writer.h"
#include "components/zucc/zucc_apply.h"
#include "components/zucc/zucc_integration.h"

namespace zucc {
namespace {

using test::Bytes;

// The images are built from 1 MiB chunks, so the new image has 50 chunk slots.
constexpr size_t kImageSize = 50 << 20;
constexpr size_t kChunk = 1 << 20;

// These are the three buffers every benchmark reads; TestPair builds them once and nothing changes
// them afterwards.
struct Pair {
  Bytes old_image;
  Bytes new_image;
  Bytes patch;
};

// Old: pseudo-random bytes. New: the old image's 1 MiB chunks with every
// pair swapped, 4 KiB of fresh bytes before each chunk and one byte in
// every 4 KiB changed, cut to 50 MiB.
const Pair& TestPair() {
  // Built on the first call and never deleted, so the images and patch are generated once however
  // many benchmarks run.
  static const Pair* pair = [] {
    auto* p = new Pair;
    uint64_t state = 0x9E3779B97F4A7C15ull;
    // A xorshift step from a fixed seed makes the images identical on every run, so timings
    // compare across runs.
    auto next = [&state] {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      return state;
    };
    p->old_image.resize(kImageSize);
    // Each step stores eight bytes, and 50 MiB is a multiple of 8, so the last store ends exactly
    // at the image end.
    for (size_t i = 0; i < kImageSize; i += 8) {
      const uint64_t v = next();
      std::memcpy(p->old_image.data() + i, &v, 8);
    }
    std::vector<Equivalence> equivalences;
    const size_t chunks = kImageSize / kChunk;
    // Each pass appends 4096 fresh bytes and then one chunk, and the size check ends the loop at
    // 50 MiB. After 49 passes the image holds 49 × (1 MiB + 4096) bytes, so the 50th pass copies
    // only 1 MiB − 204800 bytes and the total is exactly 50 MiB.
    for (size_t k = 0; k < chunks && p->new_image.size() < kImageSize; ++k) {
      for (size_t i = 0; i < 4096; ++i) {
        p->new_image.push_back(static_cast<uint8_t>(next()));
      }
      // Neighbouring chunks swap: slot 0 copies old chunk 1, slot 1 copies old chunk 0, and so on.
      // The fallback to chunk k only matters for an odd chunk count, not for 50.
      const size_t src = (k ^ 1) < chunks ? (k ^ 1) * kChunk : k * kChunk;
      const size_t length = std::min(kChunk, kImageSize - p->new_image.size());
      // This is recorded before the insert, so the current size is where the copied chunk will
      // start in the new image.
      equivalences.push_back({static_cast<ImageOffset>(src),
                              static_cast<ImageOffset>(p->new_image.size()),
                              static_cast<ImageOffset>(length)});
      p->new_image.insert(p->new_image.end(), p->old_image.begin() + src,
                          p->old_image.begin() + src + length);
    }
    // The changed offsets are 100, 4196, 8292 and so on. The first falls in fresh bytes and later
    // ones mostly inside copied chunks, so the equivalences span bytes that no longer match
    // exactly.
    for (size_t i = 100; i < p->new_image.size(); i += 4096) {
      p->new_image[i] += 1;
    }
    // The patch is made from the known equivalences rather than found by a search, so its content
    // is fixed by the construction above.
    p->patch = test::WritePatch(test::MakeRawPatch(
        {p->old_image.data(), p->old_image.size()},
        {p->new_image.data(), p->new_image.size()}, equivalences));
    // The files are written only when the variable is set, as three fixed names under that
    // directory.
    if (const char* dir = std::getenv("ZUCC_PERF_DUMP_DIR")) {
      const base::FilePath out = base::FilePath::FromUtf8(dir);
      base::WriteFile(out.AppendUtf8("old.bin"),
                      {p->old_image.data(), p->old_image.size()});
      base::WriteFile(out.AppendUtf8("new.bin"),
                      {p->new_image.data(), p->new_image.size()});
      base::WriteFile(out.AppendUtf8("patch.zucc"),
                      {p->patch.data(), p->patch.size()});
    }
    return p;
  }();
  return *pair;
}

// Each iteration copies and checksums the whole new image; the output buffer is allocated once,
// outside the timed loop.
void BM_CopyAndCrc32(benchmark::State& state) {
  const Pair& pair = TestPair();
  Bytes out(pair.new_image.size());
  for (auto _ : state) {
    std::memcpy(out.data(), pair.new_image.data(), out.size());
    // DoNotOptimize keeps the otherwise unused checksum from being skipped.
    benchmark::DoNotOptimize(CalculateCrc32({out.data(), out.size()}));
  }
  // Bytes per iteration equal the new image size, so all four benchmarks report throughput over
  // the same 50 MiB.
  state.SetBytesProcessed(state.iterations() * out.size());
}
BENCHMARK(BM_CopyAndCrc32)->Unit(benchmark::kMillisecond);

// Times the checksum alone, which splits the floor into its copy part and its CRC part.
void BM_Crc32(benchmark::State& state) {
  const Pair& pair = TestPair();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        CalculateCrc32({pair.new_image.data(), pair.new_image.size()}));
  }
  state.SetBytesProcessed(state.iterations() * pair.new_image.size());
}
BENCHMARK(BM_Crc32)->Unit(benchmark::kMillisecond);

// The reader is created inside the loop, so parsing the patch is part of every timed iteration,
// while the output buffer is reused.
void BM_ApplyInMemory(benchmark::State& state) {
  const Pair& pair = TestPair();
  Bytes out(pair.new_image.size());
  for (auto _ : state) {
    std::optional<ZuccPatchReader> reader =
        ZuccPatchReader::Create({pair.patch.data(), pair.patch.size()});
    if (!reader ||
        ApplyImagePatch({pair.old_image.data(), pair.old_image.size()}, *reader,
                        {out.data(), out.size()}) != ZuccStatus::kSuccess) {
      // One failure ends the benchmark with an error instead of timing a partial apply.
      state.SkipWithError("apply failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * out.size());
}
BENCHMARK(BM_ApplyInMemory)->Unit(benchmark::kMillisecond);

// The old image and the patch are written to disk once, outside the timing. Every iteration
// reopens both and recreates the output, so opening and writing files are timed too, and the
// directory goes away when `dir` leaves scope.
void BM_ApplyFiles(benchmark::State& state) {
  const Pair& pair = TestPair();
  base::ScopedTempDir dir;
  if (!dir.CreateUniqueTempDir()) return state.SkipWithError("temp dir");
  const base::FilePath old_path = dir.GetPath().AppendUtf8("old");
  const base::FilePath patch_path = dir.GetPath().AppendUtf8("patch");
  const base::FilePath new_path = dir.GetPath().AppendUtf8("new");
  base::WriteFile(old_path, {pair.old_image.data(), pair.old_image.size()});
  base::WriteFile(patch_path, {pair.patch.data(), pair.patch.size()});
  const uint32_t read = base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ;
  for (auto _ : state) {
    // FLAG_CREATE_ALWAYS replaces the previous iteration's output with a new file.
    base::File new_file(new_path, base::File::FLAG_CREATE_ALWAYS |
                                      base::File::FLAG_READ |
                                      base::File::FLAG_WRITE |
                                      base::File::FLAG_CAN_DELETE_ON_CLOSE |
                                      base::File::FLAG_SHARE_DELETE);
    if (ApplyZuccFiles(base::File(old_path, read), base::File(patch_path, read),
                       std::move(new_file), false) != ZuccStatus::kSuccess) {
      return state.SkipWithError("apply failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * pair.new_image.size());
}
BENCHMARK(BM_ApplyFiles)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zucc
