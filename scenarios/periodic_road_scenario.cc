// The periodic road: the updater's periodic run reaches the server, which
// offers new versions; the updater checks, downloads, verifies, unpacks and
// runs one app's .exe installer and another's .msi installer, and records
// the result and its pings. Then the same road disturbed: the server
// failing once on the way, and the updating process killed at a random
// moment; the next run must end where an undisturbed one ends.

#include <windows.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"
#include "base/process/process.h"
#include "base/time/time.h"
#include "gtest/gtest.h"
#include "scenarios/installed_updater_fixture.h"
#include "scenarios/scenario_checks.h"
#include "scenarios/scenario_fixture.h"
#include "updater/app/test_program/update_apps_run.h"
#include "updater/constants.h"

namespace updater::scenario {
namespace {

// What differs between two runs that end alike: how often the test
// installer ran, and the times and counters the updater keeps per run.
const std::vector<std::string> kPerRunValues = {
    "TestRunCount", "TestPid",       "LastChecked",      "LastRun",
    "lastrun",      "LastOSVersion", "UpdatesSuppressed"};

// A kill between the installer's end and the server's reading of what it
// reported leaves the report where the installer wrote it, unread: the next
// update of that app clears it before its installer runs. What the end
// would hold had the server read it: each reported value moved to its
// "Last" copy, in the app's key and in the updater's own.
Snapshot WithInstallerReportRead(const Snapshot& end) {
  static constexpr const char* kReported[] = {
      "InstallerResult", "InstallerError", "InstallerExtraCode1",
      "InstallerResultUIString", "InstallerSuccessLaunchCmdLine"};
  static constexpr std::string_view kClientState = "\\ClientState\\";
  Snapshot read;
  for (const auto& [key, value] : end.entries) {
    const size_t client_state = key.find(kClientState);
    const size_t name_at = key.rfind('\\');
    const std::string name =
        name_at == std::string::npos ? "" : key.substr(name_at + 1);
    const bool reported = client_state != std::string::npos &&
                          std::find(std::begin(kReported), std::end(kReported),
                                    name) != std::end(kReported);
    if (!reported) {
      read.entries[key] = value;
      continue;
    }
    read.entries[key.substr(0, name_at + 1) + "Last" + name] = value;
    read.entries[key.substr(0, client_state) + "\\Last" + name] = value;
  }
  return read;
}

using PeriodicRoadScenario = ScenarioTest;

TEST_F(PeriodicRoadScenario, UpdatesAnExeAppAndAnMsiApp) {
  InstallApp(kExeApp, "1");
  InstallApp(kMsiApp, "1");
  const Snapshot before = TakeSnapshot(kScope);
  Keep(before, "before");

  EXPECT_EQ(Wake(), 0u);
  ShootScreen("after_wake");

  // The apps' own records and the updater's registrations.
  EXPECT_EQ(test::InstalledVersion(kScope, kExeApp), L"2");
  EXPECT_EQ(test::InstallerRuns(kScope, kExeApp), 2u);
  // The .msi is a per-user package: it records in the user's hive.
  EXPECT_EQ(test::InstalledVersion(UpdaterScope::kUser, kMsiApp), L"2");
  const Snapshot after = TakeSnapshot(kScope);
  Keep(after, "after");
  EXPECT_EQ(after.entries.at(std::string("app:") + kExeApp), "2");
  EXPECT_EQ(after.entries.at(std::string("app:") + kMsiApp), "2");
  // One new package per app in the cache, nothing left in the download
  // folders.
  EXPECT_EQ(test::CachedPackages(kScope).size(), 2u);
  EXPECT_EQ(test::DownloadLeftovers(), std::vector<std::wstring>());

  // The server saw a signed check, each package fetched once, and pings of
  // successful downloads and updates.
  std::string requests;
  for (const char* app : {kExeApp, kMsiApp}) {
    SCOPED_TRACE(app);
    const test::ServerRecord server =
        test::ReadServerRecord(test::TextSince(requests_log_, 0), app);
    EXPECT_GE(server.checks_for_app, 1u);
    EXPECT_EQ(server.signed_checks, server.checks);
    ASSERT_EQ(server.download_events.size(), 1u);
    EXPECT_EQ(server.download_events[0].FindInt("eventresult"), 1);
    ASSERT_EQ(server.update_events.size(), 1u);
    EXPECT_EQ(server.update_events[0].FindInt("eventresult"), 1);

    // The history: one process that ended with 0, one successful update.
    const test::HistoryRecord history =
        test::ReadHistory(test::TextSince(history_, 0), app);
    EXPECT_EQ(history.exit_code, 0);
    ASSERT_EQ(history.updates.size(), 1u);
    EXPECT_EQ(history.updates[0].result, "SUCCESS");
    EXPECT_EQ(history.updates[0].next_version, "2");
    EXPECT_EQ(history.updates[0].errors, 0u);
  }
  EXPECT_EQ(test::ReadServerRecord(test::TextSince(requests_log_, 0), kExeApp)
                .downloads.size(),
            2u);

  // The next run finds nothing newer for either app and changes nothing.
  EXPECT_EQ(Wake(), 0u);
  EXPECT_EQ(Diff(after, TakeSnapshot(kScope), kPerRunValues), "");
}

// The updater as setup leaves it: its server is hosted by a service, which
// the service manager stops, so a server still held by the killed client
// ends as well.
class DisturbedRoadScenario : public InstalledUpdaterTest {
 protected:
  // The end an undisturbed run reaches from version 1 of the exe app, and
  // how long it took.
  void MakeReference() {
    // The servers the install woke, under the services' own names, write
    // their preferences as they end.
    LetServersEnd();
    EXPECT_TRUE(
        test::WaitForProgramToEnd(program_, base::TimeDelta::FromSeconds(60)));
    test::ResetScope(kScope);
    InstallApp(kExeApp, "1");
    const base::TimeTicks start = base::TimeTicksNow();
    ASSERT_EQ(Wake(), 0u);
    reference_time_ = base::TimeTicksNow() - start;
    ASSERT_EQ(test::InstalledVersion(kScope, kExeApp), L"2");
    reference_ = TakeSnapshot(kScope);
    Keep(reference_, "reference");
  }

  // Version 1 installed and registered again, as before the reference run,
  // beside an app with nothing to update whose registration must survive.
  void StartOver() {
    test::ResetScope(kScope);
    InstallApp(kExeApp, "1");
    InstallApp(kZuccApp, "3");
  }

  // Ends the servers of the update service, as a crash would; false when
  // none runs.
  bool KillTheServer() {
    bool killed = false;
    for (base::Process& server :
         test::FindProcessesOf(program_, {kServerSwitch})) {
      killed |= server.Terminate(1, /*wait=*/true);
    }
    return killed;
  }

  Snapshot reference_;
  base::TimeDelta reference_time_;
};

TEST_F(DisturbedRoadScenario, ServerFailingOnceEndsLikeAnUndisturbedRun) {
  MakeReference();
  StartOver();
  struct Failure {
    const char* name;
    const char* behaviour;
  };
  const Failure failures[] = {
      {"a 5xx answer to the check",
       R"({"name":"error_status","status":503,"targets":["update"],)"
       R"("times":1})"},
      {"a connection dropped instead of the package",
       R"({"name":"drop","targets":["download"],"times":1})"},
  };
  for (const Failure& failure : failures) {
    SCOPED_TRACE(failure.name);
    ASSERT_TRUE(Behave(failure.behaviour));
    const size_t history_offset = test::FileSize(history_);
    EXPECT_EQ(Wake(), 0u);
    // Nothing changed but what a failed try records.
    EXPECT_EQ(test::InstalledVersion(kScope, kExeApp), L"1");
    EXPECT_EQ(test::RegisteredVersion(kScope, kExeApp), "1");
    const test::HistoryRecord history =
        test::ReadHistory(test::TextSince(history_, history_offset), kExeApp);
    ASSERT_EQ(history.updates.size(), 1u);
    EXPECT_GE(history.updates[0].errors, 1u);
  }
  ASSERT_TRUE(Behave(R"({"name":"normal"})"));
  EXPECT_EQ(Wake(), 0u);
  const Snapshot end = TakeSnapshot(kScope);
  Keep(end, "after_failures");
  EXPECT_EQ(test::InstalledVersion(kScope, kExeApp), L"2");
  EXPECT_EQ(test::InstallerRuns(kScope, kExeApp), 2u);
  // The bystander's registration is the only difference from the reference.
  std::vector<std::string> ignored = kPerRunValues;
  ignored.push_back(kZuccApp);
  EXPECT_EQ(Diff(reference_, end, ignored), "");
  EXPECT_EQ(test::DownloadLeftovers(), std::vector<std::wstring>());
}

// The seeds of the kill moments: NORV_SCENARIO_SEED replays a logged one's
// run (it is the first of the ten), otherwise they come from the clock.
uint32_t FirstSeed() {
  if (std::optional<std::string> text =
          base::Environment::Create()->GetVar("NORV_SCENARIO_SEED")) {
    uint32_t seed = 0;
    const auto [end, error] =
        std::from_chars(text->data(), text->data() + text->size(), seed);
    if (error == std::errc() && end == text->data() + text->size()) {
      return seed;
    }
  }
  return static_cast<uint32_t>(GetTickCount64());
}

// The server runs as a program COM starts, not as the service setup
// registers: Wine's service manager does not always see a killed service
// process end, and then reports the service running for good, so that no
// later step can start it again.
TEST_F(DisturbedRoadScenario, KilledAtARandomMomentTheNextRunCompletes) {
  LetServersEnd();
  ASSERT_TRUE(test::ServeUpdateServiceFrom(kScope, program_));
  MakeReference();
  const uint32_t first_seed = FirstSeed();
  for (uint32_t seed = first_seed; seed < first_seed + 10; ++seed) {
    std::mt19937 random(seed);
    // Anywhere in an undisturbed run, and a little past its end.
    const int64_t window_ms = reference_time_.InMilliseconds() * 11 / 10 + 1;
    const int64_t delay_ms =
        std::uniform_int_distribution<int64_t>(0, window_ms)(random);
    std::cout << "kill seed " << seed << ": after " << delay_ms << " ms\n";
    SCOPED_TRACE("seed " + std::to_string(seed) + ", killed after " +
                 std::to_string(delay_ms) + " ms");
    StartOver();
    ASSERT_TRUE(test::ServeUpdateServiceFrom(kScope, program_));

    base::Process process = StartUpdateApps();
    ASSERT_TRUE(process.HasValidHandle());
    uint32_t exit_code = 0;
    if (!process.WaitForExitWithTimeout(
            base::TimeDelta::FromMilliseconds(delay_ms), &exit_code)) {
      // Even seeds end the server doing the update, when it runs yet; the
      // client then loses its server. Odd ones end the client.
      if (seed % 2 == 0 && KillTheServer()) {
        std::cout << "  killed the server\n";
        if (!process.WaitForExitWithTimeout(base::TimeDelta::FromSeconds(60),
                                            &exit_code)) {
          process.Terminate(1, /*wait=*/true);
        }
        ForgetKilledServers();
      } else {
        std::cout << "  killed the client\n";
        process.Terminate(1, /*wait=*/true);
      }
    }
    // Under Wine a server keeps a killed client's references and runs on
    // once its work is done: it is ended after a time its work fits in.
    if (!test::WaitForProgramToEnd(program_,
                                   base::TimeDelta::FromSeconds(30)) &&
        KillTheServer()) {
      ForgetKilledServers();
    }
    LetServersEnd();

    EXPECT_EQ(Wake(), 0u);
    EXPECT_EQ(test::InstalledVersion(kScope, kExeApp), L"2");
    EXPECT_EQ(test::RegisteredVersion(kScope, kExeApp), "2");
    EXPECT_EQ(test::RegisteredVersion(kScope, kZuccApp), "3");
    const Snapshot end = TakeSnapshot(kScope);
    Keep(end, "after_kill_" + std::to_string(seed));
    std::vector<std::string> ignored = kPerRunValues;
    ignored.push_back(kZuccApp);
    // The cache too ends as in the undisturbed run: its index reaches the
    // disk with the package, so a kill after the put keeps version 2's
    // package for the next patch.
    EXPECT_EQ(Diff(reference_, WithInstallerReportRead(end), ignored), "");
    // Whatever else the kill left is in the download folders, which the
    // periodic clean-up sweeps.
    for (const std::wstring& file : test::DownloadLeftovers()) {
      std::wcout << L"  left for the clean-up: " << file << L"\n";
    }
  }
}

}  // namespace
}  // namespace updater::scenario
