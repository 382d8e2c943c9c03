// Extracting a 100 MiB zip of 1,000 files against its floor: inflating the
// same entries in memory with zlib and writing the same bytes with plain
// file writes.
//
// Each run fails (SkipWithError) when its work did not happen: the zip's
// extraction failed, or the files it wrote (read back outside the timed
// part) do not hold the bytes that were zipped.

#include <zlib.h>

#include <string>
#include <vector>

#include "base/check.h"
#include "base/files/file.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "benchmark/benchmark.h"
#include "zip/test/zip_test_writer.h"
#include "zip/zip.h"

namespace {

constexpr int kFiles = 1000;
constexpr size_t kFileSize = 100 << 10;
constexpr int kLevel = 6;

// Text-like content that deflates about 3:1, different in every file.
std::string FileContents(int index) {
  std::string data;
  data.reserve(kFileSize);
  uint64_t x = 0x9E3779B97F4A7C15ull * uint64_t(index + 1);
  while (data.size() < kFileSize) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    data += "word";
    data += char('a' + x % 26);
    data += char('a' + (x >> 8) % 26);
    data += std::to_string(x % 1000);
    data += (x >> 20) % 8 ? ' ' : '\n';
  }
  data.resize(kFileSize);
  return data;
}

std::string RawDeflate(const std::string& data) {
  z_stream stream = {};
  CHECK(deflateInit2(&stream, kLevel, Z_DEFLATED, -MAX_WBITS, 8,
                     Z_DEFAULT_STRATEGY) == Z_OK);
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = uInt(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = uInt(out.size());
  CHECK(deflate(&stream, Z_FINISH) == Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

struct Fixture {
  Fixture() {
    CHECK(temp.CreateUniqueTempDir());
    zip_path = temp.GetPath().AppendComponent(L"big.zip");
    std::vector<zip::test::TestZipEntry> entries;
    for (int i = 0; i < kFiles; ++i) {
      const std::string data = FileContents(i);
      const std::string name =
          "dir" + std::to_string(i / 100) + "/file" + std::to_string(i);
      entries.push_back({name, data, kLevel});
      names.push_back(name);
      compressed.push_back(RawDeflate(data));
      sources.push_back(data);
    }
    CHECK(zip::test::WriteTestZip(zip_path, entries));
  }

  base::ScopedTempDir temp;
  base::FilePath zip_path;
  std::vector<std::string> names;
  std::vector<std::string> compressed;
  // Each file's bytes, as zipped.
  std::vector<std::string> sources;
};

Fixture& Get() {
  // Destroyed at exit, so that the temporary folder goes too.
  static Fixture fixture;
  return fixture;
}

base::FilePath FreshDestination(Fixture& f) {
  const base::FilePath destination = f.temp.GetPath().AppendComponent(L"out");
  CHECK(base::DeletePathRecursively(destination));
  return destination;
}

// What the extraction into `destination` got wrong: empty when it holds
// every file of the zip with the bytes zipped, and nothing else.
std::string CompareWithSources(const Fixture& f,
                               const base::FilePath& destination) {
  std::string bytes;
  for (int i = 0; i < kFiles; ++i) {
    const base::FilePath path =
        destination.Append(base::FilePath::FromUtf8(f.names[i]));
    if (!base::ReadFileToString(path, &bytes)) return f.names[i] + " missing";
    if (bytes != f.sources[i]) {
      return f.names[i] + " holds " + std::to_string(bytes.size()) +
             " bytes that differ from the " +
             std::to_string(f.sources[i].size()) + " zipped";
    }
  }
  size_t files = 0;
  base::FileEnumerator all(destination, /*recursive=*/true,
                           base::FileEnumerator::TYPE_FILES);
  while (!all.Next().empty()) ++files;
  if (files != kFiles) {
    return std::to_string(files) + " files extracted, " +
           std::to_string(kFiles) + " zipped";
  }
  return std::string();
}

void BM_UnzipToDirectory(benchmark::State& state) {
  Fixture& f = Get();
  for (auto _ : state) {
    state.PauseTiming();
    const base::FilePath destination = FreshDestination(f);
    state.ResumeTiming();
    const bool unzipped = zip::UnzipToDirectory(f.zip_path, destination);
    state.PauseTiming();
    if (!unzipped) {
      state.SkipWithError("the extraction failed");
      break;
    }
    const std::string wrong = CompareWithSources(f, destination);
    if (!wrong.empty()) {
      state.SkipWithError(
          ("the extracted files differ from the zipped: " + wrong).c_str());
      break;
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kFiles * kFileSize);
}

void BM_Floor_InflateAndWrite(benchmark::State& state) {
  Fixture& f = Get();
  std::vector<uint8_t> out(kFileSize);
  for (auto _ : state) {
    state.PauseTiming();
    const base::FilePath destination = FreshDestination(f);
    state.ResumeTiming();
    for (int i = 0; i < kFiles; ++i) {
      z_stream stream = {};
      CHECK(inflateInit2(&stream, -MAX_WBITS) == Z_OK);
      stream.next_in =
          reinterpret_cast<Bytef*>(const_cast<char*>(f.compressed[i].data()));
      stream.avail_in = uInt(f.compressed[i].size());
      stream.next_out = out.data();
      stream.avail_out = uInt(out.size());
      CHECK(inflate(&stream, Z_FINISH) == Z_STREAM_END);
      inflateEnd(&stream);
      const base::FilePath path =
          destination.Append(base::FilePath::FromUtf8(f.names[i]));
      if (i % 100 == 0) CHECK(base::CreateDirectoryWithParents(path.DirName()));
      base::File file(path,
                      base::File::FLAG_CREATE_NEW | base::File::FLAG_WRITE);
      CHECK(file.WriteAtCurrentPosAndCheck(out));
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kFiles * kFileSize);
}

BENCHMARK(BM_UnzipToDirectory)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Floor_InflateAndWrite)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
