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

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/files/file_operations.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/process/process.h"
#include "base/string_util.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/run_loop.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/single_thread_executor.h"
#include "base/threading/thread.h"
#include "base/time/time.h"
#include "base/utf_string_conversions.h"
#include "base/uuid.h"
#include "base/values.h"
#include "base/win/registry.h"
#include "base/win/scoped_bstr.h"
#include "base/win/scoped_com_initializer.h"
#include "conduit/core/test/child_pipe.h"
#include "conduit/core/test/process_node.h"
#include "conduit/core/transport_init.h"
#include "conduit/public/cpp/bindings/connector.h"
#include "conduit/public/cpp/bindings/isolated_connection.h"
#include "conduit/public/cpp/bindings/lib/wire_format.h"
#include "conduit/public/cpp/platform/named_platform_channel.h"
#include "enterprise_companion/telemetry_logger/proto/log_request.pb.h"
#include "gtest/gtest.h"
#include "updater/app/scope.h"
#include "updater/app/server/win/idl/dynamic_iids.h"
#include "updater/app/server/win/idl/test/proxy_stub_registration.h"
#include "updater/app/server/win/idl/updater_idl.h"
#include "updater/app/server/win/server_process_test_util.h"
#include "updater/app/server/win/server_test_support.h"
#include "updater/app/test_program/update_apps_run.h"
#include "updater/e2e_test_constants.h"
#include "updater/e2e_test_requests.h"
#include "updater/ipc/server_names.h"
#include "updater/ipc/update_service_internal_proxy_conduit.h"
#include "updater/ipc/update_service_proxy_conduit.h"
#include "updater/persisted_state_test_util.h"
#include "updater/protos/telemetry.pb.h"
#include "updater/remote_event_logger.h"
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

// A service of the test program, routed to by the class's AppID as COM
// routes the system classes to the updater's services; all removed at the
// end.
class ScopedServerService {
 public:
  ScopedServerService(const CLSID& clsid, const std::wstring& switches)
      : appid_(L"Software\\Classes\\AppID\\" + StringFromGuid(clsid)),
        clsid_key_(ClsidKey(clsid)),
        // Wine's COM reads at most 38 characters of "LocalService".
        name_(L"NorvServerTest" + std::to_wstring(::GetCurrentProcessId())) {
    manager_ = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    EXPECT_TRUE(manager_) << ::GetLastError();
    const std::wstring command =
        base::QuoteProgramForCommandLine(TestProgram().value()) + L" " +
        switches;
    service_ = ::CreateServiceW(
        manager_, name_.c_str(), name_.c_str(), SERVICE_ALL_ACCESS,
        SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
        command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(service_) << ::GetLastError();
    WriteKey(clsid_key_, L"AppID", StringFromGuid(clsid));
    WriteKey(appid_, L"LocalService", name_);
    // Wine's COM passes "ServiceParams" as the start arguments, where
    // Windows reads "ServiceParameters".
    WriteKey(appid_, L"ServiceParams", L"--com-service");
  }
  ~ScopedServerService() {
    if (service_) {
      SERVICE_STATUS status = {};
      ::ControlService(service_, SERVICE_CONTROL_STOP, &status);
      WaitForState(SERVICE_STOPPED);
      ::DeleteService(service_);
      ::CloseServiceHandle(service_);
    }
    if (manager_) ::CloseServiceHandle(manager_);
    for (const std::wstring& key : {appid_, clsid_key_}) {
      ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.c_str());
      ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, 0);
    }
  }

  SC_HANDLE get() const { return service_; }

  // The status once it is `state`, or the last one read after 60 s.
  SERVICE_STATUS WaitForState(DWORD state) const {
    SERVICE_STATUS status = {};
    const base::TimeTicks end = base::TimeTicksNow() + kExitWait;
    while (::QueryServiceStatus(service_, &status) &&
           status.dwCurrentState != state && base::TimeTicksNow() < end) {
      ::Sleep(50);
    }
    return status;
  }

 private:
  const std::wstring appid_;
  const std::wstring clsid_key_;
  const std::wstring name_;
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

// A service's process, and the wake process one starts, must not outlive
// their test: they would hold the preferences that the next test resets.
void WaitForTestProgramsToEnd() {
  for (;;) {
    std::vector<base::Process> found = FindTestProgramProcesses(
        {kServerSwitch, kWindowsServiceSwitch, kWakeSwitch});
    if (found.empty()) return;
    ASSERT_TRUE(WaitForExit(found.front()));
  }
}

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

class Callback : public DynamicIIDsImpl<IUpdaterCallback> {
 public:
  explicit Callback(Recorder* recorder)
      : DynamicIIDsImpl(GetUpdaterScopeForCurrentProcess()),
        recorder_(recorder) {}
  IFACEMETHODIMP Run(LONG result) override {
    recorder_->Add("run " + std::to_string(result), true);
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

  // The program's test file: the update server, the server's times, and
  // the members of `extra`.
  void WriteProgramConstants(int idle_ms, base::ValueDict extra = {}) {
    ASSERT_TRUE(test::WriteProgramConstants(server_info_, TestProgram()));
    const base::FilePath file =
        TestProgram().DirName().AppendComponent(L"test_constants.json");
    std::string text;
    ASSERT_TRUE(base::ReadFileToString(file, &text));
    std::optional<base::ValueDict> constants = base::ReadJsonDict(text);
    ASSERT_TRUE(constants);
    constants->SetInt("server_keep_alive_ms", kKeepAliveMs);
    constants->SetInt("server_idle_ms", idle_ms);
    for (auto [key, value] : extra) constants->SetValue(key, std::move(value));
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

// Texts cross the process boundary whole: an app id of thousands of
// characters, with characters outside ASCII and beyond the basic plane,
// registers and is listed as it was sent.
TEST_F(ServerProcessTest, LongAndNonAsciiAppIdArrivesWhole) {
  WriteProgramConstants(/*idle_ms=*/120000);
  MakeThisVersionActive(UpdaterScope::kSystem);
  ScopedLocalServer local_server(__uuidof(UpdaterSystemClass),
                                 L"--server --system");
  ScopedSystemScopeForTesting system_scope;
  ComPtr<IUpdaterSystem> updater;
  ASSERT_EQ(::CoCreateInstance(__uuidof(UpdaterSystemClass), nullptr,
                               CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(&updater)),
            S_OK);
  server_ = FindServerProcess();
  ASSERT_TRUE(server_);

  const std::wstring app_id =
      L"{long-" + std::wstring(3000, L'a') + L"-\u00e9\u65e5\U0001F600}";
  Recorder registered;
  ComPtr<IUpdaterCallbackSystem> callback(
      reinterpret_cast<IUpdaterCallbackSystem*>(
          static_cast<IUpdaterCallback*>(new Callback(&registered))));
  ASSERT_EQ(updater->RegisterApp(app_id.c_str(), L"", L"", L"", L"1.0", L"",
                                 callback.Get()),
            S_OK);
  EXPECT_EQ(registered.Wait(), (std::vector<std::string>{"run 0"}));

  Recorder apps;
  ComPtr<IUpdaterAppStatesCallbackSystem> apps_callback(
      reinterpret_cast<IUpdaterAppStatesCallbackSystem*>(
          static_cast<IUpdaterAppStatesCallback*>(
              new AppStatesCallback(&apps))));
  ASSERT_EQ(updater->GetAppStates(apps_callback.Get()), S_OK);
  EXPECT_EQ(apps.Wait(),
            (std::vector<std::string>{"apps " + base::WideToUtf8(app_id)}));
  updater.Reset();
  EXPECT_EQ(WaitForExit(*server_), 0u);
}

// Arguments the server refuses arrive as sent and are refused before
// anything is posted: no callback runs and no app is registered.
TEST_F(ServerProcessTest, InvalidArgumentsAreRefusedOverCom) {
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

  Recorder unused;
  ComPtr<IUpdaterCallbackSystem> callback(
      reinterpret_cast<IUpdaterCallbackSystem*>(
          static_cast<IUpdaterCallback*>(new Callback(&unused))));
  ComPtr<IUpdaterObserverSystem> observer(
      reinterpret_cast<IUpdaterObserverSystem*>(
          static_cast<IUpdaterObserver*>(new Observer(&unused))));
  const std::wstring too_long(16385, L'a');
  const wchar_t lone_surrogate[] = {L'a', 0xD800, L'b', 0};
  struct Case {
    const char* name;
    const wchar_t* app_id;
    const wchar_t* version;
  } const registrations[] = {
      {"empty app id", L"", L"1.0"},
      {"16,385-character app id", too_long.c_str(), L"1.0"},
      {"lone surrogate", lone_surrogate, L"1.0"},
      {"bad version", L"app", L"1.x"},
  };
  for (const Case& c : registrations) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(updater->RegisterApp2(c.app_id, L"", L"", L"", c.version, L"",
                                    L"", callback.Get()),
              E_INVALIDARG);
  }
  // Eleven bytes of language: one more than taken.
  EXPECT_EQ(
      updater->CheckForUpdate2(L"app", 0, 0, L"en-US-abcde", observer.Get()),
      E_INVALIDARG);
  EXPECT_EQ(updater->CheckForUpdate2(L"app", 0, 0, L"en", nullptr),
            E_INVALIDARG);

  Recorder apps;
  ComPtr<IUpdaterAppStatesCallbackSystem> apps_callback(
      reinterpret_cast<IUpdaterAppStatesCallbackSystem*>(
          static_cast<IUpdaterAppStatesCallback*>(
              new AppStatesCallback(&apps))));
  ASSERT_EQ(updater->GetAppStates(apps_callback.Get()), S_OK);
  EXPECT_EQ(apps.Wait(), (std::vector<std::string>{"apps"}));
  EXPECT_TRUE(unused.Lines().empty());
  updater.Reset();
  EXPECT_EQ(WaitForExit(*server_), 0u);
}

// A server killed while it took over leaves "swapping" set in the global
// preferences, with its own version active; every later start takes over
// again before it serves. Here each attempt fails (a file stands where the
// version's folder should be, so its local preferences cannot be opened),
// ends with 75002 and leaves the state for the next one.
TEST_F(ServerProcessTest, TakeOverLeftByAKilledServerIsRepeated) {
  WriteProgramConstants(/*idle_ms=*/1000);
  MakeThisVersionActive(UpdaterScope::kSystem, /*swapping=*/true);
  const std::optional<base::FilePath> versioned =
      GetVersionedInstallDirectory(UpdaterScope::kSystem);
  ASSERT_TRUE(versioned);
  base::DeletePathRecursively(*versioned);
  ASSERT_TRUE(base::WriteFile(*versioned, std::string("x")));
  const std::optional<base::FilePath> folder =
      GetInstallDirectory(UpdaterScope::kSystem);
  ASSERT_TRUE(folder);
  const base::FilePath history =
      folder->AppendComponent(L"updater_history.jsonl");
  // The history outlives the scope's reset: only what follows counts.
  const size_t history_start = test::FileSize(history);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(
        test::RunWithoutConsole(TestProgram(), L"--server --system", kExitWait),
        kExitSwapFailed);
    const std::string text = test::TextSince(history, history_start);
    size_t starts = 0;
    for (size_t at = text.find("\"bound\":\"START\""); at != std::string::npos;
         at = text.find("\"bound\":\"START\"", at + 1)) {
      const size_t line_end = text.find('\n', at);
      if (text.substr(at, line_end - at).find("\"eventType\":\"ACTIVATE\"") !=
          std::string::npos) {
        ++starts;
      }
    }
    EXPECT_EQ(starts, static_cast<size_t>(attempt));
    std::optional<base::ValueDict> prefs =
        ReadGlobalPrefs(UpdaterScope::kSystem);
    ASSERT_TRUE(prefs);
    const std::string* active = prefs->FindString("active_version");
    ASSERT_TRUE(active);
    EXPECT_EQ(*active, kUpdaterVersion);
    EXPECT_EQ(FindBool(*prefs, "swapping"), std::optional<bool>(true));
  }
  base::DeleteFileOrEmptyDir(*versioned);
}

// One run of the test client (test/server_test_client.cc) for `app_id`,
// started without a window; an invalid process when it cannot start.
base::Process StartTestClient(const std::wstring& app_id) {
  std::wstring command = base::QuoteProgramForCommandLine(
                             test::FromBuildTree(SERVER_TEST_CLIENT).value()) +
                         L" " + app_id;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info)) {
    return base::Process();
  }
  ::CloseHandle(info.hThread);
  return base::Process(info.hProcess);
}

// A hundred client processes at once against the one server: each
// registers its app, checks it against the update server and lists the
// apps, its check's states arriving before exactly one completion (the
// client program verifies that and ends with 0). Every app persists and
// the server ends with 0 once the last client is gone.
TEST_F(ServerProcessTest, HundredClientsAtOnce) {
  constexpr int kClients = 100;
  constexpr int kIdleMs = 120000;
  WriteProgramConstants(kIdleMs);
  MakeThisVersionActive(UpdaterScope::kSystem);
  ScopedLocalServer local_server(__uuidof(UpdaterSystemClass),
                                 L"--server --system");
  // Wine starts a server for every activation that comes before one has
  // registered its classes; the test's own object has the server running
  // before the clients start, as a busy machine's would be.
  ComPtr<IUpdaterSystem> held;
  ASSERT_EQ(::CoCreateInstance(__uuidof(UpdaterSystemClass), nullptr,
                               CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(&held)),
            S_OK);
  // Every server seen while the clients run: one lookup can miss a server
  // whose command line cannot be read at that moment, and the one that
  // served may be gone before the last lookup.
  std::vector<base::Process> servers;
  const auto add_servers = [&servers] {
    for (base::Process& found : FindServerProcesses()) {
      if (std::none_of(servers.begin(), servers.end(),
                       [&found](const base::Process& known) {
                         return known.GetPid() == found.GetPid();
                       })) {
        servers.push_back(std::move(found));
      }
    }
  };
  add_servers();
  std::vector<base::Process> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(StartTestClient(L"app-" + std::to_wstring(i)));
    ASSERT_TRUE(clients.back().HasValidHandle()) << "client " << i;
  }
  add_servers();
  for (int i = 0; i < kClients; ++i) {
    uint32_t exit_code = 0;
    ASSERT_TRUE(clients[i].WaitForExitWithTimeout(
        base::TimeDelta::FromSeconds(600), &exit_code))
        << "client " << i;
    EXPECT_EQ(exit_code, 0u) << "client " << i;
    if (i == 0) held.Reset();
  }
  // Should a server still have been started beside the first, it waits for
  // the preferences that the serving one holds: one that gets them while
  // clients remain serves too (0), one that gets them once the clients are
  // gone has nothing to serve and ends when idle (75045), one that waits
  // longer than the lock allows ends with 75001.
  add_servers();
  ASSERT_FALSE(servers.empty());
  int served = 0;
  std::string codes;
  for (base::Process& server : servers) {
    uint32_t code = 0;
    ASSERT_TRUE(server.WaitForExitWithTimeout(
        base::TimeDelta::FromMilliseconds(kIdleMs) + kExitWait, &code));
    codes += " " + std::to_string(server.GetPid()) + ":" + std::to_string(code);
    if (code == 0) {
      ++served;
    } else {
      EXPECT_TRUE(code == kExitIdle || code == kExitNoGlobalPrefs) << code;
    }
  }
  EXPECT_GE(served, 1) << "servers (pid:exit code):" << codes;
  RecordProperty("servers", static_cast<int>(servers.size()));
  RecordProperty("servers_that_served", served);
  EXPECT_TRUE(FindServerProcesses().empty());
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(test::RegisteredVersion(UpdaterScope::kSystem,
                                      "app-" + std::to_string(i)),
              "1.0")
        << "app " << i;
  }
}

// A server whose object is held but that gets no call ends with 75045
// when its idle timer fires, its class objects revoked once: COM's
// shut-down, which releases the held object's stub, finds nothing left to
// revoke.
TEST_F(ServerProcessTest, IdleServerEndsWith75045) {
  WriteProgramConstants(/*idle_ms=*/1500);
  MakeThisVersionActive(UpdaterScope::kSystem);
  const std::optional<base::FilePath> log =
      GetLogFilePath(UpdaterScope::kSystem);
  ASSERT_TRUE(log);
  const size_t log_offset = test::FileSize(*log);
  ScopedLocalServer local_server(__uuidof(UpdaterSystemClass),
                                 L"--server --system --v=1");
  ComPtr<IUpdaterSystem> updater;
  ASSERT_EQ(::CoCreateInstance(__uuidof(UpdaterSystemClass), nullptr,
                               CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(&updater)),
            S_OK);
  server_ = FindServerProcess();
  ASSERT_TRUE(server_);
  EXPECT_EQ(WaitForExit(*server_), kExitIdle);
  const std::string text = test::TextSince(*log, log_offset);
  EXPECT_NE(text.find("Shutdown: 75045"), std::string::npos) << text;
  EXPECT_EQ(text.find("UnregisterObjects failed"), std::string::npos) << text;
}

// Under Wine the shipped program's user does not fit the user scope, so
// its server cannot open the global preferences.
TEST_F(ServerProcessTest, UserScopeServerOfTheShippedProgramEndsWith75001) {
  EXPECT_EQ(
      test::RunWithoutConsole(
          UpdaterProgramFolderForTesting().AppendComponent(L"updater.exe"),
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

  EXPECT_EQ(
      test::RunWithoutConsole(TestProgram(), L"--server --system", kExitWait),
      kExitSwapFailed);
  std::optional<base::ValueDict> prefs = ReadGlobalPrefs(UpdaterScope::kSystem);
  if (prefs) {
    EXPECT_EQ(prefs->FindString("active_version"), nullptr);
    EXPECT_NE(FindBool(*prefs, "swapping"), std::optional<bool>(true));
  }
  base::DeleteFileOrEmptyDir(*versioned);
}

// The "windows-service" mode as the Service Control Manager runs it.
// Started by COM with "com-service", the service hosts the server: a
// client's calls reach it, and while the client holds its object the
// service runs until the stop control, after which it stops with 0.
TEST_F(ServerProcessTest, ServiceHostsTheServerUntilTheStopControl) {
  WriteProgramConstants(/*idle_ms=*/120000);
  MakeThisVersionActive(UpdaterScope::kSystem);
  ScopedServerService service(__uuidof(UpdaterSystemClass),
                              L"--system --windows-service --service=update");
  ASSERT_TRUE(service.get());

  ComPtr<IUpdaterSystem> updater;
  ASSERT_EQ(::CoCreateInstance(__uuidof(UpdaterSystemClass), nullptr,
                               CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(&updater)),
            S_OK);
  base::win::OwnedBstr version;
  ASSERT_EQ(updater->GetVersion(version.Receive()), S_OK);
  EXPECT_EQ(base::WideToUtf8(version.Get()), kUpdaterVersion);
  // Held past the keep-alive time: only the stop control ends the server.
  ::Sleep(kKeepAliveMs + 1000);

  SERVICE_STATUS status = {};
  ASSERT_TRUE(::QueryServiceStatus(service.get(), &status));
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  ASSERT_TRUE(::ControlService(service.get(), SERVICE_CONTROL_STOP, &status))
      << ::GetLastError();
  // The server reports stop-pending while the control is handled; its
  // shutdown may have reported stopped already when the answer is read.
  EXPECT_TRUE(status.dwCurrentState == SERVICE_STOP_PENDING ||
              status.dwCurrentState == SERVICE_STOPPED)
      << status.dwCurrentState;
  status = service.WaitForState(SERVICE_STOPPED);
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(status.dwWin32ExitCode, 0u);
  updater.Reset();
  WaitForTestProgramsToEnd();
}

// Started without "com-service", the services run no server: each reports
// running, then stopped with 0 at once; the internal one first starts one
// "updater --wake --system", which its log names.
TEST_F(ServerProcessTest, ServiceWithoutComServiceStopsAtOnce) {
  const std::optional<base::FilePath> log =
      GetLogFilePath(UpdaterScope::kSystem);
  ASSERT_TRUE(log);
  for (const bool internal : {false, true}) {
    SCOPED_TRACE(internal);
    base::DeleteFileOrEmptyDir(*log);
    ScopedServerService service(
        __uuidof(UpdaterSystemClass),
        std::wstring(L"--system --windows-service --v=2 --service=") +
            (internal ? L"update-internal" : L"update"));
    ASSERT_TRUE(service.get());
    ASSERT_TRUE(::StartServiceW(service.get(), 0, nullptr)) << ::GetLastError();
    const SERVICE_STATUS status = service.WaitForState(SERVICE_STOPPED);
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(status.dwWin32ExitCode, 0u);
    WaitForTestProgramsToEnd();

    std::string text;
    base::ReadFileToString(*log, &text);
    const size_t launch = text.find("Launching Wake command: ");
    EXPECT_EQ(launch != std::string::npos, internal) << text;
    if (launch != std::string::npos) {
      const std::string line =
          text.substr(launch, text.find('\n', launch) - launch);
      EXPECT_NE(line.find("--wake"), std::string::npos) << line;
      EXPECT_NE(line.find("--system"), std::string::npos) << line;
      EXPECT_EQ(text.find("Launching Wake command: ", launch + 1),
                std::string::npos);
    }
  }
}

// The same server reached over its message-pipe endpoints: the clients'
// dialer creates the class, so COM starts the server, and reaches the
// endpoint the server opened for its duty.
class ConduitServerProcessTest : public ServerProcessTest {
 protected:
  void SetUp() override {
    ServerProcessTest::SetUp();
    conduit::core::test::EnsureProcessNode();
    ASSERT_TRUE(conduit::core::test::StartIoThread(io_thread_));
    ipc_support_.emplace(io_thread_.GetTaskRunner(), 0);
    WriteProgramConstants(/*idle_ms=*/120000);
  }

  // A killed server would stay registered with Wine's COM and answer
  // later activations with a dead object: the server is let end on its
  // own once the test's clients are gone.
  void TearDown() override {
    if (server_ && server_->HasValidHandle() && WaitForExit(*server_)) {
      server_.reset();
    }
    ServerProcessTest::TearDown();
    ipc_support_.reset();
    io_thread_.Stop();
  }

  template <typename T>
  T Await(base::OnceCallback<void(base::OnceCallback<void(T)>)> start) {
    std::optional<T> out;
    base::RunLoop loop;
    std::move(start).Run(base::BindOnce(
        [](std::optional<T>* out, base::OnceClosure quit, T value) {
          out->emplace(std::move(value));
          std::move(quit).Run();
        },
        &out, loop.MakeQuitClosure()));
    loop.Run();
    return std::move(*out);
  }

  struct Observed {
    std::vector<int> states;
    RpcResult<UpdateService::Result> result =
        RpcResult<UpdateService::Result>::Error(0);
  };
  // One long operation of `client`, started by `start` with its callbacks.
  Observed Observe(
      base::OnceCallback<
          void(UpdateService::StateChangeCallback,
               UpdateServiceProxyImpl::ResultCallback<UpdateService::Result>)>
          start) {
    Observed observed;
    base::RunLoop loop;
    std::move(start).Run(
        base::BindRepeating(
            [](Observed* observed, const UpdateService::UpdateState& state) {
              observed->states.push_back(static_cast<int>(state.state));
            },
            &observed),
        base::BindOnce(
            [](Observed* observed, base::OnceClosure quit,
               RpcResult<UpdateService::Result> result) {
              observed->result = std::move(result);
              std::move(quit).Run();
            },
            &observed, loop.MakeQuitClosure()));
    loop.Run();
    return observed;
  }

  // Sends `message` over a connection of its own to the server `name` and
  // answers whether the server closed that connection.
  bool SendAlone(const std::wstring& name, conduit::Message message) {
    conduit::NamedPlatformChannelOptions options;
    options.server_name = name;
    conduit::PlatformChannelEndpoint endpoint =
        conduit::NamedPlatformChannel::ConnectToServer(options);
    if (!endpoint.is_valid()) return false;
    conduit::IsolatedPipeConnection connection;
    conduit::Connector connector(connection.Connect(std::move(endpoint)),
                                 conduit::Connector::SendMode::kSingleThreaded,
                                 nullptr);
    base::RunLoop loop;
    bool closed = false;
    connector.SetErrorHandler(base::BindOnce(
        [](bool* closed, base::OnceClosure quit) {
          *closed = true;
          std::move(quit).Run();
        },
        &closed, loop.MakeQuitClosure()));
    connector.StartReceiving(base::GetCurrentSequencedTaskRunner());
    connector.Accept(&message);
    base::GetCurrentSequencedTaskRunner()->PostDelayedTask(
        FROM_HERE, loop.MakeQuitClosure(), base::TimeDelta::FromSeconds(20));
    loop.Run();
    return closed;
  }

  base::SingleThreadExecutor executor_;
  base::Thread io_thread_{"ipc!"};
  std::optional<conduit::core::IpcSupportScope> ipc_support_;
};

using ResultCallbackOf =
    UpdateServiceProxyImpl::ResultCallback<UpdateService::Result>;

// In system scope the pipe's clients are untrusted: every operation is
// served, but RegisterApp answers 75004, Install and RunInstaller complete
// at once with 11 and nothing else, and CancelInstalls changes nothing.
TEST_F(ConduitServerProcessTest, SystemScopeServesEveryCallRestricted) {
  MakeThisVersionActive(UpdaterScope::kSystem);
  ScopedLocalServer local_server(__uuidof(UpdaterSystemClass),
                                 L"--server --system");
  auto client = base::MakeRefCounted<UpdateServiceProxyConduitImpl>(
      UpdaterScope::kSystem, base::TimeDelta::FromSeconds(60));

  RpcResult<base::Version> version = Await<RpcResult<base::Version>>(
      base::BindOnce(&UpdateServiceProxyImpl::GetVersion, client));
  ASSERT_TRUE(version.has_value()) << version.error();
  EXPECT_EQ(version.value().GetString(), kUpdaterVersion);
  server_ = FindServerProcess();
  ASSERT_TRUE(server_);

  RegistrationRequest request;
  request.app_id = "{6d3a1c10-2b1f-4c1e-9a55-0f6f2b7d3e01}";
  request.version = "1.0.0.0";
  EXPECT_EQ(
      Await<RpcResult<int32_t>>(
          base::BindOnce(&UpdateServiceProxyImpl::RegisterApp, client, request))
          .value(),
      75004);
  EXPECT_TRUE(Await<RpcResult<std::vector<UpdateService::AppState>>>(
                  base::BindOnce(&UpdateServiceProxyImpl::GetAppStates, client))
                  .value()
                  .empty());

  Observed install = Observe(
      base::BindOnce(&UpdateServiceProxyImpl::Install, client, request, "", "",
                     UpdateService::Priority::kForeground, "en"));
  EXPECT_TRUE(install.states.empty());
  EXPECT_EQ(install.result.value(), UpdateService::Result::kPermissionDenied);
  Observed run_installer = Observe(base::BindOnce(
      &UpdateServiceProxyImpl::RunInstaller, client, request.app_id,
      base::FilePath(L"C:\\Windows\\notepad.exe"), "", "", "", ""));
  EXPECT_TRUE(run_installer.states.empty());
  EXPECT_EQ(run_installer.result.value(),
            UpdateService::Result::kPermissionDenied);
  client->CancelInstalls(request.app_id);
  // Nothing was registered by any of it.
  EXPECT_TRUE(Await<RpcResult<std::vector<UpdateService::AppState>>>(
                  base::BindOnce(&UpdateServiceProxyImpl::GetAppStates, client))
                  .value()
                  .empty());

  // The operations that are forwarded answer from the service.
  const Observed all =
      Observe(base::BindOnce(&UpdateServiceProxyImpl::UpdateAll, client));
  EXPECT_TRUE(all.result.has_value());
  Observed check = Observe(
      base::BindOnce(&UpdateServiceProxyImpl::CheckForUpdate, client,
                     request.app_id, UpdateService::Priority::kForeground,
                     UpdateService::PolicySameVersionUpdate::kNotAllowed, ""));
  EXPECT_TRUE(check.result.has_value());
  Observed update = Observe(
      base::BindOnce(&UpdateServiceProxyImpl::Update, client, request.app_id,
                     "", UpdateService::Priority::kForeground,
                     UpdateService::PolicySameVersionUpdate::kNotAllowed, ""));
  EXPECT_TRUE(update.result.has_value());
  EXPECT_TRUE(
      Await<RpcResult<int32_t>>(
          base::BindOnce(&UpdateServiceProxyImpl::FetchPolicies, client, 21))
          .has_value());
  EXPECT_TRUE(
      Await<RpcResult<int32_t>>(
          base::BindOnce(&UpdateServiceProxyImpl::RunPeriodicTasks, client))
          .has_value());
  RpcResult<UpdaterStateSummary> state = Await<RpcResult<UpdaterStateSummary>>(
      base::BindOnce(&UpdateServiceProxyImpl::GetUpdaterState, client));
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state.value().active_version, kUpdaterVersion);
  RpcResult<std::string> policies = Await<RpcResult<std::string>>(
      base::BindOnce(&UpdateServiceProxyImpl::GetPoliciesJson, client));
  ASSERT_TRUE(policies.has_value());
  EXPECT_EQ(policies.value().rfind("{", 0), 0u) << policies.value();
}

// In user scope the same client registers its app.
TEST_F(ConduitServerProcessTest, UserScopeRegistersTheApp) {
  MakeThisVersionActive(UpdaterScope::kUser);
  ScopedLocalServer local_server(__uuidof(UpdaterUserClass), L"--server");
  auto client = base::MakeRefCounted<UpdateServiceProxyConduitImpl>(
      UpdaterScope::kUser, base::TimeDelta::FromSeconds(60));
  RegistrationRequest request;
  request.app_id = "{6d3a1c10-2b1f-4c1e-9a55-0f6f2b7d3e02}";
  request.version = "1.0.0.0";
  EXPECT_EQ(
      Await<RpcResult<int32_t>>(
          base::BindOnce(&UpdateServiceProxyImpl::RegisterApp, client, request))
          .value(),
      0);
  server_ = FindServerProcess();
  const std::vector<UpdateService::AppState> apps =
      Await<RpcResult<std::vector<UpdateService::AppState>>>(
          base::BindOnce(&UpdateServiceProxyImpl::GetAppStates, client))
          .value();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].app_id, request.app_id);
}

base::Time FromUnixSeconds(double seconds) {
  return base::Time::UnixEpoch() + base::TimeDelta::FromSecondsF(seconds);
}

// The "Cookie" header of a request the test server recorded, or "".
std::string CookieSent(const base::ValueDict& entry) {
  const base::ValueDict* headers = entry.FindDict("headers");
  const std::string* cookie = headers ? headers->FindString("Cookie") : nullptr;
  return cookie ? *cookie : std::string();
}

// Telemetry permitted by the consent of the scope's one app: the network
// requests of the server's update check are recorded, and its shut-down
// uploads them in one batch, carrying the logging cookie that an earlier
// upload left. The endpoint's new cookie and the cool-down its answer asks
// for are in the preferences once the server has ended.
TEST_F(ConduitServerProcessTest, ShutDownUploadsTheTelemetry) {
  const std::string app_id = "{6d3a1c10-2b1f-4c1e-9a55-0f6f2b7d3e03}";
  const base::TimeDelta asked_cooldown = base::TimeDelta::FromHours(2);
  const std::string* server_url = server_info_.FindString("url");
  ASSERT_TRUE(server_url);
  base::ValueDict extra;
  extra.SetStringView("event_logging_permission_provider", app_id);
  extra.SetStringMove("event_logging_url",
                      *server_url + "staging/log/?cooldown_ms=" +
                          std::to_string(asked_cooldown.InMilliseconds()));
  WriteProgramConstants(/*idle_ms=*/120000, std::move(extra));
  test::WriteDword(HKEY_CURRENT_USER, GetAppClientStateKeyUtf8(app_id),
                   L"usagestats", 1);
  MakeThisVersionActive(UpdaterScope::kUser);
  // Unique, so that the server's log tells this run's uploads from those of
  // runs beside it.
  const std::string earlier_cookie = "earlier-" + base::GenerateRandomUuid();
  {
    std::optional<base::ValueDict> prefs = ReadGlobalPrefs(UpdaterScope::kUser);
    ASSERT_TRUE(prefs);
    base::ValueDict cookie;
    cookie.SetStringView("value", earlier_cookie);
    cookie.SetValue("expiration",
                    base::MakeInt64StringValue(
                        (base::TimeNow() + base::TimeDelta::FromDays(1))
                            .ToDeltaSinceWindowsEpoch()
                            .InMicroseconds()));
    prefs->SetDict("remote_logging_cookie", std::move(cookie));
    const std::optional<std::string> json = base::ValueToJson(*prefs);
    ASSERT_TRUE(json);
    ASSERT_TRUE(base::WriteFile(GetInstallDirectory(UpdaterScope::kUser)
                                    ->AppendComponent(L"prefs.json"),
                                *json));
  }
  const std::optional<base::FilePath> requests_log =
      test::RequestLogOf(server_info_);
  ASSERT_TRUE(requests_log);
  const size_t requests_offset = test::FileSize(*requests_log);

  ScopedLocalServer local_server(__uuidof(UpdaterUserClass), L"--server");
  auto client = base::MakeRefCounted<UpdateServiceProxyConduitImpl>(
      UpdaterScope::kUser, base::TimeDelta::FromSeconds(60));
  RegistrationRequest request;
  request.app_id = app_id;
  request.version = "1.0.0.0";
  ASSERT_EQ(
      Await<RpcResult<int32_t>>(
          base::BindOnce(&UpdateServiceProxyImpl::RegisterApp, client, request))
          .value(),
      0);
  server_ = FindServerProcess();
  ASSERT_TRUE(server_);
  const Observed check = Observe(
      base::BindOnce(&UpdateServiceProxyImpl::CheckForUpdate, client, app_id,
                     UpdateService::Priority::kForeground,
                     UpdateService::PolicySameVersionUpdate::kNotAllowed, ""));
  EXPECT_TRUE(check.result.has_value());
  // Compared with the test server's clock below: read from the system clock,
  // which `TimeNow` follows only from its last anchoring (measured 4 ms
  // behind once).
  const base::Time checked = base::TimeNowFromSystemTime();
  client = nullptr;
  ASSERT_EQ(WaitForExit(*server_), 0u);
  const base::Time ended = base::TimeNowFromSystemTime();

  const std::vector<base::ValueDict> requests =
      test::ParseJsonLines(test::TextSince(*requests_log, requests_offset));
  size_t checks = 0;
  std::vector<const base::ValueDict*> uploads;
  for (const base::ValueDict& entry : requests) {
    const std::string* kind = entry.FindString("kind");
    const std::string* body = entry.FindString("body");
    if (kind && *kind == "update" && body &&
        body->find(app_id) != std::string::npos) {
      ++checks;
    }
    if (kind && *kind == "log" &&
        CookieSent(entry) == "NID=" + earlier_cookie) {
      uploads.push_back(&entry);
    }
  }
  EXPECT_GE(checks, 1u);
  ASSERT_EQ(uploads.size(), 1u);
  const base::ValueDict& upload = *uploads[0];

  // Sent at the shut-down, which comes the keep-alive time after the last
  // call.
  const std::optional<double> received = upload.FindDouble("time");
  ASSERT_TRUE(received);
  const base::Time upload_time = FromUnixSeconds(*received);
  EXPECT_GE(upload_time,
            checked + base::TimeDelta::FromMilliseconds(kKeepAliveMs - 500));
  EXPECT_LE(upload_time, ended);

  // One batch of the updater's log, holding the check's network events.
  const std::string* encoded = upload.FindString("body_base64");
  ASSERT_TRUE(encoded);
  const std::optional<std::vector<uint8_t>> body = base::DecodeBase64(*encoded);
  ASSERT_TRUE(body);
  enterprise_companion::telemetry_logger::proto::LogRequest log;
  ASSERT_TRUE(log.ParseFromString(std::string(body->begin(), body->end())));
  EXPECT_EQ(log.log_source(), RemoteEventLoggerDelegate::kLogIdentifier);
  ASSERT_EQ(log.log_events_size(), 1);
  proto::Tavik4UsageStatsExtension batch;
  ASSERT_TRUE(batch.ParseFromString(log.log_events(0).extension_bytes()));
  EXPECT_FALSE(batch.metadata().system_scope());
  EXPECT_EQ(batch.metadata().app_version(), kUpdaterVersion);
  std::vector<std::string> urls;
  size_t check_events = 0;
  for (const proto::Tavik4Metric& metric : batch.metrics()) {
    if (!metric.has_network_event()) continue;
    const std::string& url = metric.network_event().url();
    urls.push_back(url);
    if (url.rfind(*server_url + "update", 0) == 0) ++check_events;
  }
  EXPECT_GE(check_events, 1u) << ::testing::PrintToString(urls);

  // The cookie answered replaces the earlier one, with its expiry (a day
  // on), and no upload followed with it.
  const std::string* set_cookie = upload.FindString("set_cookie");
  ASSERT_TRUE(set_cookie);
  ASSERT_EQ(set_cookie->rfind("NID=", 0), 0u) << *set_cookie;
  const std::string answered_cookie =
      set_cookie->substr(4, set_cookie->find(';') - 4);
  for (const base::ValueDict& entry : requests) {
    EXPECT_NE(CookieSent(entry), "NID=" + answered_cookie);
  }
  const std::optional<base::ValueDict> prefs =
      ReadGlobalPrefs(UpdaterScope::kUser);
  ASSERT_TRUE(prefs);
  const base::ValueDict* kept = prefs->FindDict("remote_logging_cookie");
  ASSERT_TRUE(kept);
  const std::string* kept_value = kept->FindString("value");
  ASSERT_TRUE(kept_value);
  EXPECT_EQ(*kept_value, answered_cookie);
  const std::optional<int64_t> expiration =
      base::ValueToInt64(kept->Find("expiration"));
  ASSERT_TRUE(expiration);
  const base::Time expires = base::Time::FromDeltaSinceWindowsEpoch(
      base::TimeDelta::FromMicroseconds(*expiration));
  const base::TimeDelta day = base::TimeDelta::FromDays(1);
  EXPECT_GE(expires, upload_time + day - base::TimeDelta::FromSeconds(2));
  EXPECT_LE(expires, upload_time + day + base::TimeDelta::FromSeconds(2));

  // The next upload waits for the cool-down the answer asked for.
  const std::optional<int64_t> next =
      base::ValueToInt64(prefs->Find("next_logging_attempt_time"));
  ASSERT_TRUE(next);
  const base::Time next_time = base::Time::FromDeltaSinceWindowsEpoch(
      base::TimeDelta::FromMicroseconds(*next));
  EXPECT_GE(next_time,
            upload_time + asked_cooldown - base::TimeDelta::FromSeconds(1));
  EXPECT_LE(next_time, ended + asked_cooldown);
}

// A malformed request is refused before it is read: the server closes
// that client's pipe and goes on serving the others.
struct MalformedRequest {
  const char* what;
  uint32_t name;
  uint32_t flags;
  std::vector<uint8_t> payload;
};

TEST_F(ConduitServerProcessTest, MalformedRequestsCloseOnlyTheirPipe) {
  namespace gen = ipcdef::gen;
  MakeThisVersionActive(UpdaterScope::kSystem);
  ScopedLocalServer public_server(__uuidof(UpdaterSystemClass),
                                  L"--server --system");
  auto client = base::MakeRefCounted<UpdateServiceProxyConduitImpl>(
      UpdaterScope::kSystem, base::TimeDelta::FromSeconds(60));
  ASSERT_TRUE(Await<RpcResult<base::Version>>(
                  base::BindOnce(&UpdateServiceProxyImpl::GetVersion, client))
                  .has_value());
  server_ = FindServerProcess();

  std::vector<uint8_t> no_registration = gen::EncodeRegisterAppParams({});
  std::memset(no_registration.data() + 8, 0, 8);
  std::vector<uint8_t> short_update =
      gen::EncodeUpdateParams({"app", "", 0, 0, false, std::string("en")});
  const uint32_t size32 = 32;  // version 3 claims 48 bytes
  std::memcpy(short_update.data(), &size32, 4);
  const std::vector<uint8_t> empty = gen::EncodeEmptyParams({});
  const MalformedRequest cases[] = {
      {"GetVersion not expecting a reply", 0, 0, empty},
      {"RegisterApp without its request", 2, 1, no_registration},
      {"Update of a size its version lacks", 6, 1, short_update},
      {"CancelInstalls expecting a reply", 8, 1,
       gen::EncodeStringParams({"app"})},
      {"an unknown message", 13, 1, empty},
  };
  for (const MalformedRequest& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(SendAlone(
        GetUpdateServiceServerName(UpdaterScope::kSystem),
        conduit::internal::wire::MessageWith(c.name, c.flags, c.payload)));
    EXPECT_TRUE(Await<RpcResult<base::Version>>(
                    base::BindOnce(&UpdateServiceProxyImpl::GetVersion, client))
                    .has_value());
  }
}

// The internal service of this version answers Run and Hello on its own
// endpoint, and refuses malformed requests as the public one does.
TEST_F(ConduitServerProcessTest, InternalServerAnswersRunAndHello) {
  MakeThisVersionActive(UpdaterScope::kSystem);
  ScopedLocalServer internal_server(
      __uuidof(UpdaterInternalSystemClass),
      L"--server --system --service=update-internal");
  auto internal = base::MakeRefCounted<UpdateServiceInternalProxyConduitImpl>(
      UpdaterScope::kSystem);
  using Outcome = std::optional<RpcError>;
  ASSERT_EQ(Await<Outcome>(base::BindOnce(
                &UpdateServiceInternalProxyImpl::Hello, internal)),
            std::nullopt);
  server_ = FindServerProcess();
  const std::vector<uint8_t> empty = ipcdef::gen::EncodeEmptyParams({});
  const MalformedRequest cases[] = {
      {"Run not expecting a reply", 0x600CDB7B, 0, empty},
      {"an unknown message", 5, 1, empty},
  };
  for (const MalformedRequest& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(SendAlone(
        GetUpdateServiceInternalServerName(UpdaterScope::kSystem),
        conduit::internal::wire::MessageWith(c.name, c.flags, c.payload)));
    EXPECT_EQ(Await<Outcome>(base::BindOnce(
                  &UpdateServiceInternalProxyImpl::Hello, internal)),
              std::nullopt);
  }
  EXPECT_EQ(Await<Outcome>(
                base::BindOnce(&UpdateServiceInternalProxyImpl::Run, internal)),
            std::nullopt);
}

}  // namespace
}  // namespace updater
