// Unpacking a 100 MiB updater.7z to disk, solid and not, beside decoding
// the same archive into memory alone; reports the time and the process's
// peak committed memory above what it had before the run. Wine keeps no
// peak of committed memory (its "peak" follows the current value), so a
// thread samples the current value every millisecond.
//
// Run on demand:
//   cmake --build out --target installer_util_perftest_archives
//   installer_util_unpack_perftest.exe --benchmark_filter=BM_Unpack/0

#include <windows.h>

#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "benchmark/benchmark.h"
#include "installer/util/lzma_util.h"
#include "installer/util/seven_zip_reader.h"

namespace installer {
namespace {

size_t CommittedBytes() {
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof(counters);
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters,
                              sizeof(counters))) {
    return 0;
  }
  return counters.PagefileUsage;
}

// The highest committed memory seen while it lives, above what the process
// had when it was made.
class PeakCommitSampler {
 public:
  PeakCommitSampler() : before_(CommittedBytes()), peak_(before_) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        peak_ = std::max(peak_.load(), CommittedBytes());
        ::Sleep(1);
      }
    });
  }
  ~PeakCommitSampler() { Stop(); }
  double StopAndGetMiB() {
    Stop();
    return static_cast<double>(peak_.load() - before_) / (1024 * 1024);
  }

 private:
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  const size_t before_;
  std::atomic<size_t> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

base::FilePath Archive(bool solid) {
  return base::FilePath(L"" INSTALLER_UTIL_PERF_DIR)
      .AppendComponent(solid ? L"solid.7z" : L"non_solid.7z");
}

// Decodes every entry into one reused buffer; a solid folder still goes
// through the reader's folder cache.
class MemoryDelegate : public SevenZipReader::Delegate {
 public:
  explicit MemoryDelegate(const base::FilePath& folder) : folder_(folder) {}
  void OnOpenError(SevenZipReader::Result) override { failed = true; }
  base::File OnTempFileRequest() override {
    return base::File(folder_.AppendComponent(L"cache.tmp"),
                      base::File::FLAG_CREATE_ALWAYS | base::File::FLAG_READ |
                          base::File::FLAG_WRITE |
                          base::File::FLAG_DELETE_ON_CLOSE |
                          base::File::FLAG_SHARE_DELETE);
  }
  bool OnEntry(const SevenZipReader::EntryInfo& entry,
               std::span<uint8_t>& output) override {
    buffer_.resize(entry.file_size);
    output = buffer_;
    return true;
  }
  bool OnDirectory(const SevenZipReader::EntryInfo&) override { return true; }
  bool OnEntryDone(SevenZipReader::Result result,
                   const SevenZipReader::EntryInfo&) override {
    failed |= result != SevenZipReader::Result::kSuccess;
    return true;
  }

  bool failed = false;

 private:
  const base::FilePath folder_;
  std::vector<uint8_t> buffer_;
};

// Both kinds report the archive's bytes per second.
int64_t ArchiveLength(bool solid) {
  return base::File(Archive(solid),
                    base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ)
      .GetLength();
}

bool HaveArchive(benchmark::State& state, bool solid) {
  if (base::PathExists(Archive(solid))) return true;
  state.SkipWithError("build installer_util_perftest_archives first");
  return false;
}

void Report(benchmark::State& state, PeakCommitSampler& sampler,
            int64_t bytes) {
  state.counters["peak_commit_MiB"] = sampler.StopAndGetMiB();
  state.SetBytesProcessed(bytes);
}

// Arg 0: not solid, 1: solid.
void BM_Unpack(benchmark::State& state) {
  const bool solid = state.range(0) != 0;
  if (!HaveArchive(state, solid)) return;
  PeakCommitSampler sampler;
  int64_t bytes = 0;
  for (auto _ : state) {
    base::ScopedTempDir out;
    if (!out.CreateUniqueTempDir() ||
        LzmaUnpackArchive(Archive(solid), out.GetPath(), nullptr) !=
            UnpackStatus::kSuccess) {
      state.SkipWithError("unpacking failed");
      return;
    }
    bytes += ArchiveLength(solid);
  }
  Report(state, sampler, bytes);
}
BENCHMARK(BM_Unpack)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_DecodeIntoMemory(benchmark::State& state) {
  const bool solid = state.range(0) != 0;
  if (!HaveArchive(state, solid)) return;
  PeakCommitSampler sampler;
  int64_t bytes = 0;
  for (auto _ : state) {
    base::ScopedTempDir temp;
    if (!temp.CreateUniqueTempDir()) return state.SkipWithError("no temp");
    MemoryDelegate delegate(temp.GetPath());
    std::unique_ptr<SevenZipReader> reader = SevenZipReader::Create(
        base::File(Archive(solid),
                   base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ),
        &delegate);
    if (!reader) return state.SkipWithError("cannot open");
    reader->Extract();
    reader.reset();
    if (delegate.failed) return state.SkipWithError("decoding failed");
    bytes += ArchiveLength(solid);
  }
  Report(state, sampler, bytes);
}
BENCHMARK(BM_DecodeIntoMemory)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
}  // namespace installer
