/*
 * Tests RunInstaller on Windows by launching the test_installer.exe from the win folder next to
 * the test executable. Its arguments say which app it works on, what it exits with, and what it
 * writes to the registry. Run drives a single RunInstaller call through a RunLoop and returns the
 * final result together with every reported state. Each test then compares the stored product
 * version, the registry values the installer wrote and the pings recorded by the scripted engine.
 * MakeService builds a fresh service with a new ScriptedUpdateClient, and the policy test calls it
 * again to pick up a changed policy.
 */
#include <windows.h>

#include <string>
#include <vector>

#include "base/files/file_operations.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/path_service.h"
#include "base/process/launch.h"
#include "base/string_util.h"
#include "base/synchronization/lock.h"
#include "base/task/run_loop.h"
#include "base/utf_string_conversions.h"
#include "base/win/registry.h"
#include "base/win/scoped_com_initializer.h"
#include "components/update_client/protocol_definition.h"
#include "gtest/gtest.h"
#include "updater/scripted_update_client.h"
#include "updater/service_configurator_test_fixture.h"
#include "updater/update_policy_gate.h"
#include "updater/update_service_impl_impl.h"
#include "updater/util/registry_util.h"
#include "updater/win/installer_api.h"
#include "updater/win/offline_manifest.h"

namespace updater {
namespace {

using Result = UpdateService::Result;
using State = UpdateService::UpdateState::State;

// kApp is the id the test installer registers under. The MSI package registers its own version
// under kMsiApp.
constexpr char kApp[] = "{eeeeeeee-0000-0000-0000-000000000001}";
constexpr char kMsiApp[] = "{7a3e55c1-0ff1-4e5a-9c3b-5d0a1b2c3d4e}";

// The fixture gives each test a service whose engine is scripted, so pings can be inspected
// without a network.
class RunInstallerTest : public test::ServiceConfiguratorTest {
 protected:
  // Asserts that the installer binary exists before any test launches it, so a missing build
  // output fails here.
  void SetUp() override {
    ServiceConfiguratorTest::SetUp();
    ASSERT_TRUE(base::PathService::Get(base::PathKey::ExecutableDir, &dir_));
    dir_ = dir_.AppendComponent(L"win");
    ASSERT_TRUE(base::PathExists(installer()));
    MakeService();
  }
  void TearDown() override {
    // Releases the service before the base teardown, so it does not outlive the fixture state its
    // configurator was made over.
    service_ = nullptr;
    ServiceConfiguratorTest::TearDown();
  }

  // Each call makes a new engine, so pings from an earlier service are not carried over. A test
  // that changes policies calls this again so the new configurator sees them.
  void MakeService() {
    engine_ = base::MakeRefCounted<test::ScriptedUpdateClient>();
    service_ = base::MakeRefCounted<UpdateServiceImplImpl>(
        MakeConfigurator(), engine_, PeriodicTaskObserver());
  }

  base::FilePath installer() const {
    return dir_.AppendComponent(L"test_installer.exe");
  }

  // The result starts at kUnknown, so a run whose completion never arrived is visible. States are
  // kept in the order they were reported.
  struct Outcome {
    Result result = Result::kUnknown;
    std::vector<UpdateService::UpdateState> states;
  };

  // The parameter order differs from RunInstaller, which takes the install data before the
  // settings. The data and the language default to empty.
  Outcome Run(const std::string& app_id, const base::FilePath& path,
              const std::string& args, const std::string& settings,
              const std::string& data = "", const std::string& lang = "") {
    Outcome outcome;
    // Only the progress callback takes the lock. The states are read after the run loop returns,
    // once no more progress can arrive.
    base::Lock lock;
    base::RunLoop run_loop;
    service_->RunInstaller(
        app_id, path, args, data, settings, lang,
        // Progress arrives from the installer's pool sequence.
        base::BindRepeating(
            [](base::Lock* lock, Outcome* outcome,
               const UpdateService::UpdateState& state) {
              base::AutoLock hold(*lock);
              outcome->states.push_back(state);
            },
            &lock, &outcome),
        base::BindOnce(
            [](Outcome* outcome, base::OnceClosure quit, Result result) {
              outcome->result = result;
              std::move(quit).Run();
            },
            &outcome, run_loop.MakeQuitClosure()));
    // Blocks until the completion callback quits the loop. This keeps the local outcome and lock
    // alive for as long as the bound callbacks point at them.
    run_loop.Run();
    return outcome;
  }

  // This key holds the values the test installer writes, such as TestInstallerData and
  // TestRunCount.
  static std::wstring ClientState(const std::string& app_id) {
    return GetAppClientStateKeyUtf8(app_id);
  }

  base::FilePath dir_;
  base::RefPtr<UpdateServiceImplImpl> service_;
  base::RefPtr<test::ScriptedUpdateClient> engine_;
};

TEST_F(RunInstallerTest, RecordsTheVersionTheInstallLeaves) {
  // One row per scenario. It gives the registration before the run, what the installer registers,
  // the settings JSON and the exit code, together with the expected result, stored version and
  // ping source.
  struct Case {
    const char* name;
    const char* registered;  // before the run; null: a new install
    const wchar_t* pv;       // what the installer registers, if any
    const char* settings;
    const char* exit_code;
    Result result;
    const char* version_after;  // null: not registered afterwards
    const char* ping_source;
  };
  // Example row "the registered pv wins": the pv 2.1 written below outranks installer_version 2.0
  // in the settings, so 2.1 is stored. Its installsource of sideload becomes the ping's
  // install_source; rows without one expect offline.
  const Case cases[] = {
      {"settings give the version", nullptr, nullptr,
       R"({"installer_version": "2.0"})", "0", Result::kSuccess, "2.0",
       "offline"},
      {"the registered pv wins", nullptr, L"2.1",
       R"({"installer_version": "2.0", "installsource": "sideload"})", "0",
       Result::kSuccess, "2.1", "sideload"},
      {"not JSON: no version, a new app is dropped", nullptr, nullptr,
       "installer_version=2.0", "0", Result::kSuccess, nullptr, "offline"},
      {"a JSON list counts as no settings", nullptr, nullptr,
       R"(["installer_version", "2.0"])", "0", Result::kSuccess, nullptr,
       "offline"},
      {"a failed new install leaves no registration", nullptr, nullptr,
       R"({"installer_version": "2.0"})", "5", Result::kInstallFailed, nullptr,
       "offline"},
      {"a failed update keeps the registration", "1.0", nullptr,
       R"({"installer_version": "2.0"})", "5", Result::kInstallFailed, "1.0",
       "offline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same empty state, with no registry key, no persisted app and no
    // recorded pings.
    test::DeleteNorvKey(HKEY_CURRENT_USER);
    data().RemoveApp(kApp);
    engine_->pings.clear();
    // A registration before the run makes the case an update instead of a new install. A failed
    // update must then keep the 1.0 version.
    if (c.registered) Register(kApp, c.registered);
    if (c.pv) {
      // Writing pv here stands in for what an installer would register during its run.
      test::WriteString(HKEY_CURRENT_USER, GetAppClientsKeyUtf8(kApp), L"pv",
                        c.pv);
    }
    const Outcome outcome =
        Run(kApp, installer(),
            std::string("app=") + kApp + " exit=" + c.exit_code, c.settings);
    EXPECT_EQ(outcome.result, c.result);
    // The last state is read just below, so an empty state list must stop the case here.
    ASSERT_FALSE(outcome.states.empty());
    const UpdateService::UpdateState& last = outcome.states.back();
    EXPECT_EQ(last.app_id, kApp);
    EXPECT_EQ(last.state, c.result == Result::kSuccess ? State::kUpdated
                                                       : State::kUpdateError);
    if (c.result != Result::kSuccess) {
      EXPECT_EQ(last.error_category, UpdateService::ErrorCategory::kInstaller);
      EXPECT_EQ(last.error_code, 5);
      EXPECT_FALSE(last.installer_text.empty());
    }
    // A null version_after means the app must not be registered at all afterwards, which is the
    // case when a new app gets no version or its install fails.
    EXPECT_EQ(data().GetProductVersion(kApp).IsValid(),
              c.version_after != nullptr);
    if (c.version_after) {
      EXPECT_EQ(data().GetProductVersion(kApp).GetString(), c.version_after);
    }
    // Exactly one install ping is sent per run. Its result follows the run's result.
    ASSERT_EQ(engine_->pings.size(), 1u);
    EXPECT_EQ(engine_->pings[0].component.install_source, c.ping_source);
    EXPECT_EQ(engine_->pings[0].params.event_type,
              update_client::kEventInstall);
    EXPECT_EQ(engine_->pings[0].params.result,
              c.result == Result::kSuccess ? update_client::kEventResultSuccess
                                           : update_client::kEventResultError);
  }
}

// The installer writes 40 to its InstallerProgress value and then sleeps, which keeps it running
// long enough for the service to report an installing state carrying that progress.
TEST_F(RunInstallerTest, ProgressAndInstallDataReachTheirEnds) {
  const Outcome outcome =
      Run(kApp, installer(),
          std::string("app=") + kApp + " dword:InstallerProgress=40 sleep=2500",
          R"({"installer_version": "1.0"})", "the data");
  EXPECT_EQ(outcome.result, Result::kSuccess);
  bool saw_progress = false;
  for (const UpdateService::UpdateState& state : outcome.states) {
    // Only installing states are checked. The final updated state is skipped.
    if (state.state != State::kInstalling) continue;
    // -1 until the installer has written its progress.
    saw_progress |= state.install_progress == 40;
    EXPECT_EQ(state.app_id, kApp);
    EXPECT_EQ(state.downloaded_bytes, -1);
    EXPECT_EQ(state.total_bytes, -1);
    EXPECT_EQ(state.error_code, 0);
    EXPECT_TRUE(state.next_version.empty());
    EXPECT_TRUE(state.installer_text.empty());
  }
  // At least one installing state must have carried the written progress of 40.
  EXPECT_TRUE(saw_progress);
  // The installer read the data from the file it was handed.
  EXPECT_EQ(test::ReadString(HKEY_CURRENT_USER, ClientState(kApp),
                             L"TestInstallerData"),
            L"the data");
}

TEST_F(RunInstallerTest, PolicyCanDisableTheInstall) {
  // The policy name is "install" followed by the app id. MakeService must rebuild the service for
  // the configurator to read the new value.
  constants_->policies.SetInt(std::string("install") + kApp, 0);
  MakeService();
  const Outcome outcome = Run(kApp, installer(), std::string("app=") + kApp,
                              R"({"installer_version": "2.0"})");
  // The refusal arrives as a single error state with the named policy error code, and the result
  // is kUpdateCheckFailed.
  EXPECT_EQ(outcome.result, Result::kUpdateCheckFailed);
  ASSERT_EQ(outcome.states.size(), 1u);
  EXPECT_EQ(outcome.states[0].error_code, kErrorAppInstallDisabledByPolicy);
  // The installer never ran.
  EXPECT_EQ(
      test::ReadString(HKEY_CURRENT_USER, ClientState(kApp), L"TestRunCount"),
      L"<none>");
  // A refused install also sends no ping.
  EXPECT_TRUE(engine_->pings.empty());
}

TEST_F(RunInstallerTest, NoPingWhileTheLicenceIsNotAccepted) {
  // While the licence is still required, the install itself succeeds. Only the ping is withheld.
  data().SetEulaRequired(true);
  const Outcome outcome = Run(kApp, installer(), std::string("app=") + kApp,
                              R"({"installer_version": "2.0"})");
  EXPECT_EQ(outcome.result, Result::kSuccess);
  EXPECT_TRUE(engine_->pings.empty());
}

// Builds an offline bundle under the executable dir: Offline/<offline id>/<app id>/setup.exe next
// to an OfflineManifest.gup. The manifest names setup.exe with its arguments, version 4.5 and
// install data under the index "tagged". The command it resolves is then run.
TEST_F(RunInstallerTest, InstallsWhatAnOfflineManifestNames) {
  // COM is initialized as MTA on this thread for the whole test.
  base::win::ComInitializer com(base::win::ComInitializer::kMTA);
  base::FilePath program_dir;
  ASSERT_TRUE(
      base::PathService::Get(base::PathKey::ExecutableDir, &program_dir));
  const std::wstring offline_id = L"{0f0f0f0f-4141-4141-8141-414141414141}";
  const base::FilePath offline_dir =
      program_dir.AppendComponent(L"Offline").AppendComponent(offline_id);
  const base::FilePath app_dir =
      offline_dir.AppendComponent(base::Utf8ToWide(kApp));
  ASSERT_TRUE(base::CreateDirectoryWithParents(app_dir));
  ASSERT_TRUE(
      base::CopyFile(installer(), app_dir.AppendComponent(L"setup.exe")));
  ASSERT_TRUE(
      base::WriteFile(offline_dir.AppendComponent(L"OfflineManifest.gup"),
                      std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<response protocol="3.0">
  <app appid=")") + kApp + R"(" status="ok">
    <data index="tagged">offline data</data>
    <updatecheck status="ok"><manifest version="4.5"><actions>
      <action event="install" run="setup.exe" arguments="app=)" +
                          kApp +
                          R"("/>
    </actions></manifest></updatecheck>
  </app>
</response>)"));

  OfflineRequirements requirements;
  std::string version;
  base::FilePath path;
  std::string arguments;
  std::string install_data;
  // The requirements, version, path, arguments and install data are all output parameters filled
  // from the manifest entry for the "tagged" index.
  LoadOfflineInstallCommand(offline_id, kApp, "tagged", requirements, version,
                            path, arguments, install_data);
  // An empty path means no command was resolved, and running it would be meaningless.
  ASSERT_FALSE(path.empty());
  const Outcome outcome =
      Run(kApp, path, arguments,
          R"({"installer_version": ")" + version + R"("})", install_data);
  // The bundle is removed before the checks run, so the next run starts without it.
  base::DeletePathRecursively(program_dir.AppendComponent(L"Offline"));

  EXPECT_EQ(outcome.result, Result::kSuccess);
  EXPECT_EQ(data().GetProductVersion(kApp).GetString(), "4.5");
  EXPECT_EQ(test::ReadString(HKEY_CURRENT_USER, ClientState(kApp),
                             L"TestInstallerData"),
            L"offline data");
}

TEST_F(RunInstallerTest, WindowsInstallerPackage) {
  const base::FilePath msi = temp_.GetPath().AppendComponent(L"offline.msi");
  // The package sits one folder above the win directory. It is copied to the temp dir so its log
  // file is written next to the copy.
  ASSERT_TRUE(base::CopyFile(
      dir_.DirName().AppendComponent(L"run_installer.msi"), msi));
  base::ProcessLaunchOptions options;
  // Waiting for msiexec makes the uninstall finish before the install starts, and again before the
  // checks run.
  options.wait_for_exit = true;
  const std::wstring remove = L"msiexec /qn /x \"" + msi.value() + L"\"";
  // Removes any install left by an earlier run, so the package installs fresh. Its result is not
  // checked.
  base::LaunchProcess(remove, options);

  const Outcome outcome =
      Run(kMsiApp, msi, "", R"({"installer_version": "2.0"})");
  base::LaunchProcess(remove, options);

  EXPECT_EQ(outcome.result, Result::kSuccess);
  EXPECT_EQ(outcome.states.back().state, State::kUpdated);
  // The package registered its own version.
  EXPECT_EQ(data().GetProductVersion(kMsiApp).GetString(), "3.1.0.0");
  // The log is expected at the package path with ".log" appended.
  EXPECT_TRUE(base::PathExists(base::FilePath(msi.value() + L".log")));
}

}  // namespace
}  // namespace updater
