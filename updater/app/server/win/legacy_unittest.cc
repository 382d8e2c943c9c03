// The legacy objects on their own, in this process: the mapping of the
// update service's reports to the legacy state values, the policy value
// object, and the refusals that come before any server work.

#include <windows.h>

#include <oleauto.h>
#include <wrl/client.h>

#include <optional>
#include <string>

#include "base/files/file_operations.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/path_service.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/thread_pool.h"
#include "base/time/time.h"
#include "base/utf_string_conversions.h"
#include "base/win/com_server_module.h"
#include "base/win/registry.h"
#include "base/win/scoped_bstr.h"
#include "base/win/scoped_com_initializer.h"
#include "gtest/gtest.h"
#include "updater/app/server/win/dispatch_impl.h"
#include "updater/app/server/win/idl/updater_idl.h"
#include "updater/app/server/win/legacy_app_command.h"
#include "updater/app/server/win/legacy_main_sequence.h"
#include "updater/app/server/win/legacy_policy_status.h"
#include "updater/app/server/win/legacy_update3web.h"
#include "updater/app/server/win/server_test_support.h"
#include "updater/app/server/win/test/scoped_legacy_admin_check.h"
#include "updater/app/server/win/test/scoped_legacy_main_sequence_wait.h"
#include "updater/app/server/win/test/scoped_type_lib_folder.h"
#include "updater/e2e_test_constants.h"
#include "updater/persisted_state_test_util.h"
#include "updater/util/registry_util.h"

namespace updater {
namespace {

using Microsoft::WRL::ComPtr;
using State = UpdateService::UpdateState::State;

// Each call makes a fresh sampler with the same five-second window and one-second minimum range
// the app objects use, so no sample from one case carries into the next.
ProgressSampler Sampler() {
  return ProgressSampler(base::TimeDelta::FromSeconds(5),
                         base::TimeDelta::FromSeconds(1));
}

// Builds a report only when a state is given, so a nullopt state reaches the branch of
// MakeLegacyCurrentState that has no report at all; only the mapped legacy state value is
// returned.
LONG StateValue(std::optional<State> state, bool has_result, LegacyCall call,
                bool download_requested) {
  std::optional<UpdateService::UpdateState> report;
  if (state) {
    report.emplace();
    report->state = *state;
  }
  ProgressSampler download = Sampler();
  ProgressSampler install = Sampler();
  return MakeLegacyCurrentState(report, has_result, call, download_requested,
                                download, install)
      .state_value;
}

// Each row is one input to the mapping and the legacy number it must give. For example, an
// available update during a running check reads 3 while has_result is false and 4 once it is true,
// but 11 whenever a download was requested, because that flag is tested first. The last row uses a
// value outside the enum, which falls past every case of the switch to the initial value 1.
TEST(LegacyCurrentStateTest, ReportsMapToLegacyStates) {
  const LegacyCall kCheck = LegacyCall::kCheckForUpdateCall;
  const LegacyCall kInstall = LegacyCall::kUpdateOrInstallCall;
  const struct {
    std::optional<State> state;
    bool has_result;
    LegacyCall call;
    bool download_requested;
    LONG expected;
  } kCases[] = {
      {std::nullopt, false, LegacyCall::kNoCall, false, 1},
      {std::nullopt, true, kCheck, false, 17},
      {State::kNotStarted, false, kCheck, false, 1},
      {State::kCheckingForUpdates, false, kCheck, false, 3},
      // A check shows 3 until its completion is stored.
      {State::kUpdateAvailable, false, kCheck, false, 3},
      {State::kUpdateAvailable, true, kCheck, false, 4},
      {State::kUpdateAvailable, false, kCheck, true, 11},
      {State::kUpdateAvailable, false, kInstall, false, 4},
      {State::kDownloading, false, kInstall, false, 7},
      {State::kDecompressing, false, kInstall, false, 9},
      {State::kPatching, false, kInstall, false, 10},
      {State::kInstalling, false, kInstall, false, 13},
      {State::kUpdated, false, kInstall, false, 13},
      {State::kUpdated, true, kInstall, false, 14},
      {State::kNoUpdate, false, kCheck, false, 3},
      {State::kNoUpdate, true, kCheck, false, 16},
      {State::kUpdateError, false, kInstall, false, 17},
      {static_cast<State>(42), true, kInstall, false, 1},
  };
  // The failure message prints the state as an integer, or -1 when there is no report, followed by
  // has_result, to identify the failing row.
  for (const auto& c : kCases) {
    EXPECT_EQ(StateValue(c.state, c.has_result, c.call, c.download_requested),
              c.expected)
        << (c.state ? static_cast<int>(*c.state) : -1) << " " << c.has_result;
  }
}

// Feeds one error report through MakeLegacyCurrentState and checks each field. error_code and
// extra_code1 each appear twice because the function copies them into both the plain fields and
// the installer-result fields.
TEST(LegacyCurrentStateTest, ValuesComeFromTheLastReport) {
  UpdateService::UpdateState report;
  report.state = State::kUpdateError;
  report.next_version = "1.2.3";
  report.error_code = 1603;
  report.extra_code1 = 7;
  report.installer_text = "failed";
  report.installer_cmd_line = "run me";
  ProgressSampler download = Sampler();
  ProgressSampler install = Sampler();
  const LegacyCurrentState values = MakeLegacyCurrentState(
      report, true, LegacyCall::kUpdateOrInstallCall, false, download, install);
  EXPECT_EQ(values.state_value, 17);
  EXPECT_EQ(values.available_version, L"1.2.3");
  // Counts without a value read as all ones.
  EXPECT_EQ(values.bytes_downloaded, 4294967295u);
  EXPECT_EQ(values.total_bytes_to_download, 4294967295u);
  EXPECT_EQ(values.download_time_remaining_ms, -1);
  EXPECT_EQ(values.install_progress, -1);
  EXPECT_EQ(values.error_code, 1603);
  EXPECT_EQ(values.installer_result_code, 1603);
  EXPECT_EQ(values.extra_code1, 7);
  EXPECT_EQ(values.installer_result_extra_code1, 7);
  EXPECT_EQ(values.completion_message, L"failed");
  EXPECT_EQ(values.post_install_launch_command_line, L"run me");
  // MakeLegacyCurrentState never sets next_retry_time, is_canceled, post_install_url or
  // post_install_action, so these checks see LegacyCurrentState's own defaults.
  EXPECT_EQ(values.next_retry_time, 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(values.is_canceled, VARIANT_FALSE);
  EXPECT_EQ(values.post_install_url, L"");
  EXPECT_EQ(values.post_install_action, 0);
}

// Runs each test in a multithreaded COM apartment with the thread pool started and the type
// library folder pointed at the test program folder, so late-bound calls can find type
// information.
class LegacyObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(com_.Succeeded());
    SetTypeLibFolderForTesting(&program_folder_);
    test::StartThreadPool();
    // The server's main sequence is the test's thread, which does not run
    // tasks meanwhile.
    MakeAppServerOnThisThread();
  }
  // Undoes SetUp, and any admin-check override a test installed, in reverse order, so that no
  // test's override reaches the next test.
  void TearDown() override {
    SetLegacyAdminCheckForTesting(nullptr);
    test::StopThreadPool();
    SetTypeLibFolderForTesting(nullptr);
  }

  // Initialized as a member before SetUp runs; SetUp only asserts that it succeeded.
  base::win::ComInitializer com_{base::win::ComInitializer::kMTA};
  const base::FilePath program_folder_ = UpdaterProgramFolderForTesting();
};

// Builds a value object with no conflict and checks its getters, its refusal of null outputs, the
// scope-specific interface it answers, and reading its value through late binding.
TEST_F(LegacyObjectsTest, PolicyValueWithoutConflict) {
  ComPtr<PolicyStatusValueImpl> value;
  ASSERT_EQ(base::win::MakeAndInitialize<PolicyStatusValueImpl>(
                &value, "Default", "270", false, "", ""),
            S_OK);
  VARIANT_BOOL has_conflict = VARIANT_TRUE;
  ASSERT_EQ(value->get_hasConflict(&has_conflict), S_OK);
  EXPECT_EQ(has_conflict, VARIANT_FALSE);
  base::win::OwnedBstr conflict_value;
  ASSERT_EQ(value->get_conflictValue(conflict_value.Receive()), S_OK);
  // The empty conflict value comes back as an allocated BSTR of length zero, not as a null BSTR.
  ASSERT_NE(conflict_value.Get(), nullptr);
  EXPECT_EQ(conflict_value.Length(), 0u);
  EXPECT_EQ(value->get_source(nullptr), E_INVALIDARG);
  EXPECT_EQ(value->get_hasConflict(nullptr), E_INVALIDARG);

  // A user-scope process: the system name is the other scope's.
  ComPtr<IPolicyStatusValueSystem> system;
  EXPECT_EQ(value->QueryInterface(IID_PPV_ARGS(&system)), E_NOINTERFACE);
  ComPtr<IPolicyStatusValueUser> user;
  EXPECT_EQ(value->QueryInterface(IID_PPV_ARGS(&user)), S_OK);

  // Late-bound through the program's type information.
  DISPID id = 0;
  LPOLESTR name = const_cast<LPOLESTR>(L"value");
  ASSERT_EQ(value->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
  VARIANT result;
  ::VariantInit(&result);
  DISPPARAMS none = {};
  // A property get with no arguments on the dispatch id found for "value" returns the stored text
  // as a BSTR; the VARIANT is cleared afterwards to free it.
  ASSERT_EQ(value->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result,
                          nullptr, nullptr),
            S_OK);
  ASSERT_EQ(V_VT(&result), VT_BSTR);
  EXPECT_EQ(std::wstring(V_BSTR(&result)), L"270");
  ::VariantClear(&result);
}

// Refusals that need no server: null outputs, the index, an install by a
// caller who is not an administrator (the bundle stays empty).
TEST_F(LegacyObjectsTest, BundleRefusesBeforeAnyServerWork) {
  // The bundle is made from the entry object directly, not through COM activation.
  ComPtr<Update3WebImpl> entry(new Update3WebImpl());
  EXPECT_EQ(entry->createAppBundleWeb(nullptr), E_INVALIDARG);
  ComPtr<IDispatch> dispatch;
  ASSERT_EQ(entry->createAppBundleWeb(&dispatch), S_OK);
  ComPtr<IAppBundleWeb> bundle;
  ASSERT_EQ(dispatch.As(&bundle), S_OK);

  // Every admin check in this test now fails, so createApp is refused inside the app's
  // initialization before any registration, and no app is stored.
  SetLegacyAdminCheckForTesting([]() -> HRESULT { return E_ACCESSDENIED; });
  base::win::OwnedBstr app_id(L"{5e2a0d41-e2e-full}");
  EXPECT_EQ(bundle->createApp(app_id.Get(), nullptr, nullptr, nullptr),
            E_ACCESSDENIED);
  ComPtr<IDispatch> app;
  // Index 0 with no app gives E_UNEXPECTED, whereas index 1 and a null output fail argument checks
  // that run before the app is looked at.
  EXPECT_EQ(bundle->get_appWeb(0, &app), E_UNEXPECTED);
  EXPECT_EQ(bundle->get_appWeb(1, &app), E_INVALIDARG);
  EXPECT_EQ(bundle->get_appWeb(0, nullptr), E_INVALIDARG);
  EXPECT_EQ(bundle->pause(), E_NOTIMPL);
  EXPECT_EQ(bundle->initialize(), S_OK);

  // Updates need no administrator and register nothing.
  ASSERT_EQ(bundle->createInstalledApp(app_id.Get()), S_OK);
  ASSERT_EQ(bundle->get_appWeb(0, &app), S_OK);
  ComPtr<IAppWeb> app_web;
  ASSERT_EQ(app.As(&app_web), S_OK);
  EXPECT_EQ(app_web->get_appId(nullptr), E_INVALIDARG);
  EXPECT_EQ(app_web->get_currentState(nullptr), E_INVALIDARG);
  EXPECT_EQ(app_web->put_serverInstallDataIndex(nullptr), E_INVALIDARG);
  base::win::OwnedBstr empty(L"");
  // An empty but non-null BSTR is accepted as an index; only a null one is refused.
  EXPECT_EQ(app_web->put_serverInstallDataIndex(empty.Get()), S_OK);
  ComPtr<IDispatch> state;
  ASSERT_EQ(app_web->get_currentState(&state), S_OK);
  ComPtr<ICurrentState> current;
  ASSERT_EQ(state.As(&current), S_OK);
  LONG value = 0;
  // No service call was started, so there is neither a report nor a result, and the state reads as
  // the initial value 1.
  ASSERT_EQ(current->get_stateValue(&value), S_OK);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(current->get_errorCode(nullptr), E_INVALIDARG);
}

// The launcher, in process: under Wine's type-library marshaller a proxy of
// an interface with string arguments cannot be made (E_NOTIMPL), so its
// clients' view is taken here. The handle it gives can be waited on and
// read, not used to terminate; refused arguments start nothing.
TEST_F(LegacyObjectsTest,
       LauncherRunsAMachineCommandAndHandsOutAWaitableHandle) {
  // The test's thread stands for the server's main sequence, which the
  // command's completion posts to.
  const std::wstring app_id = L"{5e2a0d41-legacy-launcher}";
  // Places a copy of the child program under the program files folder and registers a command line
  // for it under the app's machine key, so the launcher has a registered command to run.
  base::FilePath program_files;
  ASSERT_TRUE(
      base::PathService::Get(base::PathKey::ProgramFilesDir, &program_files));
  const base::FilePath folder =
      program_files.AppendComponent(L"NorvLegacyLauncherTest");
  ASSERT_TRUE(base::CreateDirectoryWithParents(folder));
  const base::FilePath child = folder.AppendComponent(L"child.exe");
  ASSERT_TRUE(
      base::CopyFile(test::FromBuildTree(APP_COMMAND_TEST_CHILD), child));
  const std::wstring command_key = GetAppCommandKey(app_id, L"cmd");
  {
    base::win::RegistryKey key(HKEY_LOCAL_MACHINE, command_key.c_str(),
                               AddWow6432Flag(KEY_ALL_ACCESS));
    ASSERT_TRUE(key.Valid());
    // The registered command line quotes the child's path and passes it one argument.
    const std::wstring format = L"\"" + child.value() + L"\" x";
    ASSERT_EQ(key.WriteValue(L"CommandLine", format.c_str()), ERROR_SUCCESS);
  }

  // Created in process through the system launcher interface id; the loop then checks that the
  // same object answers the other launcher interfaces but not IDispatch.
  ComPtr<IProcessLauncher2> launcher;
  ASSERT_EQ(base::win::CreateComInstance<ProcessLauncherImpl>(
                __uuidof(IProcessLauncher2System),
                reinterpret_cast<void**>(launcher.GetAddressOf())),
            S_OK);
  ComPtr<IUnknown> face;
  for (const IID* iid :
       {&__uuidof(IProcessLauncher), &__uuidof(IProcessLauncherSystem),
        &__uuidof(IProcessLauncher2)}) {
    EXPECT_EQ(launcher->QueryInterface(*iid, &face), S_OK);
  }
  EXPECT_EQ(launcher->QueryInterface(IID_IDispatch, &face), E_NOINTERFACE);
  // Only LaunchCmdElevated is implemented; the other launch methods return E_NOTIMPL whatever
  // their arguments.
  EXPECT_EQ(launcher->LaunchCmdLine(nullptr), E_NOTIMPL);
  EXPECT_EQ(launcher->LaunchBrowser(0, nullptr), E_NOTIMPL);
  EXPECT_EQ(launcher->LaunchCmdLineEx(nullptr, nullptr, nullptr, nullptr),
            E_NOTIMPL);

  std::wstring id = app_id;
  std::wstring cmd = L"cmd";
  std::wstring empty;
  std::wstring unregistered = L"unregistered";
  // Starts as a marker so the test can tell that no refused call writes the output.
  ULONG_PTR handle = 0x1234;
  const DWORD self = ::GetCurrentProcessId();
  // An empty app id and a null output are refused with E_INVALIDARG; an unregistered command name
  // and an unknown caller process also fail.
  EXPECT_EQ(
      launcher->LaunchCmdElevated(empty.data(), cmd.data(), self, &handle),
      E_INVALIDARG);
  EXPECT_EQ(launcher->LaunchCmdElevated(id.data(), cmd.data(), self, nullptr),
            E_INVALIDARG);
  EXPECT_TRUE(FAILED(launcher->LaunchCmdElevated(id.data(), unregistered.data(),
                                                 self, &handle)));
  // No process has this id: process ids are multiples of four.
  EXPECT_TRUE(FAILED(
      launcher->LaunchCmdElevated(id.data(), cmd.data(), 0x7FFFFFF3, &handle)));
  // After the four refused calls, the output still holds the marker.
  EXPECT_EQ(handle, 0x1234u);

  // The caller's process id is this test's own, so the launch succeeds and returns a process
  // handle as a pointer-sized integer.
  ASSERT_EQ(launcher->LaunchCmdElevated(id.data(), cmd.data(), self, &handle),
            S_OK);
  const HANDLE process = reinterpret_cast<HANDLE>(handle);
  // Waits up to a minute for the child to exit; the handle can be waited on and its exit code
  // read, but TerminateProcess on it fails.
  EXPECT_EQ(::WaitForSingleObject(process, 60000), WAIT_OBJECT_0);
  DWORD exit_code = STILL_ACTIVE;
  EXPECT_TRUE(::GetExitCodeProcess(process, &exit_code));
  EXPECT_NE(exit_code, static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_FALSE(::TerminateProcess(process, 1));
  ::CloseHandle(process);

  // References to the launcher are dropped before the registry key and folder it used are removed;
  // the app's whole key under kClientsKey is deleted recursively.
  launcher.Reset();
  face.Reset();
  base::win::RegistryKey(HKEY_LOCAL_MACHINE, kClientsKey,
                         AddWow6432Flag(KEY_ALL_ACCESS))
      .DeleteKey(app_id.c_str(), /*recursive=*/true);
  base::DeletePathRecursively(folder);
}

// On the main sequence (this test's thread) the work runs at once: an app
// released there removes its registration without waiting. Elsewhere the
// caller gives up after the wait when the main sequence does not answer.
TEST_F(LegacyObjectsTest, MainSequenceWorkRunsInlineThereAndTimesOutElsewhere) {
  // Called from this thread, which is the main sequence, the task runs inline and returns 7 well
  // within five seconds.
  const base::TimeTicks start = base::TimeTicksNow();
  EXPECT_EQ(RunOnMainSequenceAndWait<int>(
                base::BindOnce([]() -> std::optional<int> { return 7; })),
            7);
  EXPECT_LT(base::TimeTicksNow() - start, base::TimeDelta::FromSeconds(5));

  // The 200 ms wait is installed through a pointer to this local, and the pointer is cleared again
  // before the local goes out of scope.
  const base::TimeDelta wait = base::TimeDelta::FromMilliseconds(200);
  SetLegacyMainSequenceWaitForTesting(&wait);
  // Starts at 1 so that finding nullopt shows the pool task really stored the timed-out result.
  std::optional<int> answer = 1;
  base::WaitableEvent done;
  // This thread does not run its tasks meanwhile: nothing answers.
  base::PostPoolTask(
      FROM_HERE, base::TaskTraits().WithMayBlock(),
      base::BindOnce(
          [](std::optional<int>* answer, base::WaitableEvent* done) {
            *answer = RunOnMainSequenceAndWait<int>(
                base::BindOnce([]() -> std::optional<int> { return 7; }));
            done->Signal();
          },
          &answer, &done));
  // This thread blocks here and runs no tasks, so nothing answers the pool task's request and it
  // returns nullopt after 200 ms.
  ASSERT_TRUE(done.TimedWait(base::TimeDelta::FromSeconds(30)));
  EXPECT_EQ(answer, std::nullopt);
  SetLegacyMainSequenceWaitForTesting(nullptr);
}

}  // namespace
}  // namespace updater
