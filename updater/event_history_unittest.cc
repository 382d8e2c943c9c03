#include "updater/event_history.h"

#include <windows.h>

#include <string>

#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/json/json_reader.h"
#include "base/string_split.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

class EventHistoryTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(temp_.CreateUniqueTempDir()); }
  void TearDown() override {
    // Closes the history, so that the folder can go.
    OpenHistoryLogFile(temp_.GetPath().AppendComponent(L"gone\\x.jsonl"), 0);
  }

  std::vector<base::ValueDict> ReadRecords(const base::FilePath& path) {
    std::string text;
    EXPECT_TRUE(base::ReadFileToString(path, &text));
    std::vector<base::ValueDict> records;
    for (const std::string& line : base::SplitStringByChars(
             text, "\n", base::WhitespaceMode::Keep,
             base::SplitResultMode::WantNonEmpty)) {
      std::optional<base::ValueDict> record = base::ReadJsonDict(line);
      EXPECT_TRUE(record.has_value()) << line;
      if (record) records.push_back(std::move(*record));
    }
    EXPECT_TRUE(text.empty() || text.back() == '\n');
    return records;
  }

  base::ScopedTempDir temp_;
};

TEST_F(EventHistoryTest, ProcessRecordsShareTheirIdAndCarryTheCommonFields) {
  const base::FilePath path = temp_.GetPath().AppendComponent(L"h.jsonl");
  OpenHistoryLogFile(path, 1024 * 1024);
  const std::string id = NextHistoryEventId();
  UpdaterProcessStartEvent start;
  start.set_event_id(id);
  start.SetCommandLine("u.exe --test")
      .SetScope(UpdaterScope::kSystem)
      .SetParentPid(7)
      .SetTimestamp(base::Time::FromDeltaSinceWindowsEpoch(
          base::TimeDelta::FromMicroseconds(5)));
  start.Write();
  UpdaterProcessEndEvent end;
  end.set_event_id(id);
  end.SetExitCode(75009);
  end.AddError({1, 2, 3});
  end.Write();

  const std::vector<base::ValueDict> records = ReadRecords(path);
  ASSERT_EQ(records.size(), 2u);
  for (const base::ValueDict& record : records) {
    EXPECT_EQ(*record.FindString("eventId"), id);
    EXPECT_EQ(*record.FindString("eventType"), "UPDATER_PROCESS");
    EXPECT_EQ(*record.FindString("processToken"), GetProcessToken());
    EXPECT_EQ(record.FindInt("pid"), static_cast<int>(::GetCurrentProcessId()));
    EXPECT_NE(record.FindString("deviceUptime"), nullptr);
  }
  EXPECT_EQ(*records[0].FindString("bound"), "START");
  EXPECT_EQ(*records[0].FindString("scope"), "SYSTEM");
  EXPECT_EQ(*records[0].FindString("timestamp"), "5");
  EXPECT_EQ(records[0].FindInt("parentPid"), 7);
  EXPECT_FALSE(records[0].Contains("errors"));
  EXPECT_FALSE(records[0].Contains("updaterVersion"));
  EXPECT_EQ(*records[1].FindString("bound"), "END");
  EXPECT_EQ(records[1].FindInt("exitCode"), 75009);
  EXPECT_TRUE(records[1].Contains("errors"));
  EXPECT_EQ(GetProcessToken().size(), 24u);
}

TEST_F(EventHistoryTest, RotatesOnlyAFileAboveTheLimit) {
  const base::FilePath path = temp_.GetPath().AppendComponent(L"h.jsonl");
  const base::FilePath old = temp_.GetPath().AppendComponent(L"h.jsonl.old");
  ASSERT_TRUE(base::WriteFile(path, std::string(10, 'x')));
  OpenHistoryLogFile(path, 10);
  EXPECT_FALSE(base::PathExists(old));
  ASSERT_TRUE(base::WriteFile(old, "earlier"));
  OpenHistoryLogFile(path, 9);
  std::string text;
  ASSERT_TRUE(base::ReadFileToString(old, &text));
  EXPECT_EQ(text, std::string(10, 'x'));
  ASSERT_TRUE(base::ReadFileToString(path, &text));
  EXPECT_TRUE(text.empty());
}

}  // namespace
}  // namespace updater
