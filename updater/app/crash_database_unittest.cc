#include "updater/app/crash_database.h"

#include <windows.h>

#include <optional>
#include <thread>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/scoped_temp_dir.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

// A record being read by another process (readers share reading and
// writing, not deletion) is rewritten once the reader lets go: the
// handler's last write of a report, made while its client lists the
// reports, is not lost.
TEST(CrashReportDatabaseTest, RecordReadElsewhereIsRewrittenOnceFree) {
  base::ScopedTempDir temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  std::optional<CrashReportDatabase> database =
      CrashReportDatabase::Open(temp.GetPath());
  ASSERT_TRUE(database);
  CrashReport report = database->NewReport();
  ASSERT_TRUE(database->WriteReport(report));

  const base::FilePath record =
      temp.GetPath()
          .AppendComponent(L"reports")
          .AppendComponent(
              report.file_path.BaseName().RemoveFinalExtension().value() +
              L".json");
  HANDLE reader = ::CreateFileW(record.value().c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  std::thread release([reader] {
    ::Sleep(300);
    ::CloseHandle(reader);
  });

  report.upload_attempts = 1;
  report.pending = false;
  report.uploaded = true;
  report.server_id = "crash-1";
  const bool written = database->WriteReport(report);
  release.join();
  EXPECT_TRUE(written);

  std::optional<std::vector<CrashReport>> completed =
      database->GetCompletedReports();
  ASSERT_TRUE(completed);
  ASSERT_EQ(completed->size(), 1u);
  EXPECT_EQ((*completed)[0].upload_attempts, 1);
  EXPECT_EQ((*completed)[0].server_id, "crash-1");
  EXPECT_TRUE(database->GetPendingReports()->empty());
}

}  // namespace
}  // namespace updater
