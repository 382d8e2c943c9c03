/*
 * Runs the reader over fixture archives with a delegate that records what it is told, then
 * compares those records with the source files and the expected results. Each test builds its
 * delegate before its reader, so the reader is destroyed first and the delegate outlives it as
 * Create requires. Entry outcomes are keyed by stored name, directories are listed apart, and only
 * successful entries keep their bytes. One test installs the static decode hook to raise paging
 * errors and clears it at the end.
 */
#include "installer/util/seven_zip_reader.h"

#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "base/files/file.h"
#include "base/files/scoped_temp_dir.h"
#include "gtest/gtest.h"
#include "installer/util/test_archives.h"

namespace installer {
namespace {

using Result = SevenZipReader::Result;
using test::ArchivePath;
using test::SourceBytes;

// Keeps every entry's bytes and result; its folder cache lives in a
// temporary folder.
class RecordingDelegate : public SevenZipReader::Delegate {
 public:
  // A temporary folder that cannot be made fails the test; the folder and the cache file in it go
  // away with the delegate.
  RecordingDelegate() { EXPECT_TRUE(temp_.CreateUniqueTempDir()); }

  // Stays empty when the archive opens, which lets OpenErrors compare it with the expected result.
  void OnOpenError(Result result) override { open_error = result; }
  // Counted so the method test can check that only solid archives ask for a folder cache;
  // delete-on-close removes the file once the reader closes it.
  base::File OnTempFileRequest() override {
    ++temp_file_requests;
    return base::File(temp_.GetPath().AppendComponent(L"cache.tmp"),
                      base::File::FLAG_CREATE_ALWAYS | base::File::FLAG_READ |
                          base::File::FLAG_WRITE |
                          base::File::FLAG_DELETE_ON_CLOSE |
                          base::File::FLAG_SHARE_DELETE);
  }
  bool OnEntry(const SevenZipReader::EntryInfo& entry,
               std::span<uint8_t>& output) override {
    // One buffer serves every entry, prefilled with 0xCC so any byte the decoder leaves unwritten
    // differs from the source bytes compared later.
    buffer_.assign(entry.file_size, 0xCC);
    output = buffer_;
    return true;
  }
  bool OnDirectory(const SevenZipReader::EntryInfo& entry) override {
    directories.push_back(entry.file_path.value());
    return true;
  }
  bool OnEntryDone(Result result,
                   const SevenZipReader::EntryInfo& entry) override {
    // A later entry with the same stored name overwrites the earlier result; bytes are copied out
    // before the next OnEntry refills the shared buffer.
    results[entry.file_path.value()] = result;
    if (result == Result::kSuccess)
      files[entry.file_path.value()].assign(buffer_.begin(), buffer_.end());
    // Only files reach here, so the method test's count of 4 means every file carried a time.
    if (entry.last_modified_time) ++timed_entries;
    return true;
  }

  std::optional<Result> open_error;
  int temp_file_requests = 0;
  int timed_entries = 0;
  std::vector<std::wstring> directories;
  std::map<std::wstring, Result> results;
  std::map<std::wstring, std::string> files;

 private:
  base::ScopedTempDir temp_;
  std::vector<uint8_t> buffer_;
};

std::unique_ptr<SevenZipReader> OpenPath(const base::FilePath& path,
                                         RecordingDelegate* delegate) {
  // A file that cannot be opened fails the test but is still handed to Create.
  base::File file(path, base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ);
  EXPECT_TRUE(file.IsValid()) << path.AsUtf8();
  return SevenZipReader::Create(std::move(file), delegate);
}

std::unique_ptr<SevenZipReader> Open(const std::wstring& name,
                                     RecordingDelegate* delegate) {
  return OpenPath(ArchivePath(name), delegate);
}

struct ArchiveCase {
  const wchar_t* name;
  bool solid;
};

class SevenZipReaderMethodTest : public testing::TestWithParam<ArchiveCase> {};

// Every method Debian's 7z writes, solid or not: the same entries, byte for
// byte, and a folder cache only where folders hold several files.
TEST_P(SevenZipReaderMethodTest, ExtractsEveryEntry) {
  RecordingDelegate delegate;
  std::unique_ptr<SevenZipReader> reader = Open(GetParam().name, &delegate);
  ASSERT_TRUE(reader);
  reader->Extract();

  EXPECT_EQ(delegate.directories.size(), 2u);  // emptydir and sub.
  ASSERT_EQ(delegate.files.size(), 4u);
  for (const wchar_t* name :
       {L"text.txt", L"random.bin", L"empty.txt", L"sub/nested.txt"}) {
    std::wstring stored = name;
    ASSERT_TRUE(delegate.files.count(stored))
        << base::FilePath(stored).AsUtf8();
    EXPECT_EQ(delegate.files[stored], SourceBytes(name));
  }
  EXPECT_EQ(delegate.timed_entries, 4);
  // Non-solid archives decode each entry straight into the delegate's buffer and ask for no
  // temporary file; solid ones ask once for the whole run.
  EXPECT_EQ(delegate.temp_file_requests, GetParam().solid ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Methods, SevenZipReaderMethodTest,
                         testing::Values(ArchiveCase{L"lzma.7z", false},
                                         ArchiveCase{L"lzma_solid.7z", true},
                                         ArchiveCase{L"lzma2.7z", false},
                                         ArchiveCase{L"lzma2_solid.7z", true},
                                         ArchiveCase{L"bcj.7z", true},
                                         ArchiveCase{L"bcj2.7z", true},
                                         // 7z never makes stored files solid.
                                         ArchiveCase{L"copy.7z", false}));

TEST(SevenZipReaderTest, OpenErrors) {
  const struct {
    base::FilePath path;
    Result result;
  } kCases[] = {
      {ArchivePath(L"truncated.7z"), Result::kMalformedArchive},
      {ArchivePath(L"encrypted_header.7z"), Result::kEncryptedHeaders},
      {test::FixturePath(L"src\\text.txt"), Result::kMalformedArchive},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path.AsUtf8());
    RecordingDelegate delegate;
    EXPECT_FALSE(OpenPath(c.path, &delegate));
    EXPECT_EQ(delegate.open_error, c.result);
  }
}

TEST(SevenZipReaderTest, EntryErrors) {
  const struct {
    const wchar_t* name;
    const wchar_t* entry;
    Result result;
  } kCases[] = {
      // Its header is plain: it opens, and each entry fails alone.
      {L"encrypted_contents.7z", L"text.txt", Result::kUnsupported},
      {L"crc.7z", L"text.txt", Result::kCrcError},
      {L"crc.7z", L"random.bin", Result::kSuccess},
      {L"no_name.7z", L"", Result::kNoFilename},
      // Not even a names property.
      {L"nameless.7z", L"", Result::kNoFilename},
  };
  // Each case gets a fresh delegate and reader, so results from one archive never mix with
  // another's.
  for (const auto& c : kCases) {
    SCOPED_TRACE(base::FilePath(c.name).AsUtf8());
    RecordingDelegate delegate;
    std::unique_ptr<SevenZipReader> reader = Open(c.name, &delegate);
    ASSERT_TRUE(reader);
    reader->Extract();
    // Nameless entries are recorded under the empty path, which is how both kNoFilename cases are
    // found.
    ASSERT_TRUE(delegate.results.count(c.entry));
    EXPECT_EQ(delegate.results[c.entry], c.result);
  }
}

TEST(SevenZipReaderTest, EmptyArchiveExtractsNothing) {
  RecordingDelegate delegate;
  std::unique_ptr<SevenZipReader> reader = Open(L"empty.7z", &delegate);
  ASSERT_TRUE(reader);
  reader->Extract();
  EXPECT_TRUE(delegate.results.empty());
  EXPECT_TRUE(delegate.directories.empty());
}

// Stops after the first entry it sees.
class StoppingDelegate : public RecordingDelegate {
 public:
  bool OnEntryDone(Result result,
                   const SevenZipReader::EntryInfo& entry) override {
    // The base records first, so the result is counted before extraction stops.
    RecordingDelegate::OnEntryDone(result, entry);
    return false;
  }
};

TEST(SevenZipReaderTest, FalseFromTheDelegateStopsExtraction) {
  StoppingDelegate delegate;
  std::unique_ptr<SevenZipReader> reader = Open(L"lzma.7z", &delegate);
  ASSERT_TRUE(reader);
  reader->Extract();
  // A single result shows Extract made no further OnEntryDone call after the false return.
  EXPECT_EQ(delegate.results.size(), 1u);
}

// Global because the hook is a plain function pointer and cannot capture the case being run.
NTSTATUS g_paging_status = 0;

// Under Wine a mapped file that cannot be paged raises an access violation
// instead of an in-page error, so the error is raised here as Windows would.
void RaisePagingError(std::span<uint8_t> output) {
  // An empty entry has no byte to fault on, so nothing is raised and it keeps its normal result.
  if (output.empty()) return;
  // The three parameters follow the in-page error layout Windows documents: an access flag, the
  // faulting address (here the middle of the output), and the status the reader turns into a
  // Result.
  const ULONG_PTR arguments[3] = {
      1, reinterpret_cast<ULONG_PTR>(output.data() + output.size() / 2),
      static_cast<ULONG_PTR>(static_cast<uint32_t>(g_paging_status))};
  ::RaiseException(EXCEPTION_IN_PAGE_ERROR, 0, 3, arguments);
}

TEST(SevenZipReaderTest, PagingErrorsInTheEntryBecomeResults) {
  const struct {
    uint32_t status;
    Result result;
  } kCases[] = {
      {0xC000007F, Result::kDiskFull},
      {0xC0000185, Result::kIoError},
      {0xC000009C, Result::kIoError},
      {0xC0000001, Result::kUnknownError},
  };
  // The hook is static, so it applies to every reader created until it is cleared below.
  SevenZipReader::SetDecodeHookForTesting(&RaisePagingError);
  for (const auto& c : kCases) {
    g_paging_status = static_cast<NTSTATUS>(c.status);
    // One archive decodes an entry on its own and the other decodes from a solid folder, so both
    // paths meet the error.
    for (const wchar_t* archive : {L"lzma.7z", L"lzma2_solid.7z"}) {
      RecordingDelegate delegate;
      std::unique_ptr<SevenZipReader> reader = Open(archive, &delegate);
      ASSERT_TRUE(reader);
      reader->Extract();
      // Only entries with data reach the decoder.
      EXPECT_EQ(delegate.results[L"text.txt"], c.result)
          << std::hex << c.status;
      EXPECT_EQ(delegate.results[L"empty.txt"], Result::kSuccess);
    }
  }
  SevenZipReader::SetDecodeHookForTesting(nullptr);
}

}  // namespace
}  // namespace installer
