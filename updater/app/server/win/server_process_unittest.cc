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
#include "updater/app/server/win/idl/test/proxy_stub_registration.h"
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
constexpr base::TimeDelta kExitWait = base::TimeDelta::FromSeconds(60);

// The server's exit codes.
constexpr uint32_t kExitIdle = 75045;
constexpr uint32_t kExitNoGlobalPrefs = 75001;
constexpr uint32_t kExitSwapFailed = 75002;

base::FilePath TestProgram() {
  return test::FromBuildTree(UPDATER_TEST_PROGRAM);
}

void WriteKey(const std::wstring& path, const wchar_t* name,
              const std::wstring& value) {
  base::win::RegistryKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, path.c_str(), KEY_WRITE),
            ERROR_SUCCESS)
      << base::WideToUtf8(path);
  ASSERT_EQ(key.WriteValue(name, value.c_str()), ERROR_SUCCESS);
}

// Marshals the updater's interfaces through the type libraries that
// updater.exe carries (both flavours of the public and internal ones): the
// Interface keys name the type-library marshaller and the library, whose
// key names the program's resource; the text-taking interfaces then go
// through the test proxy/stubs, as Wine's marshaller refuses their texts.
void RegisterTypeLibraries() {
  const std::wstring program =
      UpdaterProgramFolderForTesting().AppendComponent(L"updater.exe").value();
  for (const wchar_t* index : {L"\\1", L"\\2", L"\\4", L"\\5"}) {
    const std::wstring path = program + index;
    ComPtr<ITypeLib> library;
    ASSERT_EQ(::LoadTypeLibEx(path.c_str(), REGKIND_NONE, &library), S_OK)
        << base::WideToUtf8(path);
    TLIBATTR* lib_attr = nullptr;
    ASSERT_EQ(library->GetLibAttr(&lib_attr), S_OK);
    const std::wstring libid = StringFromGuid(lib_attr->guid);
    const std::wstring version = std::to_wstring(lib_attr->wMajorVerNum) +
                                 L"." +
                                 std::to_wstring(lib_attr->wMinorVerNum);
    library->ReleaseTLibAttr(lib_attr);
    const std::wstring lib_key =
        L"Software\\Classes\\TypeLib\\" + libid + L"\\" + version;
    WriteKey(lib_key + L"\\0\\win64", L"", path);
    WriteKey(lib_key + L"\\0\\win32", L"", path);
    for (UINT i = 0; i < library->GetTypeInfoCount(); ++i) {
      ComPtr<ITypeInfo> info;
      ASSERT_EQ(library->GetTypeInfo(i, &info), S_OK);
      TYPEATTR* attr = nullptr;
      ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
      const bool is_interface =
          attr->typekind == TKIND_INTERFACE || attr->typekind == TKIND_DISPATCH;
      const std::wstring iid = StringFromGuid(attr->guid);
      info->ReleaseTypeAttr(attr);
      if (!is_interface) continue;
      const std::wstring key = L"Software\\Classes\\Interface\\" + iid;
      WriteKey(key + L"\\ProxyStubClsid32", L"",
               L"{00020424-0000-0000-C000-000000000046}");
      WriteKey(key + L"\\ProxyStubClsid", L"",
               L"{00020424-0000-0000-C000-000000000046}");
      WriteKey(key + L"\\TypeLib", L"", libid);
      WriteKey(key + L"\\TypeLib", L"Version", version);
    }
  }
  for (auto [scope, dll] :
       {std::pair{UpdaterScope::kUser, USER_PROXY_STUB_DLL},
        std::pair{UpdaterScope::kSystem, SYSTEM_PROXY_STUB_DLL}}) {
    std::wstring path = base::Utf8ToWide(dll);
    std::replace(path.begin(), path.end(), L'/', L'\\');
    ASSERT_TRUE(test::RegisterTextProxyStubs(scope, path));
  }
}

std::wstring ClsidKey(const CLSID& clsid) {
  return L"Software\\Classes\\CLSID\\" + StringFromGuid(clsid);
}

// The class's LocalServer32 in HKLM (Wine reads no per-user classes, so the
// user scope's classes are written there too), removed at the end.
class ScopedLocalServer {
 public:
  ScopedLocalServer(const CLSID& clsid, const std::wstring& switches)
      : clsid_(clsid) {
    base::win::RegistryKey key;
    EXPECT_EQ(key.Create(HKEY_LOCAL_MACHINE,
                         (ClsidKey(clsid) + L"\\LocalServer32").c_str(),
                         KEY_WRITE),
              ERROR_SUCCESS);
    const std::wstring command =
        base::QuoteProgramForCommandLine(TestProgram().value()) + L" " +
        switches;
    EXPECT_EQ(key.WriteValue(L"", command.c_str()), ERROR_SUCCESS);
  }
  ~ScopedLocalServer() {
    base::win::RegistryKey(HKEY_LOCAL_MACHINE, L"Software\\Classes\\CLSID",
                           KEY_ALL_ACCESS)
        .DeleteKey(StringFromGuid(clsid_).c_str(), /*recursive=*/true);
  }

 private:
  const CLSID clsid_;
};

// The running test programs, opened to learn how they end.
std::vector<base::Process> FindServerProcesses() {
  std::vector<base::Process> found;
  const std::wstring wanted = base::ToLowerAsciiWide(TestProgram().value());
  base::win::ScopedWinHandle snapshot(
      ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot.Get(), &entry); more;
       more = ::Process32NextW(snapshot.Get(), &entry)) {
    base::Process process = base::Process::OpenById(
        entry.th32ProcessID, SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION);
    if (!process.HasValidHandle()) continue;
    wchar_t path[MAX_PATH] = {};
    DWORD size = MAX_PATH;
    if (!::QueryFullProcessImageNameW(process.GetHandle(), 0, path, &size)) {
      continue;
    }
    if (base::ToLowerAsciiWide(std::wstring(path, size)) == wanted) {
      found.push_back(std::move(process));
    }
  }
  return found;
}

std::optional<base::Process> FindServerProcess() {
  std::vector<base::Process> found = FindServerProcesses();
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

std::optional<uint32_t> WaitForExit(base::Process& process) {
  uint32_t exit_code = 0;
  if (!process.WaitForExitWithTimeout(kExitWait, &exit_code)) {
    return std::nullopt;
  }
  return exit_code;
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

// The global preferences of `scope` say that this version is active, so
// that a server of this version serves at once.
void MakeThisVersionActive(UpdaterScope scope, bool swapping = false) {
  const std::optional<base::FilePath> folder = GetInstallDirectory(scope);
  ASSERT_TRUE(folder);
  ASSERT_TRUE(base::CreateDirectoryWithParents(*folder));
  base::ValueDict prefs;
  prefs.SetStringView("active_version", kUpdaterVersion);
  prefs.SetBool("swapping", swapping);
  const std::optional<std::string> json = base::ValueToJson(prefs);
  ASSERT_TRUE(json);
  ASSERT_TRUE(
      base::WriteFile(folder->AppendComponent(L"prefs.json"), *json));
}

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
  EXPECT_EQ(updater->CheckForUpdate2(L"app", 0, 0, L"en-US-abcde",
                                     observer.Get()),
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
// again before it serves. Under Wine the system scope's take-over cannot
// finish (the ClientStateMedium key's access list cannot be written): each
// attempt ends with 75002 and leaves the state for the next one.
TEST_F(ServerProcessTest, TakeOverLeftByAKilledServerIsRepeated) {
  WriteProgramConstants(/*idle_ms=*/1000);
  MakeThisVersionActive(UpdaterScope::kSystem, /*swapping=*/true);
  const std::optional<base::FilePath> folder =
      GetInstallDirectory(UpdaterScope::kSystem);
  ASSERT_TRUE(folder);
  const base::FilePath history =
      folder->AppendComponent(L"updater_history.jsonl");
  // The history outlives the scope's reset: only what follows counts.
  const size_t history_start = test::FileSize(history);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(test::RunWithoutConsole(TestProgram(), L"--server --system",
                                      kExitWait),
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
}

// A hundred client processes at once against the one server: each
// registers its app, checks it against the update server and lists the
// apps, its check's states arriving before exactly one completion (the
// client program verifies that and ends with 0). Every app persists and
// the server ends with 0 once the last client is gone.
TEST_F(ServerProcessTest, HundredClientsAtOnce) {
  constexpr int kClients = 100;
  WriteProgramConstants(/*idle_ms=*/600000);
  MakeThisVersionActive(UpdaterScope::kSystem);
  ScopedLocalServer local_server(__uuidof(UpdaterSystemClass),
                                 L"--server --system");
  const std::wstring client = base::QuoteProgramForCommandLine(
      test::FromBuildTree(SERVER_TEST_CLIENT).value());
  std::vector<base::Process> clients;
  for (int i = 0; i < kClients; ++i) {
    std::wstring command = client + L" app-" + std::to_wstring(i);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    ASSERT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr,
                                 FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                                 &startup, &info));
    ::CloseHandle(info.hThread);
    clients.emplace_back(info.hProcess);
  }
  std::vector<std::vector<base::Process>> servers;
  for (int i = 0; i < kClients; ++i) {
    uint32_t exit_code = 0;
    ASSERT_TRUE(clients[i].WaitForExitWithTimeout(
        base::TimeDelta::FromSeconds(600), &exit_code))
        << "client " << i;
    EXPECT_EQ(exit_code, 0u) << "client " << i;
    // The server outlives its last client by the keep-alive time.
    if (i == 0) servers.push_back(FindServerProcesses());
  }
  // Wine starts a server for each activation that comes before a server
  // registered its classes: besides one that serves, those that get the
  // preferences serve too (0), the others end with 75001.
  ASSERT_FALSE(servers.empty());
  int served = 0;
  for (base::Process& server : servers[0]) {
    const std::optional<uint32_t> code = WaitForExit(server);
    ASSERT_TRUE(code);
    if (*code == 0) {
      ++served;
    } else {
      EXPECT_EQ(*code, kExitNoGlobalPrefs);
    }
  }
  EXPECT_GE(served, 1);
  RecordProperty("servers", static_cast<int>(servers[0].size()));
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
