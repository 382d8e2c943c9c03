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
#include "updater/app/server/win/dynamic_iids.h"
#include "updater/app/server/win/server_test_support.h"
#include "updater/app/server/win/updater_idl.h"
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

// Marshals the updater's interfaces through the type libraries that
// updater.exe carries (both flavours of the public and internal ones).
void RegisterTypeLibraries() {
  const std::wstring program =
      UpdaterProgramFolderForTesting().AppendComponent(L"updater.exe").value();
  for (const wchar_t* index : {L"\\1", L"\\2", L"\\4", L"\\5"}) {
    const std::wstring path = program + index;
    ComPtr<ITypeLib> library;
    ASSERT_EQ(::LoadTypeLibEx(path.c_str(), REGKIND_NONE, &library), S_OK)
        << base::WideToUtf8(path);
    std::wstring registered = path;
    ASSERT_EQ(::RegisterTypeLib(library.Get(), registered.data(), nullptr),
              S_OK);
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

// The running test program, opened to learn how it ends.
std::optional<base::Process> FindServerProcess() {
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
      return process;
    }
  }
  return std::nullopt;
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
  explicit Observer(Recorder* recorder) : recorder_(recorder) {}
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
  explicit Callback(Recorder* recorder) : recorder_(recorder) {}
  IFACEMETHODIMP Run(LONG result) override {
    recorder_->Add("run " + std::to_string(result), true);
    return S_OK;
  }

 private:
  Recorder* const recorder_;
};

class InternalCallback : public DynamicIIDsImpl<IUpdaterInternalCallback> {
 public:
  explicit InternalCallback(Recorder* recorder) : recorder_(recorder) {}
  IFACEMETHODIMP Run(LONG result) override {
    recorder_->Add("run " + std::to_string(result), true);
    return S_OK;
  }

 private:
  Recorder* const recorder_;
};

class AppStatesCallback : public DynamicIIDsImpl<IUpdaterAppStatesCallback> {
 public:
  explicit AppStatesCallback(Recorder* recorder) : recorder_(recorder) {}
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
};

// The whole road in the system scope: activation starts the server, bad
// arguments are refused over the wire with nothing done, a registration,
// the app list and a check against the update server answer their
// callbacks (a check's states all before its one completion), and the last
// release ends the server with 0 once the keep-alive time has passed.
TEST_F(ServerProcessTest, SystemServerServesAndEndsAtTheLastRelease) {
  WriteProgramConstants(/*idle_ms=*/120000);
  MakeThisVersionActive(UpdaterScope::kSystem);
  ScopedLocalServer local_server(__uuidof(UpdaterSystemClass),
                                 L"--server --system --enable-logging");
  ScopedSystemScopeForTesting system_scope;

  ComPtr<IUpdater2System> updater;
  ASSERT_EQ(::CoCreateInstance(__uuidof(UpdaterSystemClass), nullptr,
                               CLSCTX_LOCAL_SERVER,
                               IID_PPV_ARGS(&updater)),
            S_OK);
  std::optional<base::Process> server = FindServerProcess();
  ASSERT_TRUE(server);

  base::win::OwnedBstr version;
  ASSERT_EQ(updater->GetVersion(version.Receive()), S_OK);
  EXPECT_EQ(base::WideToUtf8(version.Get()), kUpdaterVersion);

  Recorder unused;
  auto* observer = reinterpret_cast<IUpdaterObserverSystem*>(
      static_cast<IUpdaterObserver*>(new Observer(&unused)));
  ComPtr<IUpdaterObserverSystem> observer_holder(observer);
  const std::wstring too_long(16385, L'a');
  const wchar_t lone_surrogate[] = {L'{', 0xDC00, L'}', 0};
  EXPECT_EQ(updater->CheckForUpdate2(L"{app}", 2, 0, L"en", nullptr),
            E_INVALIDARG);
  EXPECT_EQ(updater->CheckForUpdate2(L"", 2, 0, L"en", observer),
            E_INVALIDARG);
  EXPECT_EQ(updater->CheckForUpdate2(too_long.c_str(), 2, 0, L"en", observer),
            E_INVALIDARG);
  EXPECT_EQ(updater->CheckForUpdate2(L"{app}", 2, 0, L"en-US-abcd" L"e",
                                     observer),
            E_INVALIDARG);
  EXPECT_EQ(updater->CheckForUpdate2(lone_surrogate, 2, 0, L"en", observer),
            E_INVALIDARG);

  Recorder registered;
  auto* callback = reinterpret_cast<IUpdaterCallbackSystem*>(
      static_cast<IUpdaterCallback*>(new Callback(&registered)));
  ComPtr<IUpdaterCallbackSystem> callback_holder(callback);
  EXPECT_EQ(updater->RegisterApp2(L"{server-app}", nullptr, nullptr, nullptr,
                                  L"1.x", nullptr, nullptr, callback),
            E_INVALIDARG);
  ASSERT_EQ(updater->RegisterApp2(L"{server-app}", L"BRND", nullptr, nullptr,
                                  L"1.0", nullptr, nullptr, callback),
            S_OK);
  EXPECT_EQ(registered.Wait(), (std::vector<std::string>{"run 0"}));

  Recorder apps;
  auto* apps_callback = reinterpret_cast<IUpdaterAppStatesCallbackSystem*>(
      static_cast<IUpdaterAppStatesCallback*>(new AppStatesCallback(&apps)));
  ComPtr<IUpdaterAppStatesCallbackSystem> apps_holder(apps_callback);
  ASSERT_EQ(updater->GetAppStates(apps_callback), S_OK);
  EXPECT_EQ(apps.Wait(), (std::vector<std::string>{"apps {server-app}"}));

  Recorder check;
  auto* check_observer = reinterpret_cast<IUpdaterObserverSystem*>(
      static_cast<IUpdaterObserver*>(new Observer(&check)));
  ComPtr<IUpdaterObserverSystem> check_holder(check_observer);
  ASSERT_EQ(updater->CheckForUpdate2(L"{server-app}", 2, 0, L"en",
                                     check_observer),
            S_OK);
  const std::vector<std::string> lines = check.Wait();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), "state 2");  // checking for updates
  EXPECT_EQ(lines.back().rfind("complete ", 0), 0u);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind("state ", 0), 0u) << lines[i];
  }
  // The refused calls reached nobody.
  EXPECT_TRUE(unused.Lines().empty());

  const base::TimeTicks released = base::TimeTicksNow();
  updater.Reset();
  EXPECT_EQ(WaitForExit(*server), 0u);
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
  std::optional<base::Process> server = FindServerProcess();
  ASSERT_TRUE(server);
  EXPECT_EQ(WaitForExit(*server), kExitIdle);
}

// The internal class in its own group: Hello answers 0.
TEST_F(ServerProcessTest, InternalServerAnswersHello) {
  WriteProgramConstants(/*idle_ms=*/120000);
  MakeThisVersionActive(UpdaterScope::kSystem);
  ScopedLocalServer local_server(
      __uuidof(UpdaterInternalSystemClass),
      L"--server --system --service=update-internal");
  ScopedSystemScopeForTesting system_scope;
  ComPtr<IUpdaterInternalSystem> internal;
  ASSERT_EQ(::CoCreateInstance(__uuidof(UpdaterInternalSystemClass), nullptr,
                               CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(&internal)),
            S_OK);
  std::optional<base::Process> server = FindServerProcess();
  ASSERT_TRUE(server);
  Recorder hello;
  auto* callback = reinterpret_cast<IUpdaterInternalCallbackSystem*>(
      static_cast<IUpdaterInternalCallback*>(new InternalCallback(&hello)));
  ComPtr<IUpdaterInternalCallbackSystem> holder(callback);
  EXPECT_EQ(internal->Hello(nullptr), E_INVALIDARG);
  ASSERT_EQ(internal->Hello(callback), S_OK);
  EXPECT_EQ(hello.Wait(), (std::vector<std::string>{"run 0"}));
  internal.Reset();
  EXPECT_EQ(WaitForExit(*server), 0u);
}

// Under Wine the shipped program's user does not fit the user scope, so
// its server cannot open the global preferences; the test program answers
// as a fitting user and serves that scope's class.
TEST_F(ServerProcessTest, UserScopeServedByAFittingUser) {
  EXPECT_EQ(test::RunWithoutConsole(
                UpdaterProgramFolderForTesting().AppendComponent(
                    L"updater.exe"),
                L"--server", kExitWait),
            kExitNoGlobalPrefs);

  WriteProgramConstants(/*idle_ms=*/120000);
  MakeThisVersionActive(UpdaterScope::kUser);
  ScopedLocalServer local_server(__uuidof(UpdaterUserClass), L"--server");
  ComPtr<IUpdater2User> updater;
  ASSERT_EQ(::CoCreateInstance(__uuidof(UpdaterUserClass), nullptr,
                               CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(&updater)),
            S_OK);
  std::optional<base::Process> server = FindServerProcess();
  ASSERT_TRUE(server);
  // The user server answers only its own scope's ids.
  ComPtr<IUnknown> system_face;
  EXPECT_EQ(updater->QueryInterface(__uuidof(IUpdater2System),
                                    reinterpret_cast<void**>(
                                        system_face.GetAddressOf())),
            E_NOINTERFACE);

  Recorder registered;
  auto* callback = reinterpret_cast<IUpdaterCallbackUser*>(
      static_cast<IUpdaterCallback*>(new Callback(&registered)));
  ComPtr<IUpdaterCallbackUser> holder(callback);
  ASSERT_EQ(updater->RegisterApp2(L"{user-app}", nullptr, nullptr, nullptr,
                                  L"2.0", nullptr, nullptr, callback),
            S_OK);
  EXPECT_EQ(registered.Wait(), (std::vector<std::string>{"run 0"}));
  updater.Reset();
  EXPECT_EQ(WaitForExit(*server), 0u);
}

// A take-over that was cut short leaves "swapping" set: the next server of
// the active version repeats it before serving.
TEST_F(ServerProcessTest, InterruptedTakeOverIsRepeated) {
  WriteProgramConstants(/*idle_ms=*/1000);
  MakeThisVersionActive(UpdaterScope::kSystem, /*swapping=*/true);
  // The take-over copies this version's installed program.
  const std::optional<base::FilePath> versioned =
      GetVersionedInstallDirectory(UpdaterScope::kSystem);
  ASSERT_TRUE(versioned);
  ASSERT_TRUE(base::CreateDirectoryWithParents(*versioned));
  ASSERT_TRUE(base::CopyFile(TestProgram(),
                             versioned->AppendComponent(L"updater.exe")));

  EXPECT_EQ(test::RunWithoutConsole(TestProgram(), L"--server --system",
                                    kExitWait),
            kExitIdle);
  std::optional<base::ValueDict> prefs = ReadGlobalPrefs(UpdaterScope::kSystem);
  ASSERT_TRUE(prefs);
  EXPECT_EQ(FindBool(*prefs, "swapping"), std::optional<bool>(false));
  const std::string* active = prefs->FindString("active_version");
  ASSERT_TRUE(active);
  EXPECT_EQ(*active, kUpdaterVersion);
  const std::optional<base::FilePath> legacy =
      GetLegacyUpdaterExePath(UpdaterScope::kSystem);
  ASSERT_TRUE(legacy);
  EXPECT_TRUE(base::PathExists(*legacy));
  base::DeletePathRecursively(*versioned);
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

// 100 client processes at once, each registering its app, checking it
// against the update server and listing the apps: every one gets its states
// before exactly one completion and sees its app, all 100 apps persist, and
// the server ends with 0 once the last client is gone.
TEST_F(ServerProcessTest, HundredClientsAtOnce) {
  WriteProgramConstants(/*idle_ms=*/300000);
  MakeThisVersionActive(UpdaterScope::kSystem);
  ScopedLocalServer local_server(__uuidof(UpdaterSystemClass),
                                 L"--server --system");
  // Started once, by this test: Wine's activation would start one server
  // per client that arrives before the class objects are registered.
  ComPtr<IUpdaterSystem> first;
  ASSERT_EQ(::CoCreateInstance(__uuidof(UpdaterSystemClass), nullptr,
                               CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(&first)),
            S_OK);
  std::optional<base::Process> server = FindServerProcess();
  ASSERT_TRUE(server);

  constexpr int kClients = 100;
  const base::FilePath client = test::FromBuildTree(SERVER_TEST_CLIENT);
  std::vector<base::Process> clients;
  for (int i = 0; i < kClients; ++i) {
    std::wstring command = base::QuoteProgramForCommandLine(client.value()) +
                           L" {load-" + std::to_wstring(i) + L"}";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    ASSERT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr,
                                 FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                                 &startup, &info));
    ::CloseHandle(info.hThread);
    clients.emplace_back(info.hProcess);
  }
  std::vector<uint32_t> codes;
  for (base::Process& process : clients) {
    uint32_t code = 99;
    if (!process.WaitForExitWithTimeout(base::TimeDelta::FromMinutes(5),
                                        &code)) {
      code = 98;
    }
    codes.push_back(code);
  }
  EXPECT_EQ(codes, std::vector<uint32_t>(kClients, 0u));

  first.Reset();
  EXPECT_EQ(WaitForExit(*server), 0u);
  std::optional<base::ValueDict> prefs = ReadGlobalPrefs(UpdaterScope::kSystem);
  ASSERT_TRUE(prefs);
  const base::ValueDict* apps = nullptr;
  if (const base::ValueDict* data = prefs->FindDict("updateclientdata")) {
    apps = data->FindDict("apps");
  }
  ASSERT_TRUE(apps);
  for (int i = 0; i < kClients; ++i) {
    EXPECT_TRUE(apps->Contains("{load-" + std::to_string(i) + "}")) << i;
  }
}

}  // namespace
}  // namespace updater
