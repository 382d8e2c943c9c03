#ifndef SCENARIOS_SCENARIO_FIXTURE_H_
#define SCENARIOS_SCENARIO_FIXTURE_H_

// The start every scenario that updates apps shares: the local test update
// server its script started, and the test-only updater program installed
// in the system scope's folder as setup would leave it, pointed at that
// server, with COM starting it as the scope's server. The scenario then
// drives it as a task or a service would.

#include <optional>
#include <string>
#include <utility>

#include "base/files/file_path.h"
#include "base/task/single_thread_executor.h"
#include "base/time/time.h"
#include "base/values.h"
#include "gtest/gtest.h"
#include "scenarios/scenario_checks.h"
#include "updater/app/test_program/update_apps_run.h"
#include "updater/e2e_test_constants.h"
#include "updater/persisted_state_test_util.h"
#include "updater/util/updater_paths.h"

namespace updater::scenario {

// The apps the server offers (updater/e2e_server_fixture.py).
inline constexpr char kExeApp[] = "{5e2a0d41-e2e-full}";
inline constexpr char kXzApp[] = "{5e2a0d42-e2e-xz}";
// Version 2 a per-user .msi, for a user's updater.
inline constexpr char kMsiApp[] = "{5e2a0d43-e2e-msi}";
inline constexpr char kZuccApp[] = "{5e2a0d44-e2e-zucc}";
inline constexpr char kPuffApp[] = "{5e2a0d45-e2e-puff}";
inline constexpr char kFallbackApp[] = "{5e2a0d46-e2e-fallback}";
// Version 2 a per-machine .msi, for a machine's updater.
inline constexpr char kMachineMsiApp[] = "{5e2a0d48-e2e-msi-machine}";

// The local test update server the scenario's script started, its request
// log, and the thread pool and executor the checks need.
class ServerScenarioTest : public testing::Test {
 protected:
  void SetUp() override {
    test::StartThreadPool();
    std::optional<base::ValueDict> info = ServerInfo();
    ASSERT_TRUE(info) << "no test update server";
    server_ = std::move(*info);
    std::optional<base::FilePath> log = test::RequestLogOf(server_);
    ASSERT_TRUE(log);
    requests_log_ = *log;
  }

  void TearDown() override { test::StopThreadPool(); }

  base::SingleThreadExecutor executor_;
  base::ValueDict server_;
  base::FilePath requests_log_;
};

class ScenarioTest : public ServerScenarioTest {
 protected:
  // Wine's user is an administrator with UAC on: the machine's updater is
  // the one a wake task runs there.
  static constexpr UpdaterScope kScope = UpdaterScope::kSystem;

  void SetUp() override {
    ReachServer();
    if (HasFatalFailure()) return;
    InstallWith(base::ValueDict());
  }

  // The thread pool, the server and where the scenario reads its records.
  void ReachServer() {
    ServerScenarioTest::SetUp();
    if (HasFatalFailure()) return;
    history_ = GetHistoryLogFilePath(kScope).value_or(base::FilePath());
  }

  // (Re)installs the program, its constants those of the server with the
  // members of `extra` added, as the local server of the scope's update
  // service: its server ends a second after its last client rather than
  // ten.
  void InstallWith(const base::ValueDict& extra) {
    std::optional<base::ValueDict> constants = test::ProgramConstants(server_);
    ASSERT_TRUE(constants);
    constants->SetInt("server_keep_alive_ms", 1000);
    for (const auto [key, value] : extra) {
      constants->SetValue(key, value.Clone());
    }
    std::optional<base::FilePath> program = InstallProgram(
        kScope, test::FromBuildTree(UPDATER_TEST_PROGRAM), *constants);
    ASSERT_TRUE(program);
    program_ = *program;
    ASSERT_TRUE(test::ServeUpdateServiceFrom(kScope, program_));
  }

  // What the periodic task runs; its exit code (~0 when it did not end),
  // once the server it reached has ended and so written all it keeps.
  uint32_t Wake() {
    EXPECT_TRUE(test::ActivateThisVersion(kScope));
    const uint32_t exit_code = RunProgram(program_, L"--update-apps --system",
                                          base::TimeDelta::FromSeconds(300))
                                   .value_or(~0u);
    LetServersEnd();
    return exit_code;
  }

  // Waits for the servers that the last run reached to end.
  virtual void LetServersEnd() {
    EXPECT_TRUE(
        test::WaitForProgramToEnd(program_, base::TimeDelta::FromSeconds(60)))
        << "the server still runs";
  }

  // Starts "--update-apps" as Wake does, and answers at once.
  base::Process StartUpdateApps() {
    EXPECT_TRUE(test::ActivateThisVersion(kScope));
    return test::StartWithoutConsole(program_, L"--update-apps --system");
  }

  // Installs `version` of `app` with the app's own installer, which
  // registers it with the updater.
  void InstallApp(const std::string& app, const std::string& version) {
    ASSERT_EQ(
        test::InstallAndRegister(
            kScope, test::FromBuildTree(NORV_TEST_INSTALLER), app, version),
        "");
  }

  bool Behave(const std::string& behaviour) {
    return test::SetServerBehaviour(server_, behaviour);
  }

  base::FilePath history_;
  base::FilePath program_;
};

}  // namespace updater::scenario

#endif  // SCENARIOS_SCENARIO_FIXTURE_H_
