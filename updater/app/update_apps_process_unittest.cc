// `updater.exe --update-apps` as a process of its own, end to end: the
// test-only build of the program (configured for the local test update
// server, see test_program/) updates an app registered at version 1 and
// installed by the test installer, through the scope's COM server, which
// COM starts from the same program registered as the class's local server.
// The update server is started by the CTest fixture of the end-to-end tests
// (updater/e2e_server_fixture.py).

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/task/single_thread_executor.h"
#include "base/time/time.h"
#include "base/values.h"
#include "base/win/scoped_com_initializer.h"
#include "components/update_client/update_client_errors.h"
#include "gtest/gtest.h"
#include "net/test/test_https_server.h"
#include "updater/app/server/win/idl/test/proxy_stub_registration.h"
#include "updater/app/server/win/idl/updater_idl.h"
#include "updater/app/server/win/server_process_test_util.h"
#include "updater/app/test_program/update_apps_run.h"
#include "updater/constants.h"
#include "updater/e2e_test_constants.h"
#include "updater/e2e_test_requests.h"
#include "updater/persisted_state_test_util.h"
#include "updater/util/updater_paths.h"
#include "updater/util/win_util.h"

namespace updater {
namespace {

using test::FromBuildTree;

// The fixture's app whose version 2 is a full package.
constexpr char kApp[] = "{5e2a0d41-e2e-full}";
// One of the fixture's apps with releases 1, 2 and 3.
constexpr char kThreeReleaseApp[] = "{5e2a0d46-e2e-fallback}";

using update_client::ErrorCategory;

// How much a growing file grew; a file rotated away at the process's start
// counts whole.
size_t Growth(size_t before, size_t after) {
  return after >= before ? after - before : after;
}

class UpdateAppsProcessTest : public testing::Test {
 protected:
  // Wine's process token is an administrator's of the full elevation
  // type: UAC counts as on, so the user scope rejects the user, and the
  // system scope is the one the mode can run in.
  static constexpr UpdaterScope kScope = UpdaterScope::kSystem;

  void SetUp() override {
    test::StartThreadPool();
    std::optional<base::ValueDict> info =
        test::ReadServerInfo(FromBuildTree(NORV_E2E_SERVER_INFO));
    ASSERT_TRUE(info) << "no server info at " << NORV_E2E_SERVER_INFO;
    server_ = std::move(*info);
    std::optional<base::FilePath> log = test::RequestLogOf(server_);
    ASSERT_TRUE(log);
    requests_log_ = *log;
    // COM starts the program as the scope's server; its interfaces are
    // marshalled as an installed updater's are.
    RegisterTypeLibraries();
    local_server_.emplace(__uuidof(UpdaterSystemClass), L"--server --system");
    StartOver();
  }

  void TearDown() override {
    test::ResetScope(kScope);
    local_server_.reset();
    UnregisterTypeLibraries();
    test::StopThreadPool();
  }

  // Only what is registered afterwards is known, no package is cached, and
  // this build's server serves the scope at once.
  void StartOver() {
    test::ResetScope(kScope);
    MakeThisVersionActive(kScope);
  }

  // The program reads the server's URL and keys from a file beside it; its
  // server ends a second after its last client.
  void WriteProgramConstants(const base::ValueDict* fetch_limits = nullptr,
                             const base::ValueDict& info = {}) {
    base::ValueDict times;
    times.SetInt("server_keep_alive_ms", 1000);
    // A server that no client reached (one started for an activation that
    // another server answered) ends soon.
    times.SetInt("server_idle_ms", 20000);
    ASSERT_TRUE(test::WriteProgramConstants(info.IsEmpty() ? server_ : info,
                                            FromBuildTree(UPDATER_TEST_PROGRAM),
                                            fetch_limits, &times));
  }

  // A package the server built: `kind` of `version` of `app_id`.
  std::string Package(const std::string& app_id, const std::string& version,
                      const std::string& kind, const std::string& key) {
    const base::ValueDict* apps = server_.FindDict("apps");
    const base::ValueDict* app = apps ? apps->FindDict(app_id) : nullptr;
    const base::ValueDict* release = app ? app->FindDict(version) : nullptr;
    const base::ValueDict* package =
        release ? release->FindDict(kind) : nullptr;
    const std::string* value = package ? package->FindString(key) : nullptr;
    return value ? *value : std::string();
  }

  // Runs the program, then lets the server it used end, so that what the
  // server wrote is complete.
  uint32_t RunProgram(const std::wstring& arguments) {
    const std::optional<uint32_t> exit_code =
        test::RunWithoutConsole(FromBuildTree(UPDATER_TEST_PROGRAM), arguments,
                                base::TimeDelta::FromSeconds(300));
    EXPECT_TRUE(exit_code) << "the program did not start or did not end";
    WaitForServerToEnd();
    return exit_code.value_or(~0u);
  }

  void WaitForServerToEnd() {
    EXPECT_TRUE(test::WaitForProgramToEnd(FromBuildTree(UPDATER_TEST_PROGRAM),
                                          kExitWait))
        << "the server still runs";
  }

  base::win::ComInitializer com_{base::win::ComInitializer::kMTA};
  base::SingleThreadExecutor executor_;
  std::optional<ScopedLocalServer> local_server_;
  base::ValueDict server_;
  base::FilePath requests_log_;
};

// The server misbehaves in one way per row; the real program, run once,
// refuses it and leaves version 1 as it was: registration, installation,
// cache, download folders, pings and history all say so.
class HostileServerProcessTest : public UpdateAppsProcessTest {
 protected:
  void TearDown() override {
    test::SetServerBehaviour(server_, "{\"name\":\"normal\"}");
    UpdateAppsProcessTest::TearDown();
  }
};

TEST_F(HostileServerProcessTest, EveryAttackLeavesVersion1) {
  struct Row {
    const char* name;
    std::string behaviour;
    // The category and (when not 0) the code of the update's error in the
    // history.
    ErrorCategory category;
    int code;
    // Whether the check itself failed (no package was ever fetched).
    bool check_fails;
    // Text the run's log must show.
    const char* log_text = nullptr;
    // When not 0, the run must end sooner.
    int max_seconds = 0;
  };
  const int kNotTrusted =
      static_cast<int>(update_client::ProtocolError::RESPONSE_NOT_TRUSTED);
  const std::string port = std::to_string(server_.FindInt("port").value_or(0));
  const std::string other_key_name = [&] {
    const std::string url = Package(kApp, "2", "other_key", "url");
    return url.substr(url.rfind('/') + 1);
  }();
  const Row rows[] = {
      // Stopped at the announced size, the partial file deleted. Its check
      // was answered normally: the next rows replay that answer.
      {"an endless download",
       R"({"name":"endless_body","targets":["download"]})",
       ErrorCategory::kDownload,
       static_cast<int>(HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE)), false},
      // A genuine answer, signed for another request.
      {"a frozen answer", R"({"name":"freeze"})", ErrorCategory::kUpdateCheck,
       kNotTrusted, true},
      {"a replayed answer", R"({"name":"replay"})", ErrorCategory::kUpdateCheck,
       kNotTrusted, true},
      {"a rollback signed by another key", R"({"name":"rollback"})",
       ErrorCategory::kUpdateCheck, kNotTrusted, true},
      // Cut at the 32 MiB a check may have; the log and the history keep
      // 64 KiB of it.
      {"an endless check", R"({"name":"endless_body","targets":["update"]})",
       ErrorCategory::kUpdateCheck, 0, true},
      // A byte a second. Each read takes what has arrived: one that waited
      // for its whole buffer held the program for the body's length.
      {"a drip-fed check", R"({"name":"slow_body","targets":["update"]})",
       ErrorCategory::kUpdateCheck, 0, true, "stayed under the rate floor."},
      // A byte a second, ended by the watchdog (the stall or the rate
      // rule, whichever looks first): a read that waited for its whole
      // buffer held the program for hours.
      {"a drip-fed download", R"({"name":"slow_body","targets":["download"]})",
       ErrorCategory::kDownload, 0, false, "The exchange with ", 60},
      // 32 KiB/s passes the stall rule; the average stays under the rate
      // floor.
      {"a download just fast enough for the stall rule",
       R"({"name":"slow_body","targets":["download"],"interval":0.125,)"
       R"("chunk":4096})",
       ErrorCategory::kDownload, 0, false, "stayed under the rate floor."},
      // Another host's bytes (here the package signed by another key).
      {"an offsite redirect of the download",
       R"({"name":"redirect","targets":["download"],"location":)"
       R"("http://localhost:)" +
           port + "/redirected/download/" + other_key_name + R"("})",
       // Its signature's length varies: refused by its hash, or as soon
       // as it passes the announced size.
       ErrorCategory::kDownload, 0, false},
      {"a redirect of the download to another scheme",
       R"({"name":"redirect","targets":["download"],)"
       R"("location":"file:///C:/windows/win.ini"})",
       ErrorCategory::kDownload, 0, false},
      // Server errors, with a retry-after (which binds no one over http).
      {"server errors with a retry-after over http",
       R"({"name":"retry_after"})", ErrorCategory::kUpdateCheck, 503, true},
  };
  // Slow servers are refused in seconds rather than minutes.
  base::ValueDict limits;
  limits.SetInt("stall_window_ms", 5000);
  limits.SetInt("min_bytes_per_window", 1024);
  limits.SetInt("rate_window_ms", 10000);
  limits.SetInt("min_bytes_per_second", 64 * 1024);
  WriteProgramConstants(&limits);
  const std::optional<base::FilePath> history = GetHistoryLogFilePath(kScope);
  const std::optional<base::FilePath> log = GetLogFilePath(kScope);
  ASSERT_TRUE(history && log);

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StartOver();
    ASSERT_EQ(test::InstallAndRegister(
                  kScope, FromBuildTree(NORV_TEST_INSTALLER), kApp, "1"),
              "");
    const std::vector<std::wstring> leftovers = test::DownloadLeftovers();
    const size_t history_offset = test::FileSize(*history);
    const size_t log_offset = test::FileSize(*log);
    const size_t requests_offset = test::FileSize(requests_log_);
    ASSERT_TRUE(test::SetServerBehaviour(server_, row.behaviour));

    const base::TimeTicks start = base::TimeTicksNow();
    EXPECT_EQ(RunProgram(L"--update-apps --system"), 0u);
    const base::TimeDelta took = base::TimeTicksNow() - start;
    ASSERT_TRUE(test::SetServerBehaviour(server_, R"({"name":"normal"})"));
    if (row.max_seconds) {
      EXPECT_LT(took, base::TimeDelta::FromSeconds(row.max_seconds));
    }
    std::printf("%s: refused in %.1f s\n", row.name, took.InSecondsF());

    EXPECT_EQ(test::RegisteredVersion(kScope, kApp), "1");
    EXPECT_EQ(test::InstalledVersion(kScope, kApp), L"1");
    EXPECT_EQ(test::InstallerRuns(kScope, kApp), 1u);
    EXPECT_EQ(test::CachedPackages(kScope), std::vector<std::string>());
    EXPECT_EQ(test::DownloadLeftovers(), leftovers);
    // Over http no answer makes the background sessions wait.
    EXPECT_TRUE(test::ThrottledUntil(kScope).is_null());

    const test::ServerRecord server = test::ReadServerRecord(
        test::TextSince(requests_log_, requests_offset), kApp);
    EXPECT_GE(server.checks_for_app, 1u);
    if (row.check_fails) {
      EXPECT_TRUE(server.downloads.empty());
      EXPECT_TRUE(server.download_events.empty());
      EXPECT_TRUE(server.update_events.empty());
    } else {
      EXPECT_FALSE(server.downloads.empty());
      for (const base::ValueDict& event : server.download_events) {
        EXPECT_EQ(event.FindInt("eventresult"), 0);
      }
      ASSERT_EQ(server.update_events.size(), 1u);
      EXPECT_EQ(server.update_events[0].FindInt("eventresult"), 0);
    }

    const test::HistoryRecord record =
        test::ReadHistory(test::TextSince(*history, history_offset), kApp);
    EXPECT_EQ(record.exit_code, 0);
    ASSERT_EQ(record.updates.size(), 1u);
    const test::HistoryRecord::Update& update = record.updates[0];
    // A failed check fails the call; a refused package fails the app only.
    if (row.check_fails) {
      EXPECT_NE(update.result, "SUCCESS");
    }
    EXPECT_TRUE(
        std::any_of(update.error_codes.begin(), update.error_codes.end(),
                    [&row](const std::pair<int, int>& error) {
                      return error.first == static_cast<int>(row.category) &&
                             (row.code == 0 || error.second == row.code);
                    }))
        << "no error of category " << static_cast<int>(row.category)
        << " and code " << row.code;
    EXPECT_EQ(std::count(update.states.begin(), update.states.end(), "UPDATED"),
              0);
    // Nothing the server sent floods the log or the history.
    EXPECT_LT(Growth(history_offset, test::FileSize(*history)), 512u * 1024);
    EXPECT_LT(Growth(log_offset, test::FileSize(*log)), 1024u * 1024);
    if (row.log_text) {
      EXPECT_NE(test::TextSince(*log, log_offset).find(row.log_text),
                std::string::npos);
    }
  }
}

// A package signed by another key is refused without touching the cache:
// the app's verified package stays its only cached one, and the next good
// update installs and takes its place. The refused package used to replace
// the good one in the cache and was then listed to the server at every
// check.
TEST_F(HostileServerProcessTest, ARefusedPackageNeverReachesTheCache) {
  WriteProgramConstants();
  ASSERT_EQ(test::InstallAndRegister(kScope, FromBuildTree(NORV_TEST_INSTALLER),
                                     kThreeReleaseApp, "1"),
            "");
  const std::string second = Package(kThreeReleaseApp, "2", "full", "sha256");
  const std::string third = Package(kThreeReleaseApp, "3", "full", "sha256");
  ASSERT_FALSE(second.empty() || third.empty());

  EXPECT_EQ(RunProgram(L"--update-apps --system"), 0u);
  EXPECT_EQ(test::InstalledVersion(kScope, kThreeReleaseApp), L"2");
  EXPECT_EQ(test::CachedPackages(kScope), std::vector<std::string>{second});

  ASSERT_TRUE(test::SetServerBehaviour(server_, R"({"name":"wrong_key"})"));
  const size_t requests_offset = test::FileSize(requests_log_);
  EXPECT_EQ(RunProgram(L"--update-apps --system"), 0u);
  ASSERT_TRUE(test::SetServerBehaviour(server_, R"({"name":"normal"})"));
  EXPECT_EQ(test::InstalledVersion(kScope, kThreeReleaseApp), L"2");
  EXPECT_EQ(test::RegisteredVersion(kScope, kThreeReleaseApp), "2");
  EXPECT_EQ(test::CachedPackages(kScope), std::vector<std::string>{second});
  const test::ServerRecord refused = test::ReadServerRecord(
      test::TextSince(requests_log_, requests_offset), kThreeReleaseApp);
  ASSERT_EQ(refused.update_events.size(), 1u);
  EXPECT_EQ(refused.update_events[0].FindInt("eventresult"), 0);

  EXPECT_EQ(RunProgram(L"--update-apps --system"), 0u);
  EXPECT_EQ(test::InstalledVersion(kScope, kThreeReleaseApp), L"3");
  EXPECT_EQ(test::RegisteredVersion(kScope, kThreeReleaseApp), "3");
  EXPECT_EQ(test::InstallerRuns(kScope, kThreeReleaseApp), 3u);
  EXPECT_EQ(test::CachedPackages(kScope), std::vector<std::string>{third});
}

bool CameOverTls(const base::ValueDict& request) {
  const base::Value* secure = request.Find("secure");
  return secure && secure->is_bool() && secure->GetBool();
}

// Over https a server's retry-after binds: the failed check goes to no
// other URL, and its time is kept for the background sessions, which wait
// until then. A run with a person waiting at the console is never held
// back: the next one updates over https.
TEST_F(HostileServerProcessTest, RetryAfterOverHttpsIsKept) {
  const base::ValueDict* https = server_.FindDict("https");
  const std::string* url = https ? https->FindString("url") : nullptr;
  const std::string* root = https ? https->FindString("root_der") : nullptr;
  ASSERT_TRUE(url && root) << "the server serves no https";
  const std::optional<std::vector<uint8_t>> root_der =
      base::DecodeBase64(*root);
  ASSERT_TRUE(root_der);
  // Trusted by this prefix for as long as the test runs.
  net::test::ScopedTrustedRoot trusted(
      std::string(root_der->begin(), root_der->end()));
  ASSERT_TRUE(trusted.is_trusted());
  base::ValueDict secure = server_.Clone();
  secure.SetStringView("url", *url);
  WriteProgramConstants(nullptr, secure);
  ASSERT_EQ(test::InstallAndRegister(kScope, FromBuildTree(NORV_TEST_INSTALLER),
                                     kApp, "1"),
            "");
  const std::optional<base::FilePath> history = GetHistoryLogFilePath(kScope);
  ASSERT_TRUE(history);

  constexpr int kSeconds = 3600;
  ASSERT_TRUE(test::SetServerBehaviour(
      server_,
      R"({"name":"retry_after","seconds":)" + std::to_string(kSeconds) + "}"));
  size_t requests_offset = test::FileSize(requests_log_);
  size_t history_offset = test::FileSize(*history);
  const base::Time before = base::TimeNow();
  EXPECT_EQ(RunProgram(L"--update-apps --system"), 0u);
  const base::Time after = base::TimeNow();
  ASSERT_TRUE(test::SetServerBehaviour(server_, R"({"name":"normal"})"));

  EXPECT_EQ(test::InstalledVersion(kScope, kApp), L"1");
  std::vector<base::ValueDict> requests =
      test::ParseJsonLines(test::TextSince(requests_log_, requests_offset));
  ASSERT_EQ(requests.size(), 1u) << "one check, not tried again";
  EXPECT_TRUE(CameOverTls(requests[0]));
  const test::HistoryRecord refused =
      test::ReadHistory(test::TextSince(*history, history_offset), kApp);
  ASSERT_EQ(refused.updates.size(), 1u);
  EXPECT_EQ(refused.updates[0].error_codes,
            (std::vector<std::pair<int, int>>{
                {static_cast<int>(ErrorCategory::kUpdateCheck), 503}}));
  const base::Time until = test::ThrottledUntil(kScope);
  EXPECT_GE(until, before + base::TimeDelta::FromSeconds(kSeconds));
  EXPECT_LE(until, after + base::TimeDelta::FromSeconds(kSeconds));

  requests_offset = test::FileSize(requests_log_);
  EXPECT_EQ(RunProgram(L"--update-apps --system"), 0u);
  EXPECT_EQ(test::InstalledVersion(kScope, kApp), L"2");
  EXPECT_EQ(test::RegisteredVersion(kScope, kApp), "2");
  requests =
      test::ParseJsonLines(test::TextSince(requests_log_, requests_offset));
  ASSERT_FALSE(requests.empty());
  for (const base::ValueDict& request : requests) {
    EXPECT_TRUE(CameOverTls(request)) << *request.FindString("path");
  }
}

TEST_F(UpdateAppsProcessTest, UpdatesARegisteredAppToVersion2) {
  WriteProgramConstants();
  ASSERT_EQ(test::InstallAndRegister(kScope, FromBuildTree(NORV_TEST_INSTALLER),
                                     kApp, "1"),
            "");
  ASSERT_EQ(test::InstalledVersion(kScope, kApp), L"1");
  const std::optional<base::FilePath> history_file =
      GetHistoryLogFilePath(kScope);
  ASSERT_TRUE(history_file);
  const base::FilePath history = *history_file;
  const size_t history_offset = test::FileSize(history);
  const size_t requests_offset = test::FileSize(requests_log_);

  EXPECT_EQ(RunProgram(L"--update-apps --system"), 0u);

  EXPECT_EQ(test::RegisteredVersion(kScope, kApp), "2");
  EXPECT_EQ(test::InstalledVersion(kScope, kApp), L"2");
  EXPECT_EQ(test::InstallerRuns(kScope, kApp), 2u);

  // A signed check, the version 2 package, and pings of a successful
  // download and update.
  const test::ServerRecord server = test::ReadServerRecord(
      test::TextSince(requests_log_, requests_offset), kApp);
  EXPECT_EQ(server.checks, 1u);
  EXPECT_EQ(server.signed_checks, 1u);
  EXPECT_EQ(server.checks_for_app, 1u);
  ASSERT_EQ(server.downloads.size(), 1u);
  EXPECT_TRUE(server.downloads[0].ends_with("-2.crx")) << server.downloads[0];
  ASSERT_EQ(server.download_events.size(), 1u);
  EXPECT_EQ(server.download_events[0].FindInt("eventresult"), 1);
  ASSERT_EQ(server.update_events.size(), 1u);
  EXPECT_EQ(server.update_events[0].FindInt("eventresult"), 1);

  // The history: the process with its command line, the server it started,
  // which ran the update, each ending with 0, and one update of the app
  // that ended without errors.
  const test::HistoryRecord record =
      test::ReadHistory(test::TextSince(history, history_offset), kApp);
  ASSERT_EQ(record.command_lines.size(), 2u);
  EXPECT_NE(record.command_lines[0].find("--update-apps"), std::string::npos);
  EXPECT_NE(record.command_lines[1].find("--server"), std::string::npos);
  EXPECT_EQ(record.exit_code, 0);
  ASSERT_EQ(record.updates.size(), 1u);
  const test::HistoryRecord::Update& update = record.updates[0];
  EXPECT_EQ(update.command_line, record.command_lines[1]);
  // A person waits at the console: the update runs in the foreground.
  EXPECT_EQ(update.priority, "FOREGROUND");
  EXPECT_EQ(update.errors, 0u);
  EXPECT_EQ(update.result, "SUCCESS");
  EXPECT_EQ(update.next_version, "2");
  EXPECT_EQ(update.states, (std::vector<std::string>{
                               "CHECKING_FOR_UPDATES", "UPDATE_AVAILABLE",
                               "DOWNLOADING", "INSTALLING", "UPDATED"}));
}

// Two clients of one scope at once, ten apps registered: they are served
// in turn, so every app is updated exactly once, by one installer run and
// one download, and every registration survives both processes.
TEST_F(UpdateAppsProcessTest, TwoClientsAtOnceUpdateEveryAppOnce) {
  WriteProgramConstants();
  std::vector<std::string> apps;
  for (int n = 0; n < 10; ++n) {
    apps.push_back("{5e2a0d5" + std::to_string(n) + "-e2e-many}");
    ASSERT_EQ(test::InstallAndRegister(
                  kScope, FromBuildTree(NORV_TEST_INSTALLER), apps.back(), "1"),
              "");
  }
  const std::optional<base::FilePath> history = GetHistoryLogFilePath(kScope);
  ASSERT_TRUE(history);
  const size_t history_offset = test::FileSize(*history);
  const size_t requests_offset = test::FileSize(requests_log_);

  base::Process clients[2];
  for (base::Process& client : clients) {
    client = test::StartWithoutConsole(FromBuildTree(UPDATER_TEST_PROGRAM),
                                       L"--update-apps --system");
    ASSERT_TRUE(client.HasValidHandle());
  }
  for (base::Process& client : clients) {
    uint32_t exit_code = ~0u;
    EXPECT_TRUE(client.WaitForExitWithTimeout(base::TimeDelta::FromSeconds(600),
                                              &exit_code));
    EXPECT_EQ(exit_code, 0u);
  }
  WaitForServerToEnd();

  const std::string requests = test::TextSince(requests_log_, requests_offset);
  const std::string history_text = test::TextSince(*history, history_offset);
  size_t updates = 0;
  for (const std::string& app : apps) {
    SCOPED_TRACE(app);
    EXPECT_EQ(test::RegisteredVersion(kScope, app), "2");
    EXPECT_EQ(test::InstalledVersion(kScope, app), L"2");
    EXPECT_EQ(test::InstallerRuns(kScope, app), 2u);
    const test::ServerRecord server = test::ReadServerRecord(requests, app);
    ASSERT_EQ(server.update_events.size(), 1u);
    EXPECT_EQ(server.update_events[0].FindInt("eventresult"), 1);
    const test::HistoryRecord record = test::ReadHistory(history_text, app);
    for (const test::HistoryRecord::Update& update : record.updates) {
      updates += static_cast<size_t>(
          std::count(update.states.begin(), update.states.end(), "UPDATED"));
    }
  }
  EXPECT_EQ(updates, apps.size());
  // One download per app, whichever client made it.
  EXPECT_EQ(test::ReadServerRecord(requests, apps[0]).downloads.size(),
            apps.size());
}

// "--wake" reaches this version's internal server, whose Run starts the
// periodic tasks on the scope's public server over COM: that server records
// their start in the scope's preferences.
TEST_F(UpdateAppsProcessTest, WakeRunsThePeriodicTasksOnThePublicServer) {
  WriteProgramConstants();
  ScopedLocalServer internal_server(
      __uuidof(UpdaterInternalSystemClass),
      L"--server --system --service=update-internal");
  // An app is registered, so that the public server does not find the
  // updater unused.
  ASSERT_EQ(test::InstallAndRegister(kScope, FromBuildTree(NORV_TEST_INSTALLER),
                                     kApp, "1"),
            "");
  ASSERT_TRUE(test::LastStarted(kScope).is_null());
  const std::optional<base::FilePath> history = GetHistoryLogFilePath(kScope);
  ASSERT_TRUE(history);
  const size_t history_offset = test::FileSize(*history);
  const base::Time before = base::TimeNow();

  EXPECT_EQ(RunProgram(L"--wake --system"), 0u);

  const base::Time started = test::LastStarted(kScope);
  EXPECT_GE(started, before);
  EXPECT_LE(started, base::TimeNow());
  // The wake, the internal server and the public server, in that order.
  const test::HistoryRecord record =
      test::ReadHistory(test::TextSince(*history, history_offset), kApp);
  ASSERT_EQ(record.command_lines.size(), 3u);
  EXPECT_NE(record.command_lines[0].find("--wake"), std::string::npos);
  EXPECT_NE(record.command_lines[1].find("--service=update-internal"),
            std::string::npos);
  EXPECT_NE(record.command_lines[2].find("--server"), std::string::npos);
  EXPECT_EQ(record.command_lines[2].find("--service"), std::string::npos);
}

// The program decides its scope from its command line, and without
// "--system" runs the user scope's check. Wine's user does not fit that
// scope (see kScope), but the test program answers as a user that does
// (UAC off), so the run passes the check and ends with 0; the shipped
// program's refusal shows in the COM server's user-scope test (75001).
TEST_F(UpdateAppsProcessTest, UserScopeAnswersTheScopeCheck) {
  WriteProgramConstants();
  EXPECT_EQ(RunProgram(L"--update-apps"), 0u);
}

}  // namespace
}  // namespace updater
