/*
 * Tests the sector-size choice, the drive query and the writer end to end: create, fill
 * `write_buffer`, `Advance`, `Commit`, then read the file back. The expectations assume Wine,
 * whose local volume gives no sector size, so every writer here uses 4096. Histogram samples come
 * from the process-wide `StatisticsRecorder` and build up across tests, so the checks use lower
 * bounds, before-and-after differences or the once-per-process rule.
 */
#include "installer/util/unbuffered_file_writer.h"

#include <windows.h>

#include <cstring>
#include <string>

#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/metrics/histogram_base.h"
#include "base/metrics/metrics_hashes.h"
#include "base/metrics/sample_set.h"
#include "base/metrics/statistics_recorder.h"
#include "base/time/time.h"
#include "gtest/gtest.h"
#include "installer/util/test_archives.h"

namespace installer {
namespace {

// Samples of `value` in the histogram "Setup.Install.UnbufferedFileWriter."
// + `name`.
int32_t SamplesOf(const std::string& name, int32_t value) {
  // Null until something in this process has recorded into that histogram, which counts as zero
  // samples below.
  const base::HistogramBase* histogram =
      base::StatisticsRecorder::LookUpHistogram(base::HistogramNameHash(
          "Setup.Install.UnbufferedFileWriter." + name));
  return histogram ? histogram->CopyAllSamples()->CountOf(value) : 0;
}

// A reported 0 counts as not a power of two rather than as a missing answer, and 8192 is a power
// of two but above the 4 KiB cap.
TEST(ChooseSectorSizeTest, DeviceAnswers) {
  const struct {
    std::optional<DriveInfo> info;
    uint32_t sector_size;
    SectorSizeResult result;
  } kCases[] = {
      {std::nullopt, 4096, SectorSizeResult::kNoDriveInfo},
      {DriveInfo{}, 4096, SectorSizeResult::kNoSectorSize},
      {DriveInfo{512}, 512, SectorSizeResult::kDeviceSize},
      {DriveInfo{4096}, 4096, SectorSizeResult::kDeviceSize},
      {DriveInfo{8192}, 4096, SectorSizeResult::kLargerThan4K},
      {DriveInfo{3000}, 4096, SectorSizeResult::kNotPowerOfTwo},
      {DriveInfo{0}, 4096, SectorSizeResult::kNotPowerOfTwo},
  };
  for (const auto& c : kCases) {
    const SectorSizeChoice choice = ChooseSectorSize(c.info);
    EXPECT_EQ(choice.sector_size, c.sector_size);
    EXPECT_EQ(choice.result, c.result);
  }
}

// Wine opens the volume but answers the alignment query with
// ERROR_NOT_SUPPORTED; a share has no drive letter to open.
TEST(GetFileDriveInfoTest, WineVolumeAndShare) {
  // The local path's first component "C:" opens, but Wine's volume gives no sector size. The share
  // has no drive letter, so there is no `DriveInfo` at all.
  const std::optional<DriveInfo> local =
      GetFileDriveInfo(base::FilePath(L"C:\\windows\\win.ini"));
  ASSERT_TRUE(local);
  EXPECT_FALSE(local->bytes_per_physical_sector);
  EXPECT_FALSE(GetFileDriveInfo(base::FilePath(L"\\\\server\\share\\a")));
}

class UnbufferedFileWriterTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(temp_.CreateUniqueTempDir()); }
  base::FilePath Path(const wchar_t* name) const {
    return temp_.GetPath().AppendComponent(name);
  }

  base::ScopedTempDir temp_;
};

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + 1);
  return bytes;
}

// The buffer is the size rounded up to whole 4096-byte sectors, with at least one sector: 0 and 1
// give 4096, and 4097 and 8192 give 8192. Reading back exactly `size` bytes shows `Commit` cut the
// zero padding.
TEST_F(UnbufferedFileWriterTest, WritesWholeSectorsAndCutsThePadding) {
  const struct {
    size_t size;
    size_t buffer_size;
  } kCases[] = {{0, 4096}, {1, 4096}, {4097, 8192}, {8192, 8192}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.size);
    const base::FilePath path =
        Path((L"file" + std::to_wstring(c.size)).c_str());
    UnbufferedFileWriter::CreateResult created =
        UnbufferedFileWriter::Create(path, static_cast<int64_t>(c.size));
    ASSERT_TRUE(created.writer) << created.error;
    UnbufferedFileWriter& writer = *created.writer;
    EXPECT_EQ(writer.sector_size(), 4096u);
    EXPECT_EQ(writer.buffer_size(), c.buffer_size);
    const std::string bytes = Pattern(c.size);
    // For size 0 this copies nothing, and `Commit` still has to produce an empty file.
    std::memcpy(writer.write_buffer().data(), bytes.data(), bytes.size());
    writer.Advance(bytes.size());
    ASSERT_EQ(writer.Commit(std::nullopt), static_cast<DWORD>(ERROR_SUCCESS));
    std::string read;
    ASSERT_TRUE(base::ReadFileToString(path, &read));
    EXPECT_EQ(read, bytes);
  }
}

TEST_F(UnbufferedFileWriterTest, CommitSetsTheLastModifiedTime) {
  const base::FilePath path = Path(L"timed");
  UnbufferedFileWriter::CreateResult created =
      UnbufferedFileWriter::Create(path, 3);
  ASSERT_TRUE(created.writer);
  // The three bytes are whatever the buffer held; only the time is checked.
  created.writer->Advance(3);
  const base::Time time = base::TimeFromFileTime(132000000000000000ull);
  ASSERT_EQ(created.writer->Commit(time), static_cast<DWORD>(ERROR_SUCCESS));
  base::FileInfo info;
  ASSERT_TRUE(base::GetFileInfo(path, &info));
  // Exact equality needs `Commit` to set the time after its last write and cut, since either of
  // those would stamp the current time.
  EXPECT_EQ(info.last_modified, time);
}

TEST_F(UnbufferedFileWriterTest, DroppedBeforeCommitLeavesNoFile) {
  const base::FilePath path = Path(L"dropped");
  {
    UnbufferedFileWriter::CreateResult created =
        UnbufferedFileWriter::Create(path, 10000);
    ASSERT_TRUE(created.writer);
    // Half the expected size is marked as data and there is no `Commit`. Delete-on-close must
    // remove the file when the writer is destroyed at the closing brace.
    created.writer->Advance(5000);
  }
  EXPECT_FALSE(base::PathExists(path));
}

TEST_F(UnbufferedFileWriterTest, MovedWriterOwnsTheFile) {
  const base::FilePath path = Path(L"moved");
  UnbufferedFileWriter::CreateResult created =
      UnbufferedFileWriter::Create(path, 5);
  ASSERT_TRUE(created.writer);
  std::memcpy(created.writer->write_buffer().data(), "abcde", 5);
  UnbufferedFileWriter moved = std::move(*created.writer);
  // The bytes were copied before the move, so reading them back shows that the buffer moved along
  // with the file handle.
  created.writer.reset();  // The moved-from writer must not end the file.
  moved.Advance(5);
  ASSERT_EQ(moved.Commit(std::nullopt), static_cast<DWORD>(ERROR_SUCCESS));
  std::string read;
  ASSERT_TRUE(base::ReadFileToString(path, &read));
  EXPECT_EQ(read, "abcde");
}

TEST_F(UnbufferedFileWriterTest, ExistingPathIsRefused) {
  const base::FilePath path = Path(L"exists");
  ASSERT_TRUE(base::WriteFile(path, std::string_view("x")));
  UnbufferedFileWriter::CreateResult created =
      UnbufferedFileWriter::Create(path, 1);
  // The existing file must fail `Create` rather than be overwritten, and the error must be logged
  // to the histogram.
  EXPECT_FALSE(created.writer);
  EXPECT_EQ(created.error, static_cast<DWORD>(ERROR_FILE_EXISTS));
  EXPECT_GE(SamplesOf("Create.Error", ERROR_FILE_EXISTS), 1);
}

// However many writers the process makes, the sector size is reported once:
// here Wine's answer without a sector size.
TEST_F(UnbufferedFileWriterTest, SectorSizeIsReportedOnce) {
  // Each writer is dropped uncommitted at the end of its iteration, so no file is left and only
  // the sector-size report matters here.
  for (const wchar_t* name : {L"one", L"two"}) {
    UnbufferedFileWriter::CreateResult created =
        UnbufferedFileWriter::Create(Path(name), 1);
    ASSERT_TRUE(created.writer);
  }
  // Exactly 1 holds even if earlier tests in this process already made writers, because the result
  // is recorded once per process.
  EXPECT_EQ(SamplesOf("DeterminePhysicalSectorSizeResult",
                      static_cast<int32_t>(SectorSizeResult::kNoSectorSize)),
            1);
}

// Wine answers a full disk with a short write and no error.
TEST(UnbufferedFileWriterDiskTest, FullDiskIsReportedAndLeavesNoFile) {
  std::string reason;
  const std::optional<std::wstring> drive = test::FullDiskDrive(&reason);
  if (!drive) GTEST_SKIP() << reason;
  const base::FilePath path(*drive + L"\\writer-full.bin");
  // Other tests of the process may fill the disk too.
  const int32_t disk_full_before = SamplesOf("Write.Error", ERROR_DISK_FULL);
  UnbufferedFileWriter::CreateResult created =
      UnbufferedFileWriter::Create(path, 2 * 1024 * 1024);
  ASSERT_TRUE(created.writer) << created.error;
  // The whole 2 MiB is marked as data without being filled; only the short write on the full drive
  // matters.
  created.writer->Advance(2 * 1024 * 1024);
  EXPECT_EQ(created.writer->Commit(std::nullopt),
            static_cast<DWORD>(ERROR_DISK_FULL));
  EXPECT_EQ(SamplesOf("Write.Error", ERROR_DISK_FULL) - disk_full_before, 1);
  // A failed `Commit` leaves delete-on-close set, so dropping the writer removes the partial file.
  created.writer.reset();
  EXPECT_FALSE(base::PathExists(path));
}

}  // namespace
}  // namespace installer
