// Unpacking a 100 MiB updater.7z to disk, solid and not, beside decoding
// the same archive into memory alone; reports the time and the process's
// peak committed memory above what it had before the first run.
//
// Run on demand, one benchmark per process (the peak only grows):
//   cmake --build out --target installer_util_perftest_archives
//   installer_util_unpack_perftest.exe --benchmark_filter=BM_Unpack/0

#include <windows.h>

#include <psapi.h>

#include <memory>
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

size_t CommittedBytes(bool peak) {
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof(counters);
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters,
                              sizeof(counters))) {
    return 0;
  }
  return peak ? counters.PeakPagefileUsage : counters.PagefileUsage;
}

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
                   const SevenZipReader::EntryInfo& entry) override {
    failed |= result != SevenZipReader::Result::kSuccess;
    bytes += entry.file_size;
    return true;
  }

  bool failed = false;
  int64_t bytes = 0;

 private:
  const base::FilePath folder_;
  std::vector<uint8_t> buffer_;
};

bool HaveArchive(benchmark::State& state, bool solid) {
  if (base::PathExists(Archive(solid))) return true;
  state.SkipWithError("build installer_util_perftest_archives first");
  return false;
}

void Report(benchmark::State& state, size_t committed_before,
            int64_t bytes) {
  state.counters["peak_commit_MiB"] =
      static_cast<double>(CommittedBytes(true) - committed_before) /
      (1024 * 1024);
  state.SetBytesProcessed(bytes);
}

// Arg 0: not solid, 1: solid.
void BM_Unpack(benchmark::State& state) {
  const bool solid = state.range(0) != 0;
  if (!HaveArchive(state, solid)) return;
  const size_t before = CommittedBytes(false);
  int64_t bytes = 0;
  for (auto _ : state) {
    base::ScopedTempDir out;
    if (!out.CreateUniqueTempDir() ||
        LzmaUnpackArchive(Archive(solid), out.GetPath(), nullptr) !=
            UnpackStatus::kSuccess) {
      state.SkipWithError("unpacking failed");
      return;
    }
    base::File archive(Archive(solid),
                       base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ);
    bytes += archive.GetLength();
  }
  Report(state, before, bytes);
}
BENCHMARK(BM_Unpack)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_DecodeIntoMemory(benchmark::State& state) {
  const bool solid = state.range(0) != 0;
  if (!HaveArchive(state, solid)) return;
  const size_t before = CommittedBytes(false);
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
    bytes += delegate.bytes;
  }
  Report(state, before, bytes);
}
BENCHMARK(BM_DecodeIntoMemory)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
}  // namespace installer
