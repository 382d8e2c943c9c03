/*
 * Tests the pure helpers of the crash client (filter check, handler arguments, consent order),
 * LogCrashReports against a real database in a temporary folder, uploads against an address
 * nothing listens on, and the handler's key parsing and argument checks. The logging test captures
 * verbose lines through a message handler and a global pointer, and it sets both back afterwards.
 */
#include "updater/app/crash_client.h"

#include <optional>
#include <string>
#include <vector>

#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/logging.h"
#include "gtest/gtest.h"
#include "updater/app/crash_database.h"
#include "updater/app/crash_handler.h"

// Declared here only to compare its address with the filter under test.
extern "C" LONG WINAPI _gnu_exception_handler(EXCEPTION_POINTERS* exception);

namespace updater {
namespace {

// Any function other than the run time's filter will do; its body never runs.
LONG WINAPI SomeoneElsesFilter(EXCEPTION_POINTERS*) {
  return EXCEPTION_CONTINUE_SEARCH;
}

// The C run time's filter, present in every process, is no reason for an
// ERROR line; any other filter is.
TEST(CrashClientTest, OnlyAFilterOtherThanTheRunTimesIsForeign) {
  EXPECT_FALSE(IsForeignExceptionFilter(nullptr));
  EXPECT_FALSE(IsForeignExceptionFilter(&_gnu_exception_handler));
  EXPECT_TRUE(IsForeignExceptionFilter(&SomeoneElsesFilter));
}

// One case per branch of CrashHandlerArguments, compared in exact order.
TEST(CrashClientTest, HandlerArguments) {
  struct Case {
    UpdaterScope scope;
    const wchar_t* current;
    std::vector<std::string> expected;
  } cases[] = {
      {UpdaterScope::kUser, L"updater.exe --wake", {"--crash-handler"}},
      {UpdaterScope::kSystem,
       L"updater.exe --wake --system",
       {"--crash-handler", "--system"}},
      {UpdaterScope::kUser,
       L"updater.exe --monitor-self",
       {"--crash-handler", "--monitor-self"}},
      {UpdaterScope::kSystem,
       L"updater.exe --monitor-self --system",
       {"--crash-handler", "--system", "--monitor-self",
        "--monitor-self-argument=--system"}},
  };
  // The current command line is printed on failure to show which case broke.
  for (const Case& c : cases) {
    EXPECT_EQ(CrashHandlerArguments(c.scope,
                                    base::CommandLine::FromString(c.current)),
              c.expected)
        << c.current;
  }
}

// The last case shows the third source decides when the environment value is not "1".
TEST(CrashClientTest, UploadConsent) {
  struct Case {
    std::optional<bool> tag;
    std::optional<std::string> environment;
    bool any_app;
    bool expected;
  } cases[] = {
      {std::nullopt, std::nullopt, false, false},
      {true, std::nullopt, false, true},
      {false, "1", false, true},
      // Only "1" counts; "true" is no consent.
      {std::nullopt, "true", false, false},
      {std::nullopt, "01", false, false},
      {std::nullopt, "true", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        IsCrashUploadConsented(c.tag, c.environment, [&] { return c.any_app; }),
        c.expected)
        << c.environment.value_or("(none)");
  }
}

// Non-null only while LogsNewestCompletedThenPending captures its lines.
std::vector<std::string>* g_lines = nullptr;
bool CaptureLine(logging::LogSeverity, const char*, int, size_t,
                 const std::string& line) {
  // Keeps the text after the first "] ", that is the message with its trailing newline, which is
  // why the expected strings end in "\n".
  if (g_lines) g_lines->push_back(line.substr(line.find("] ") + 2));
  return true;
}

class CrashDatabaseTest : public testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own "Crashkit" folder in a fresh temporary directory.
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    std::optional<CrashReportDatabase> database =
        CrashReportDatabase::Open(temp_.GetPath().AppendComponent(L"Crashkit"));
    ASSERT_TRUE(database);
    database_.emplace(std::move(*database));
  }

  // `age_seconds` backdates the report, and only uploaded reports get a server id, e.g. age 60
  // uploaded gives "id-60".
  CrashReport AddReport(bool pending, int64_t age_seconds, bool uploaded) {
    CrashReport report = database_->NewReport();
    report.creation_time =
        base::TimeNow() - base::TimeDelta::FromSeconds(age_seconds);
    report.pending = pending;
    report.uploaded = uploaded;
    report.server_id = uploaded ? "id-" + std::to_string(age_seconds) : "";
    report.annotations = {{"ver", "1.2.3"}, {"switch-1", "--wake"}};
    // The dump file is written before the record, as the handler would leave it.
    EXPECT_TRUE(base::WriteFile(report.file_path, std::string("MDMP")));
    EXPECT_TRUE(database_->WriteReport(report));
    return report;
  }

  base::ScopedTempDir temp_;
  std::optional<CrashReportDatabase> database_;
};

TEST_F(CrashDatabaseTest, LogsNewestCompletedThenPending) {
  // Ages 60 to 420 s, with the odd ages (60, 180, 300, 420) uploaded; the five newest are 60, 120,
  // 180, 240 and 300, which appear as lines[1] to lines[5].
  for (int age = 1; age <= 7; ++age) AddReport(false, age * 60, age % 2 == 1);
  const CrashReport pending = AddReport(true, 30, false);
  // A damaged record is skipped.
  ASSERT_TRUE(base::WriteFile(database_->folder()
                                  .AppendComponent(L"reports")
                                  .AppendComponent(L"broken.json"),
                              std::string("{")));

  std::vector<std::string> lines;
  g_lines = &lines;
  logging::InstallLogMessageHandler(&CaptureLine);
  // Verbose level 1 is enabled only around the call, so just LogCrashReports's VLOG(1) lines are
  // captured.
  logging::InstallVerboseSwitches("1", "");
  LogCrashReports(*database_);
  logging::InstallVerboseSwitches("", "");
  logging::InstallLogMessageHandler(nullptr);
  g_lines = nullptr;

  // 8 lines: one header, five completed reports, one header and the single pending report.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "Found 7 completed crash reports\n");
  EXPECT_EQ(
      lines[1].rfind("Crash since last run: ID \"id-60\", created at ", 0), 0u)
      << lines[1];
  // 0 attempts because AddReport never sets upload_attempts.
  EXPECT_NE(lines[1].find("0 upload attempts, file path \""),
            std::string::npos);
  EXPECT_NE(lines[1].find("\"; uploaded: yes"), std::string::npos);
  EXPECT_NE(lines[2].find("ID \"\""), std::string::npos);
  EXPECT_NE(lines[2].find("uploaded: no"), std::string::npos);
  EXPECT_NE(lines[5].find("ID \"id-300\""), std::string::npos);
  EXPECT_EQ(lines[6], "Found 1 pending crash reports\n");
  EXPECT_EQ(lines[7].rfind("Crash since last run: (pending), created at ", 0),
            0u);
  EXPECT_NE(lines[7].find("unique ID \"" + pending.local_id + "\"\n"),
            std::string::npos);
}

TEST_F(CrashDatabaseTest, UploadsOnlyWithConsentAndKeepsFailedOnes) {
  // Nothing listens on port 1 of this machine: every upload fails.
  const std::wstring url = L"http://127.0.0.1:1/crash";
  // A fresh database has no settings file, so uploads read as disabled.
  EXPECT_FALSE(database_->GetUploadsEnabled());
  // With uploads disabled, the report is completed with no attempt: attempts stay 0 and its
  // annotations are kept.
  UploadOrCompleteReport(*database_, AddReport(true, 0, false), url, {});
  std::vector<CrashReport> completed = *database_->GetCompletedReports();
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_FALSE(completed[0].uploaded);
  EXPECT_EQ(completed[0].upload_attempts, 0);
  EXPECT_EQ(completed[0].annotations.at("switch-1"), "--wake");

  ASSERT_TRUE(database_->SetUploadsEnabled(true));
  EXPECT_TRUE(database_->GetUploadsEnabled());
  CrashReport report = AddReport(true, 0, false);
  // With kMaxUploadAttempts at 3, the loop makes attempts 1 and 2, each leaving the report pending
  // with its count raised; the third call below completes it.
  for (int attempt = 1; attempt < CrashReportDatabase::kMaxUploadAttempts;
       ++attempt) {
    UploadOrCompleteReport(*database_, report, url, {});
    std::vector<CrashReport> pending = *database_->GetPendingReports();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].upload_attempts, attempt);
    // Re-read, so the next call carries the updated attempt count.
    report = pending[0];
  }
  UploadOrCompleteReport(*database_, report, url, {});
  EXPECT_TRUE(database_->GetPendingReports()->empty());
  // 2: the report from the disabled case plus this one.
  EXPECT_EQ(database_->GetCompletedReports()->size(), 2u);
}

TEST(CrashHandlerTest, ParsesCrashKeysAndRejectsAnIncompleteCommandLine) {
  // Lines without "=" or with an empty name are dropped, and only the first "=" splits.
  EXPECT_EQ(ParseCrashKeys("a=1\nno-equals\n=x\nb=c=d\n"),
            (std::map<std::string, std::string>{{"a", "1"}, {"b", "c=d"}}));
  // Exit code 1 both without a handshake and with three handshake numbers, where the client sends
  // four.
  EXPECT_EQ(RunCrashHandlerEntry({"updater.exe", "--database=C:\\x"}), 1);
  EXPECT_EQ(RunCrashHandlerEntry(
                {"updater.exe", "--database=C:\\x", "--handshake=1,2,3"}),
            1);
}

}  // namespace
}  // namespace updater
