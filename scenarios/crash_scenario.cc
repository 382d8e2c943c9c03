// The updater crashes on purpose ("--crash-me"): its crash handler writes
// the report and sends it to the server's upload endpoint only when an app
// on the machine recorded the user's consent to usage statistics.

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "base/time/time.h"
#include "base/values.h"
#include "base/win/registry.h"
#include "gtest/gtest.h"
#include "scenarios/scenario_checks.h"
#include "scenarios/scenario_fixture.h"
#include "updater/app/crash_database.h"
#include "updater/app/test_program/update_apps_run.h"
#include "updater/e2e_test_requests.h"
#include "updater/util/registry_util.h"
#include "updater/util/updater_paths.h"

namespace updater::scenario {
namespace {

// The program crashes in the scope of the person who starts it.
constexpr UpdaterScope kUserScope = UpdaterScope::kUser;
constexpr base::TimeDelta kWait = base::TimeDelta::FromSeconds(120);

class CrashScenario : public ScenarioTest {
 protected:
  // The crash uploads the server received.
  std::vector<base::ValueDict> Uploads() {
    std::vector<base::ValueDict> uploads;
    for (base::ValueDict& entry :
         test::ParseJsonLines(test::TextSince(requests_log_, 0))) {
      const std::string* kind = entry.FindString("kind");
      if (kind && *kind == "crash") uploads.push_back(std::move(entry));
    }
    return uploads;
  }

  // Waits until the handler is done with `count` reports (uploaded or not).
  std::vector<CrashReport> CompletedReports(size_t count) {
    const std::optional<base::FilePath> folder =
        GetCrashDatabasePath(kUserScope);
    const base::TimeTicks give_up = base::TimeTicksNow() + kWait;
    std::vector<CrashReport> reports;
    while (folder && base::TimeTicksNow() < give_up) {
      std::optional<CrashReportDatabase> database =
          CrashReportDatabase::Open(*folder);
      reports = database ? database->GetCompletedReports().value_or(
                               std::vector<CrashReport>())
                         : std::vector<CrashReport>();
      if (reports.size() >= count) break;
      Sleep(250);
    }
    return reports;
  }

  uint32_t Crash() {
    return RunProgram(program_, L"--crash-me", kWait).value_or(0);
  }
};

TEST_F(CrashScenario, ReportReachesTheServerOnlyWithConsent) {
  // No app has recorded consent: the report stays on the machine.
  EXPECT_NE(Crash(), 0u);
  std::vector<CrashReport> reports = CompletedReports(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_FALSE(reports[0].uploaded);
  EXPECT_TRUE(Uploads().empty());

  // An app records the user's consent, as its installer does.
  base::win::RegistryKey state;
  ASSERT_EQ(state.Create(ScopeToRegistryRoot(kUserScope),
                         GetAppClientStateKeyUtf8(kExeApp).c_str(),
                         KEY_SET_VALUE | KEY_WOW64_32KEY),
            ERROR_SUCCESS);
  ASSERT_EQ(state.WriteValueDW(L"usagestats", 1), ERROR_SUCCESS);

  EXPECT_NE(Crash(), 0u);
  reports = CompletedReports(2);
  ASSERT_EQ(reports.size(), 2u);
  ShootScreen("after_crashes");
  const std::vector<base::ValueDict> uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const base::ValueDict* fields = uploads[0].FindDict("fields");
  ASSERT_TRUE(fields);
  EXPECT_EQ(*fields->FindString("prod"), "TarveluneUpdater");
  EXPECT_EQ(*fields->FindString("switch-1"), "--crash-me");
  const base::ValueDict* files = uploads[0].FindDict("files");
  ASSERT_TRUE(files);
  const base::ValueDict* dump = files->FindDict("upload_file_minidump");
  ASSERT_TRUE(dump);
  EXPECT_EQ(*dump->FindString("head"), "MDMP");
  // Each crash had a handler of its own.
  EXPECT_EQ(ProcessesStarted("--crash-handler").size(), 2u);
}

}  // namespace
}  // namespace updater::scenario
