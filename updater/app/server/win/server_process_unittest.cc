// The server mode as clients meet it: the test registers the test-only
// program as the local server of the updater's classes (HKLM
// LocalServer32, with the type libraries of updater.exe for the
// marshaller), and COM starts it on the first activation. Its test file
// points it at the local test update server, with short keep-alive and
// idle times.

#include <windows.h>

#include <oleauto.h>
#include <tlhelp32.h>
#include <wrl/client.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/files/file_operations.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/process/process.h"
#include "base/string_util.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/time/time.h"
#include "base/utf_string_conversions.h"
#include "base/values.h"
#include "base/win/registry.h"
#include "base/win/scoped_bstr.h"
#include "base/win/scoped_com_initializer.h"
#include "gtest/gtest.h"
#include "updater/app/scope.h"
#include "updater/app/server/win/idl/dynamic_iids.h"
#include "updater/app/server/win/server_process_test_util.h"
#include "updater/app/server/win/server_test_support.h"
#include "updater/app/server/win/idl/updater_idl.h"
#include "updater/app/test_program/update_apps_run.h"
#include "updater/e2e_test_constants.h"
#include "updater/persisted_state_test_util.h"
#include "updater/updater_version.h"
#include "updater/util/registry_util.h"
#include "updater/util/updater_paths.h"

namespace updater {
namespace {

using Microsoft::WRL::ComPtr;

constexpr int kKeepAliveMs = 2000;

// The server's exit codes.
constexpr uint32_t kExitIdle = 75045;
constexpr uint32_t kExitNoGlobalPrefs = 75001;
constexpr uint32_t kExitSwapFailed = 75002;


// What reached a client's object, in order; `Wait` returns once the last
// expected line came.
class Recorder {
 public:
  void Add(std::string line, bool last) {
    base::AutoLock hold(lock_);
    lines_.push_back(std::move(line));
    if (last) done_.Signal();
  }
  std::vector<std::string> Lines() {
    base::AutoLock hold(lock_);
    return lines_;
  }
  std::vector<std::string> Wait() {
    EXPECT_TRUE(done_.TimedWait(base::TimeDelta::FromSeconds(60)));
    // Anything late would show as a line after the completion.
    ::Sleep(200);
    base::AutoLock hold(lock_);
    return lines_;
  }

 private:
  base::Lock lock_;
  std::vector<std::string> lines_;
  base::WaitableEvent done_;
};

class Observer : public DynamicIIDsImpl<IUpdaterObserver> {
 public:
  explicit Observer(Recorder* recorder)
      : DynamicIIDsImpl(GetUpdaterScopeForCurrentProcess()),
        recorder_(recorder) {}
  IFACEMETHODIMP OnStateChange(IUpdateState* state) override {
    LONG value = 0;
    state->get_state(&value);
    recorder_->Add("state " + std::to_string(value), false);
    return S_OK;
  }
  IFACEMETHODIMP OnComplete(ICompleteStatus* status) override {
    LONG code = -1;
    status->get_statusCode(&code);
    recorder_->Add("complete " + std::to_string(code), true);
    return S_OK;
  }

 private:
  Recorder* const recorder_;
};

class AppStatesCallback : public DynamicIIDsImpl<IUpdaterAppStatesCallback> {
 public:
  explicit AppStatesCallback(Recorder* recorder)
      : DynamicIIDsImpl(GetUpdaterScopeForCurrentProcess()),
        recorder_(recorder) {}
  IFACEMETHODIMP Run(VARIANT states) override {
    std::string line = "apps";
    if (states.vt == (VT_ARRAY | VT_DISPATCH)) {
      LONG upper = -1;
      ::SafeArrayGetUBound(states.parray, 1, &upper);
      for (LONG i = 0; i <= upper; ++i) {
        ComPtr<IDispatch> dispatch;
        ::SafeArrayGetElement(states.parray, &i, dispatch.GetAddressOf());
        // Late-bound, as a script would read it.
        DISPID id = 0;
        LPOLESTR name = const_cast<LPOLESTR>(L"appId");
        VARIANT result;
        ::VariantInit(&result);
        DISPPARAMS none = {};
        if (dispatch &&
            SUCCEEDED(dispatch->GetIDsOfNames(IID_NULL, &name, 1, 0, &id)) &&
            SUCCEEDED(dispatch->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET,
                                       &none, &result, nullptr, nullptr)) &&
            result.vt == VT_BSTR) {
          line += " " + base::WideToUtf8(result.bstrVal);
        }
        ::VariantClear(&result);
      }
    }
    recorder_->Add(line, true);
    return S_OK;
  }

 private:
  Recorder* const recorder_;
};


// A boolean preference, or none when absent.
std::optional<bool> FindBool(const base::ValueDict& prefs, const char* key) {
  const base::Value* value = prefs.Find(key);
  if (!value || !value->is_bool()) return std::nullopt;
  return value->GetBool();
}

std::optional<base::ValueDict> ReadGlobalPrefs(UpdaterScope scope) {
  const std::optional<base::FilePath> folder = GetInstallDirectory(scope);
  std::string text;
  if (!folder ||
      !base::ReadFileToString(folder->AppendComponent(L"prefs.json"), &text)) {
    return std::nullopt;
  }
  return base::ReadJsonDict(text);
}

class ServerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(com_.Succeeded());
    test::StartThreadPool();
    RegisterTypeLibraries();
    std::optional<base::ValueDict> info =
        test::ReadServerInfo(test::FromBuildTree(NORV_E2E_SERVER_INFO));
    ASSERT_TRUE(info) << "no server info at " << NORV_E2E_SERVER_INFO;
    server_info_ = std::move(*info);
    test::ResetScope(UpdaterScope::kSystem);
    test::ResetScope(UpdaterScope::kUser);
  }

  void TearDown() override {
    // A server a failed test left behind would hold the preferences.
    if (server_ && server_->HasValidHandle()) {
      ::TerminateProcess(server_->GetHandle(), 1);
      WaitForExit(*server_);
    }
    test::ResetScope(UpdaterScope::kSystem);
    test::ResetScope(UpdaterScope::kUser);
    UnregisterTypeLibraries();
    test::StopThreadPool();
  }

  // The program's test file: the update server, and the server's times.
  void WriteProgramConstants(int idle_ms) {
    ASSERT_TRUE(test::WriteProgramConstants(server_info_, TestProgram()));
    const base::FilePath file =
        TestProgram().DirName().AppendComponent(L"test_constants.json");
    std::string text;
    ASSERT_TRUE(base::ReadFileToString(file, &text));
    std::optional<base::ValueDict> constants = base::ReadJsonDict(text);
    ASSERT_TRUE(constants);
    constants->SetInt("server_keep_alive_ms", kKeepAliveMs);
    constants->SetInt("server_idle_ms", idle_ms);
    const std::optional<std::string> json = base::ValueToJson(*constants);
    ASSERT_TRUE(json);
    ASSERT_TRUE(base::WriteFile(file, *json));
  }

  base::win::ComInitializer com_{base::win::ComInitializer::kMTA};
  base::ValueDict server_info_;
  std::optional<base::Process> server_;
};

// Activation starts the system scope's server; calls without text
// arguments answer their callbacks (an update of all apps only with its
// completion), a null observer is refused over the wire, and the last
// release ends the server with 0 once the keep-alive time has passed.
TEST_F(ServerProcessTest, SystemServerEndsAtTheLastReleaseAfterKeepAlive) {
  WriteProgramConstants(/*idle_ms=*/120000);
  MakeThisVersionActive(UpdaterScope::kSystem);
  ScopedLocalServer local_server(__uuidof(UpdaterSystemClass),
                                 L"--server --system");
  ScopedSystemScopeForTesting system_scope;

  ComPtr<IUpdater2System> updater;
  ASSERT_EQ(::CoCreateInstance(__uuidof(UpdaterSystemClass), nullptr,
                               CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(&updater)),
            S_OK);
  server_ = FindServerProcess();
  ASSERT_TRUE(server_);

  base::win::OwnedBstr version;
  ASSERT_EQ(updater->GetVersion(version.Receive()), S_OK);
  EXPECT_EQ(base::WideToUtf8(version.Get()), kUpdaterVersion);

  EXPECT_EQ(updater->UpdateAll(nullptr), E_INVALIDARG);
  Recorder all;
  auto* observer = reinterpret_cast<IUpdaterObserverSystem*>(
      static_cast<IUpdaterObserver*>(new Observer(&all)));
  ComPtr<IUpdaterObserverSystem> observer_holder(observer);
  ASSERT_EQ(updater->UpdateAll(observer), S_OK);
  // No app is registered: the service's result, but no state.
  const std::vector<std::string> lines = all.Wait();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("complete ", 0), 0u) << lines[0];

  Recorder apps;
  auto* apps_callback = reinterpret_cast<IUpdaterAppStatesCallbackSystem*>(
      static_cast<IUpdaterAppStatesCallback*>(new AppStatesCallback(&apps)));
  ComPtr<IUpdaterAppStatesCallbackSystem> apps_holder(apps_callback);
  ASSERT_EQ(updater->GetAppStates(apps_callback), S_OK);
  EXPECT_EQ(apps.Wait(), (std::vector<std::string>{"apps"}));

  const base::TimeTicks released = base::TimeTicksNow();
  updater.Reset();
  EXPECT_EQ(WaitForExit(*server_), 0u);
  EXPECT_GE(base::TimeTicksNow() - released,
            base::TimeDelta::FromMilliseconds(kKeepAliveMs - 500));
}

// A server whose object is held but that gets no call ends with 75045
// when its idle timer fires.
TEST_F(ServerProcessTest, IdleServerEndsWith75045) {
  WriteProgramConstants(/*idle_ms=*/1500);
  MakeThisVersionActive(UpdaterScope::kSystem);
  ScopedLocalServer local_server(__uuidof(UpdaterSystemClass),
                                 L"--server --system");
  ComPtr<IUpdaterSystem> updater;
  ASSERT_EQ(::CoCreateInstance(__uuidof(UpdaterSystemClass), nullptr,
                               CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(&updater)),
            S_OK);
  server_ = FindServerProcess();
  ASSERT_TRUE(server_);
  EXPECT_EQ(WaitForExit(*server_), kExitIdle);
}

// Under Wine the shipped program's user does not fit the user scope, so
// its server cannot open the global preferences.
TEST_F(ServerProcessTest, UserScopeServerOfTheShippedProgramEndsWith75001) {
  EXPECT_EQ(test::RunWithoutConsole(
                UpdaterProgramFolderForTesting().AppendComponent(
                    L"updater.exe"),
                L"--server", kExitWait),
            kExitNoGlobalPrefs);
}

// Without its local preferences a newer version cannot take over: it ends
// with 75002 and the global preferences stay as they were.
TEST_F(ServerProcessTest, UnopenableLocalPrefsStopTheTakeOver) {
  WriteProgramConstants(/*idle_ms=*/1000);
  const std::optional<base::FilePath> versioned =
      GetVersionedInstallDirectory(UpdaterScope::kSystem);
  ASSERT_TRUE(versioned);
  base::DeletePathRecursively(*versioned);
  ASSERT_TRUE(base::CreateDirectoryWithParents(versioned->DirName()));
  // A file where the version's folder would be.
  ASSERT_TRUE(base::WriteFile(*versioned, std::string("x")));

  EXPECT_EQ(test::RunWithoutConsole(TestProgram(), L"--server --system",
                                    kExitWait),
            kExitSwapFailed);
  std::optional<base::ValueDict> prefs = ReadGlobalPrefs(UpdaterScope::kSystem);
  if (prefs) {
    EXPECT_EQ(prefs->FindString("active_version"), nullptr);
    EXPECT_NE(FindBool(*prefs, "swapping"), std::optional<bool>(true));
  }
  base::DeleteFileOrEmptyDir(*versioned);
}

}  // namespace
}  // namespace updater
