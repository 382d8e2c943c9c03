/*
 * Tests UnzipperImpl against fixture archives, with a real storage::DirectoryImpl over a temporary
 * folder standing in for the client's directory. Each test starts a global thread pool for the
 * object's runner and a single-thread executor for replies. Unzip and DecodeXz calls spin a
 * RunLoop until the reply quits it. DetectEncoding and GetExtractedInfo results are checked right
 * after the call, because those methods reply before returning. RecordingFilter and
 * CountingListener write into the test's locals, so what the service asked and reported can be
 * checked afterwards.
 */
#include "components/services/unzip/unzipper_impl.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/functional/bind.h"
#include "base/task/run_loop.h"
#include "base/task/single_thread_executor.h"
#include "base/task/thread_pool/thread_pool_impl.h"
#include "base/task/thread_pool/thread_pool_instance.h"
#include "components/services/storage/directory_impl.h"
#include "gtest/gtest.h"
#include "zip/test/zip_test_writer.h"

namespace unzip {
namespace {

using base::FilePath;

FilePath Fixture(const wchar_t* name) {
  return FilePath::FromUtf8(UNZIP_FIXTURES_DIR).AppendComponent(name);
}

// Opens read-only and requires the file to exist; if it is missing, the resulting invalid File is
// still passed on.
base::File OpenRead(const FilePath& path) {
  return base::File(path,
                    base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ);
}

class RecordingFilter : public UnzipFilter {
 public:
  // Records every path the service asks about and gives all of them the same answer, so a test
  // sees the questions, their order and their count.
  RecordingFilter(std::vector<std::wstring>* asked, bool accept)
      : asked_(asked), accept_(accept) {}
  bool ShouldUnzipFile(const FilePath& path) override {
    asked_->push_back(path.value());
    return accept_;
  }

 private:
  std::vector<std::wstring>* const asked_;
  const bool accept_;
};

class CountingListener : public UnzipListener {
 public:
  explicit CountingListener(uint64_t* total) : total_(total) {}
  // Adds up the per-report deltas into the test's counter.
  void OnProgress(uint64_t bytes) override { *total_ += bytes; }

 private:
  uint64_t* const total_;
};

class UnzipperImplTest : public testing::Test {
 protected:
  void SetUp() override {
    // A fresh pool with two workers is started before the UnzipperImpl, whose constructor asks the
    // pool for a runner.
    base::CreateGlobalThreadPool("UnzipperImplTest");
    base::GetGlobalThreadPool()->Start(base::ThreadPoolInitParams(2), nullptr);
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    out_ = temp_.GetPath().AppendComponent(L"out");
    ASSERT_TRUE(base::CreateDirectoryWithParents(out_));
    unzipper_ = std::make_unique<UnzipperImpl>();
  }
  void TearDown() override {
    // The unzipper goes first; the pool is then shut down and joined, so no job outlives the test.
    unzipper_.reset();
    base::GetGlobalThreadPool()->Shutdown();
    base::GetGlobalThreadPool()->JoinForTesting();
    base::SetGlobalThreadPool(nullptr);
  }

  bool Unzip(const wchar_t* fixture, const std::string& encoding,
             std::unique_ptr<UnzipFilter> filter = nullptr,
             std::unique_ptr<UnzipListener> listener = nullptr) {
    bool result = false;
    base::RunLoop loop;
    // The directory is a kRestricted DirectoryImpl on out_, and the password is always empty.
    unzipper_->Unzip(OpenRead(Fixture(fixture)),
                     std::make_unique<storage::DirectoryImpl>(
                         out_, storage::ClientKind::kRestricted),
                     UnzipOptions{encoding, ""}, std::move(filter),
                     std::move(listener),
                     base::BindOnce(
                         [](bool* result, base::OnceClosure quit, bool ok) {
                           *result = ok;
                           std::move(quit).Run();
                         },
                         &result, loop.MakeQuitClosure()));
    loop.Run();
    return result;
  }

  std::string Read(const wchar_t* relative) const {
    std::string text;
    if (!base::ReadFileToString(out_.Append(FilePath(relative)), &text))
      return "<missing>";
    return text;
  }

  // Declared first so it is destroyed last, after the unzipper and the temporary folder.
  base::SingleThreadExecutor executor_;
  base::ScopedTempDir temp_;
  FilePath out_;
  std::unique_ptr<UnzipperImpl> unzipper_;
};

TEST_F(UnzipperImplTest, ExtractsThroughTheDirectoryWithFilterAndProgress) {
  std::vector<std::wstring> asked;
  uint64_t progress = 0;
  EXPECT_TRUE(Unzip(L"plain.zip", "",
                    std::make_unique<RecordingFilter>(&asked, true),
                    std::make_unique<CountingListener>(&progress)));
  EXPECT_EQ(Read(L"a.txt"), "alpha\n");
  EXPECT_EQ(Read(L"sub\\b.txt"), "beta beta\n");
  // The 6 bytes of a.txt plus the 10 bytes of sub/b.txt.
  EXPECT_EQ(progress, 16u);
  // The filter sees archive paths with forward slashes, including the folder entry "sub/", while
  // on disk the file sits under a backslash path.
  EXPECT_EQ(asked,
            (std::vector<std::wstring>{L"a.txt", L"sub/", L"sub/b.txt"}));
}

TEST_F(UnzipperImplTest, AFilterThatRefusesEverythingExtractsNothing) {
  std::vector<std::wstring> asked;
  EXPECT_TRUE(Unzip(L"plain.zip", "",
                    std::make_unique<RecordingFilter>(&asked, false)));
  // All three entries, the folder included, are still asked about, and not even "sub" is created.
  EXPECT_EQ(asked.size(), 3u);
  EXPECT_TRUE(base::IsDirectoryEmpty(out_));
}

TEST_F(UnzipperImplTest, AnExistingFileStopsTheExtractionAndIsKept) {
  ASSERT_TRUE(base::CreateDirectoryWithParents(out_.AppendComponent(L"sub")));
  ASSERT_TRUE(base::WriteFile(out_.Append(FilePath(L"sub\\b.txt")), "mine"));
  // sub\b.txt already exists, so kCreateNew fails on it and the job returns false. a.txt came
  // earlier in the archive and stays, and the test expects the client's own file to keep its
  // contents.
  EXPECT_FALSE(Unzip(L"plain.zip", ""));
  EXPECT_EQ(Read(L"a.txt"), "alpha\n");  // extracted before the failure
  EXPECT_EQ(Read(L"sub\\b.txt"), "mine");
}

TEST_F(UnzipperImplTest, EntryNamesAreDecodedAsAskedOrAsGuessed) {
  const std::wstring report = L"\u65B0\u3057\u3044\u5831\u544A\u66F8.txt";
  const std::wstring letter =
      L"\u043F\u0438\u0441\u044C\u043C\u043E \u0434\u0438\u0440\u0435"
      L"\u043A\u0442\u043E\u0440\u0443.txt";
  const struct {
    const wchar_t* fixture;
    const char* encoding;
    bool ok;
    const std::wstring* name;  // expected among the extracted files
  } cases[] = {
      {L"sjis.zip", "auto", true, &report},
      {L"sjis.zip", "Shift_JIS", true, &report},
      {L"sjis.zip", "", true, nullptr},  // read as UTF-8: mangled
      // Only the lower-case word guesses; this is a code page nobody has.
      {L"sjis.zip", "Auto", false, nullptr},
      {L"cp866.zip", "auto", true, &letter},
      {L"plain.zip", "auto", true, nullptr},
  };
  for (const auto& c : cases) {
    // out_ is emptied before each case so that a name from an earlier case cannot be found.
    ASSERT_TRUE(base::DeletePathRecursively(out_));
    ASSERT_TRUE(base::CreateDirectoryWithParents(out_));
    EXPECT_EQ(Unzip(c.fixture, c.encoding), c.ok)
        << c.fixture << " " << c.encoding;
    // A null name looks for a path that no case produces, so found must then be false.
    const bool found = base::PathExists(
        out_.AppendComponent(c.name ? *c.name : std::wstring(L"no such name")));
    EXPECT_EQ(found, c.name != nullptr) << c.fixture << " " << c.encoding;
  }
}

TEST_F(UnzipperImplTest, DetectEncodingOfRealArchives) {
  const struct {
    FilePath file;
    int32_t code;
  } cases[] = {
      {Fixture(L"sjis.zip"), 11},
      {Fixture(L"cp866.zip"), 42},
      {Fixture(L"plain.zip"), 24},             // 7-bit names
      {Fixture(L"one.xz"), kUnknownEncoding},  // not an archive
  };
  for (const auto& c : cases) {
    int32_t code = -1;
    unzipper_->DetectEncoding(
        OpenRead(c.file),
        base::BindOnce([](int32_t* out, int32_t v) { *out = v; }, &code));
    // one.xz is no archive, so the sample is empty and kUnknownEncoding comes back without the
    // detector running.
    EXPECT_EQ(code, c.code) << c.file.value();
  }
  // Different codes can share "Shift_JIS"; codes the switch does not list, kUnknownEncoding among
  // them, give the empty name.
  EXPECT_EQ(EncodingNameForZipReader(11), "Shift_JIS");
  EXPECT_EQ(EncodingNameForZipReader(71), "Shift_JIS");
  EXPECT_EQ(EncodingNameForZipReader(21), "CP932");
  EXPECT_EQ(EncodingNameForZipReader(42), "IBM866");
  EXPECT_EQ(EncodingNameForZipReader(22), "");
  EXPECT_EQ(EncodingNameForZipReader(23), "");
}

TEST_F(UnzipperImplTest, TheNameSampleIsARunOfWholeNames) {
  const FilePath zip = temp_.GetPath().AppendComponent(L"names.zip");
  ASSERT_TRUE(zip::test::WriteTestZip(
      zip, {{"aaaa", "1"}, {"bbbbbbbb", "2"}, {"cc", "3"}}));
  base::File file = OpenRead(zip);
  // Names of 4, 8 and 2 bytes: a limit of 12 takes the first two exactly.
  EXPECT_EQ(SampleEntryNames(file.GetPlatformFile(), 12), "aaaabbbbbbbb");
  // "cc" would fit after "aaaa", but the walk ends at the first misfit.
  EXPECT_EQ(SampleEntryNames(file.GetPlatformFile(), 10), "aaaa");
}

TEST_F(UnzipperImplTest, ExtractedInfoSumsSizesAndSeesEncryption) {
  ExtractedInfo info;
  auto keep = [](ExtractedInfo* out, const ExtractedInfo& v) { *out = v; };
  unzipper_->GetExtractedInfo(OpenRead(Fixture(L"sizes.zip")),
                              base::BindOnce(keep, &info));
  EXPECT_TRUE(info.size_is_valid);
  // The entries of sizes.zip add up to 30, and at least one is encrypted without AES.
  EXPECT_EQ(info.size, 30);
  EXPECT_TRUE(info.is_encrypted);
  EXPECT_FALSE(info.uses_aes_encryption);

  // Preset to values that differ from the defaults, to show that a failed open replies with a
  // fresh ExtractedInfo.
  info = ExtractedInfo{true, 5, true, true};
  unzipper_->GetExtractedInfo(OpenRead(Fixture(L"one.xz")),
                              base::BindOnce(keep, &info));
  EXPECT_FALSE(info.size_is_valid);
  EXPECT_EQ(info.size, 0);
  EXPECT_FALSE(info.is_encrypted);
}

TEST_F(UnzipperImplTest, DecodeXzNeedsOneWholeStream) {
  std::string payload;
  ASSERT_TRUE(base::ReadFileToString(Fixture(L"payload.txt"), &payload));
  const struct {
    const wchar_t* fixture;
    bool ok;
  } cases[] = {
      {L"one.xz", true},
      {L"truncated.xz", false},
      {L"empty.xz", false},
      {L"plain.zip", false},
  };
  for (const auto& c : cases) {
    const FilePath output = temp_.GetPath().AppendComponent(L"decoded");
    // The output is opened with FLAG_CREATE_NEW, so the previous case's file has to go first.
    base::DeleteFileOrEmptyDir(output);
    // Starts opposite to the expected value, so a case passes only if the reply really set it.
    bool result = !c.ok;
    base::RunLoop loop;
    unzipper_->DecodeXz(OpenRead(Fixture(c.fixture)),
                        base::File(output, base::File::FLAG_CREATE_NEW |
                                               base::File::FLAG_WRITE),
                        base::BindOnce(
                            [](bool* result, base::OnceClosure quit, bool ok) {
                              *result = ok;
                              std::move(quit).Run();
                            },
                            &result, loop.MakeQuitClosure()));
    loop.Run();
    EXPECT_EQ(result, c.ok) << c.fixture;
    // Only a whole stream is compared with the payload; failed cases may leave partial output
    // behind.
    if (c.ok) {
      std::string decoded;
      ASSERT_TRUE(base::ReadFileToString(output, &decoded));
      EXPECT_EQ(decoded, payload);
    }
  }
}

}  // namespace
}  // namespace unzip
