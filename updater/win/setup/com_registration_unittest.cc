/*
 * Tests the COM registration helpers against the live registry and service manager: the interface
 * and class lists, the keys and type libraries that AddInstallComInterfaceWorkItems writes, the
 * legacy per-user cleanup, the user-scope local servers and the system-scope service. Each
 * registry test builds an installer::WorkItemList, runs Do, reads keys back in one or both
 * registry views, then calls Rollback and checks that what existed before is what exists after.
 * Log lines are captured through a global pointer that the fixture sets and clears, so
 * missing-entry messages can be counted. The service tests stop and delete the services they
 * create in TearDown.
 */
#include "updater/win/setup/com_registration.h"

#include <windows.h>

#include <oleauto.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/utf_string_conversions.h"
#include "base/win/registry.h"
#include "base/win/scoped_com_initializer.h"
#include "gtest/gtest.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"
#include "updater/app/server/win/idl/updater_idl.h"
#include "updater/updater_version.h"
#include "updater/util/registry_util.h"
#include "updater/util/system_util.h"
#include "updater/win/setup/test/scoped_proxy_stub_class.h"

namespace updater {
namespace {

// The 32-bit and 64-bit registry views; a view of 0 elsewhere opens the process's default view.
constexpr REGSAM kViews[] = {KEY_WOW64_32KEY, KEY_WOW64_64KEY};

// The updater.exe built with the test; its path comes from the build as UPDATER_PROGRAM.
base::FilePath UpdaterProgram() {
  return base::FilePath::FromUtf8(UPDATER_PROGRAM);
}

// Returns the named string value, or an empty string when the key or value cannot be read, since
// the result starts empty; an empty name reads the key's default value.
std::wstring ReadString(HKEY root, const std::wstring& key, REGSAM view,
                        const wchar_t* name) {
  base::win::RegistryKey registry_key(root, key.c_str(),
                                      KEY_QUERY_VALUE | view);
  std::wstring value;
  registry_key.ReadValue(name, &value);
  return value;
}

// True when the key opens for query in the given view; the key closes when registry_key goes out
// of scope.
bool KeyExists(HKEY root, const std::wstring& key, REGSAM view) {
  base::win::RegistryKey registry_key;
  return registry_key.Open(root, key.c_str(), KEY_QUERY_VALUE | view) ==
         ERROR_SUCCESS;
}

// Non-null only between the fixture's SetUp and TearDown, so messages logged in other tests are
// dropped.
std::vector<std::string>* g_lines = nullptr;
bool CaptureLines(logging::LogSeverity, const char*, int, size_t,
                  const std::string& line) {
  if (g_lines) g_lines->push_back(line);
  // Returning false lets the message continue to the normal log output as well.
  return false;
}

TEST(ComInterfaceListsTest, HoldTheScopesInterfaces) {
  struct Case {
    UpdaterScope scope;
    bool internal;
    size_t count;
    const wchar_t* first;
    const wchar_t* last;
  };
  // The public lists differ by four between scopes (29 against 33), while both end on the same
  // scope-neutral interface.
  const Case cases[] = {
      {UpdaterScope::kUser, true, 2, L"IUpdaterInternalUser",
       L"IUpdaterInternalCallbackUser"},
      {UpdaterScope::kSystem, true, 2, L"IUpdaterInternalSystem",
       L"IUpdaterInternalCallbackSystem"},
      {UpdaterScope::kUser, false, 29, L"IUpdateStateUser",
       L"IPolicyStatusValue"},
      {UpdaterScope::kSystem, false, 33, L"IUpdateStateSystem",
       L"IPolicyStatusValue"},
  };
  for (const Case& c : cases) {
    const std::vector<ComInterface> list =
        c.internal ? GetInternalInterfaces(c.scope)
                   : GetPublicAndLegacyInterfaces(c.scope);
    // ASSERT stops this test before front() and back() run on a list of the wrong size.
    ASSERT_EQ(list.size(), c.count);
    EXPECT_EQ(list.front().second, c.first);
    EXPECT_EQ(list.back().second, c.last);
    // Ids are compared as strings, so a duplicate IID shows up as a set smaller than the list.
    std::set<std::wstring> ids;
    for (const ComInterface& entry : list)
      ids.insert(StringFromGuid(entry.first));
    EXPECT_EQ(ids.size(), c.count) << "an id appears twice";
  }
  // Pins the position of IProcessLauncher in the system list.
  EXPECT_EQ(GetPublicAndLegacyInterfaces(UpdaterScope::kSystem)[19].second,
            L"IProcessLauncher");
}

TEST(ComInterfaceListsDeathTest, OtherScopesStopTheProcess) {
  // 3 is neither the user nor the system scope, so the list function must end the process rather
  // than return a list.
  EXPECT_DEATH(GetInternalInterfaces(static_cast<UpdaterScope>(3)), "");
}

// Every interface of a scope registered for the built updater.exe, read
// back in both views; each type-library path loads and describes its
// interface. Rollback leaves the registry as it was.
class ComInterfaceRegistrationTest
    : public ::testing::TestWithParam<UpdaterScope> {
 protected:
  // Routes every log message through CaptureLines into lines_, and turns on verbose messages up to
  // level 2 so that they reach it too.
  void SetUp() override {
    g_lines = &lines_;
    logging::InstallLogMessageHandler(&CaptureLines);
    logging::InstallVerboseSwitches("2", "");
  }
  // Removes the handler before clearing the pointer it writes through, the reverse of SetUp.
  void TearDown() override {
    logging::InstallVerboseSwitches("", "");
    logging::InstallLogMessageHandler(nullptr);
    g_lines = nullptr;
  }
  UpdaterScope scope() const { return GetParam(); }
  HKEY root() const { return ScopeToRegistryRoot(scope()); }

  // Each test instance initializes COM in the multithreaded apartment for LoadTypeLib and the
  // type-info queries.
  base::win::ComInitializer com_{base::win::ComInitializer::kMTA};
  std::vector<std::string> lines_;
};

// Runs every TEST_P once with the user scope and once with the system scope, each under its own
// registry root.
INSTANTIATE_TEST_SUITE_P(BothScopes, ComInterfaceRegistrationTest,
                         ::testing::Values(UpdaterScope::kUser,
                                           UpdaterScope::kSystem));

TEST_P(ComInterfaceRegistrationTest, WritesLoadableTypeLibraries) {
  const std::vector<ComInterface> interfaces =
      GetPublicAndLegacyInterfaces(scope());
  installer::WorkItemList list;
  for (const ComInterface& entry : interfaces) {
    AddInstallComInterfaceWorkItems(root(), UpdaterProgram(), entry.first,
                                    entry.second, list);
  }
  // Other tests of the prefix may have left some of these keys: rollback
  // must leave each as it found it.
  std::vector<bool> existed;
  for (const ComInterface& entry : interfaces) {
    for (const REGSAM view : kViews) {
      existed.push_back(
          KeyExists(root(), GetComIidRegistryPath(entry.first), view));
    }
  }
  // Only Do writes the keys; adding the items above left the registry unchanged.
  ASSERT_TRUE(list.Do());

  for (const ComInterface& entry : interfaces) {
    const std::wstring id = StringFromGuid(entry.first);
    const std::wstring iid_key = GetComIidRegistryPath(entry.first);
    for (const REGSAM view : kViews) {
      // In both views the default value is the interface's name, the proxy/stub class is the
      // type-library marshaler, and TypeLib points back at the interface's own id with version
      // 1.0.
      EXPECT_EQ(ReadString(root(), iid_key, view, L""), entry.second);
      EXPECT_EQ(ReadString(root(), iid_key + L"\\ProxyStubClsid32", view, L""),
                L"{00020424-0000-0000-C000-000000000046}");
      EXPECT_EQ(ReadString(root(), iid_key + L"\\TypeLib", view, L""), id);
      EXPECT_EQ(ReadString(root(), iid_key + L"\\TypeLib", view, L"Version"),
                L"1.0");
    }
    // The TypeLib keys are read in the default view only, and the win32 and win64 paths must name
    // the same file.
    const std::wstring version_key =
        GetComTypeLibRegistryPath(entry.first) + L"\\1.0";
    EXPECT_EQ(ReadString(root(), version_key, 0, L""),
              L"TarveluneUpdater TypeLib for " + entry.second);
    const std::wstring path =
        ReadString(root(), version_key + L"\\0\\win64", 0, L"");
    EXPECT_EQ(ReadString(root(), version_key + L"\\0\\win32", 0, L""), path);

    // Loading the recorded path and finding the interface by id shows that the resource number in
    // the path selects a library that describes it.
    ITypeLib* library = nullptr;
    ASSERT_EQ(::LoadTypeLib(path.c_str(), &library), S_OK)
        << base::WideToUtf8(path);
    ITypeInfo* info = nullptr;
    EXPECT_TRUE(SUCCEEDED(library->GetTypeInfoOfGuid(entry.first, &info)))
        << base::WideToUtf8(entry.second);
    if (info) info->Release();
    library->Release();
  }
  // Worked example: for the system scope IUpdaterSystem's library path is updater_path followed by
  // \4; for the user scope IUpdaterUser's is updater_path followed by \1.
  const std::wstring updater_path = UpdaterProgram().value();
  const IID& updater_iid = scope() == UpdaterScope::kSystem
                               ? __uuidof(IUpdaterSystem)
                               : __uuidof(IUpdaterUser);
  EXPECT_EQ(
      ReadString(root(),
                 GetComTypeLibRegistryPath(updater_iid) + L"\\1.0\\0\\win64", 0,
                 L""),
      updater_path + (scope() == UpdaterScope::kSystem ? L"\\4" : L"\\1"));

  // Only keys are tested, so a library path of another version counts.
  EXPECT_TRUE(AreComInterfacesPresent(scope(), false));
  // Clearing lines_ here leaves only the messages of the next AreComInterfacesPresent call.
  lines_.clear();
  const std::wstring proxy =
      GetComIidRegistryPath(interfaces[3].first) + L"\\ProxyStubClsid32";
  // Deletes one subkey of the fourth interface, in the 64-bit view only, so that exactly one entry
  // goes missing in that view.
  ASSERT_EQ(::RegDeleteKeyExW(root(), proxy.c_str(), KEY_WOW64_64KEY, 0),
            ERROR_SUCCESS);
  EXPECT_FALSE(AreComInterfacesPresent(scope(), false));
  // Under Wine the two views of HKEY_CURRENT_USER's classes are one key:
  // there the 32-bit view misses it too.
  int missing = 0;
  int missing_64 = 0;
  for (const std::string& line : lines_) {
    // Each counted line must name the fourth interface and the deleted key's path; a flag field of
    // 256, the value of KEY_WOW64_64KEY, marks the 64-bit view.
    if (line.find("interface entry missing: ") == std::string::npos) continue;
    ++missing;
    if (line.find(": key_flag: 256") != std::string::npos) ++missing_64;
    EXPECT_NE(line.find(base::WideToUtf8(interfaces[3].second) +
                        ": path: " + base::WideToUtf8(proxy)),
              std::string::npos)
        << line;
  }
  // One miss in the 64-bit view; the user scope allows a second miss from the 32-bit view that
  // shares the key.
  EXPECT_EQ(missing_64, 1);
  EXPECT_LE(missing, scope() == UpdaterScope::kSystem ? 1 : 2);

  // Rollback undoes the whole list, after which each interface key must exist in each view exactly
  // as recorded before Do.
  list.Rollback();
  std::vector<bool> exists;
  for (const ComInterface& entry : interfaces) {
    for (const REGSAM view : kViews) {
      exists.push_back(
          KeyExists(root(), GetComIidRegistryPath(entry.first), view));
    }
  }
  EXPECT_EQ(exists, existed);
}

// A test-only build may name its own proxy/stub class for some
// interfaces; every other keeps the type-library marshaler, and clearing
// the choice restores it for all.
TEST(ProxyStubClassForTestingTest, NamesOnlyTheChosenInterfaces) {
  // The override returns an empty string for the interfaces it does not choose, which keeps the
  // type-library marshaler for them.
  SetProxyStubClassForTesting([](const IID& iid) {
    return iid == __uuidof(IUpdaterUser)
               ? std::wstring(L"{11111111-2222-3333-4444-555555555555}")
               : std::wstring();
  });
  installer::WorkItemList list;
  for (const IID& iid :
       {__uuidof(IUpdaterUser), __uuidof(ICompleteStatusUser)}) {
    AddInstallComInterfaceWorkItems(HKEY_CURRENT_USER, UpdaterProgram(), iid,
                                    L"name", list);
  }
  // Cleared before either list runs, yet list still writes the chosen class: the class is read
  // when items are added, not when Do runs.
  SetProxyStubClassForTesting(nullptr);
  installer::WorkItemList plain;
  AddInstallComInterfaceWorkItems(HKEY_CURRENT_USER, UpdaterProgram(),
                                  __uuidof(IUpdaterUser), L"name", plain);
  auto proxy = [](const IID& iid) {
    return ReadString(HKEY_CURRENT_USER,
                      GetComIidRegistryPath(iid) + L"\\ProxyStubClsid32",
                      KEY_WOW64_64KEY, L"");
  };
  ASSERT_TRUE(list.Do());
  EXPECT_EQ(proxy(__uuidof(IUpdaterUser)),
            L"{11111111-2222-3333-4444-555555555555}");
  EXPECT_EQ(proxy(__uuidof(ICompleteStatusUser)),
            L"{00020424-0000-0000-C000-000000000046}");
  // plain overwrites the same value with the marshaler, so a cleared override restores it.
  ASSERT_TRUE(plain.Do());
  EXPECT_EQ(proxy(__uuidof(IUpdaterUser)),
            L"{00020424-0000-0000-C000-000000000046}");
  // Rolled back in the reverse order of Do, so each list restores the value it found and list's
  // rollback ends on the state before the test.
  plain.Rollback();
  list.Rollback();
}

TEST(DeleteLegacyEntriesPerUserTest, RemovesLaunchersAndToleratesAbsence) {
  // The first call may find no launcher keys and must still report success.
  EXPECT_TRUE(DeleteLegacyEntriesPerUser());
  installer::WorkItemList list;
  // Writes both launcher interfaces under HKEY_CURRENT_USER so that the second call has keys to
  // delete.
  for (const IID& iid :
       {__uuidof(IProcessLauncher), __uuidof(IProcessLauncher2)}) {
    AddInstallComInterfaceWorkItems(HKEY_CURRENT_USER, UpdaterProgram(), iid,
                                    L"launcher", list);
  }
  ASSERT_TRUE(list.Do());
  EXPECT_TRUE(DeleteLegacyEntriesPerUser());
  // Both the Interface and the TypeLib keys must be gone in both views.
  for (const IID& iid :
       {__uuidof(IProcessLauncher), __uuidof(IProcessLauncher2)}) {
    for (const REGSAM view : kViews) {
      EXPECT_FALSE(
          KeyExists(HKEY_CURRENT_USER, GetComIidRegistryPath(iid), view));
      EXPECT_FALSE(
          KeyExists(HKEY_CURRENT_USER, GetComTypeLibRegistryPath(iid), view));
    }
  }
}

TEST(ComClassListsTest, ClassesAndProgIds) {
  // One internal user class, three public user classes and five public system classes; of those
  // checked, only the two web classes have ProgIDs.
  EXPECT_EQ(GetInternalClassIds(UpdaterScope::kUser),
            std::vector<CLSID>{__uuidof(UpdaterInternalUserClass)});
  EXPECT_EQ(GetPublicClassIds(UpdaterScope::kUser).size(), 3u);
  EXPECT_EQ(GetPublicClassIds(UpdaterScope::kSystem).size(), 5u);
  EXPECT_EQ(GetProgIdForClsid(__uuidof(PendraUpdate3WebUserClass)),
            L"NorvUpdate.Update3WebUser");
  EXPECT_EQ(GetProgIdForClsid(__uuidof(PendraUpdate3WebSystemClass)),
            L"NorvUpdate.Update3WebMachine");
  EXPECT_EQ(GetProgIdForClsid(__uuidof(PolicyStatusUserClass)), L"");
}

// User scope: local servers, the web class's ProgID, the kind's
// interfaces; rollback restores what was there.
TEST(ComServerWorkItemsTest, UserScopeRegistersLocalServers) {
  base::win::ComInitializer com(base::win::ComInitializer::kMTA);
  // Each kind gets its own list, rolled back before the next kind starts.
  for (const bool internal : {true, false}) {
    SCOPED_TRACE(internal);
    installer::WorkItemList list;
    AddComServerWorkItems(UpdaterProgram(), internal, list);
    ASSERT_TRUE(list.Do());
    const std::vector<CLSID> classes =
        internal ? GetInternalClassIds(UpdaterScope::kUser)
                 : GetPublicClassIds(UpdaterScope::kUser);
    for (const CLSID& clsid : classes) {
      // The LocalServer32 default value is parsed as a command line: its program must be the given
      // path, with the server switch and a service switch naming the kind.
      const base::CommandLine command_line =
          base::CommandLine::FromString(ReadString(
              HKEY_CURRENT_USER,
              GetComClsidRegistryPath(clsid) + L"\\LocalServer32", 0, L""));
      EXPECT_EQ(command_line.GetProgram().value(), UpdaterProgram().value());
      EXPECT_TRUE(command_line.HasSwitch("server"));
      EXPECT_EQ(command_line.GetSwitchValueUtf8("service"),
                internal ? "update-internal" : "update");
    }
    // The web user ProgID is written only for the public kind, and its CLSID subkey names the web
    // user class.
    EXPECT_EQ(
        KeyExists(HKEY_CURRENT_USER,
                  GetComProgIdRegistryPath(L"NorvUpdate.Update3WebUser"), 0),
        !internal);
    if (!internal) {
      EXPECT_EQ(
          ReadString(HKEY_CURRENT_USER,
                     GetComProgIdRegistryPath(L"NorvUpdate.Update3WebUser") +
                         L"\\CLSID",
                     0, L""),
          StringFromGuid(__uuidof(PendraUpdate3WebUserClass)));
    }
    EXPECT_TRUE(AreComInterfacesPresent(UpdaterScope::kUser, internal));
    list.Rollback();
    // After rollback the first class's key must be absent in the default view.
    EXPECT_FALSE(
        KeyExists(HKEY_CURRENT_USER, GetComClsidRegistryPath(classes[0]), 0));
  }
}

// Fails the items that write one interface's "Version", standing for any
// COM registration step that fails.
class FailingInterfaceList : public installer::WorkItemList {
 public:
  // failing_key_ is compared with the exact key path, whatever the view or value name.
  explicit FailingInterfaceList(std::wstring failing_key)
      : failing_key_(std::move(failing_key)) {}
  installer::SetRegValueWorkItem* AddSetRegValueWorkItem(
      HKEY root, const std::wstring& key_path, REGSAM view,
      const std::wstring& value_name, const std::wstring& value,
      bool overwrite) override {
    // In place of the value item, a callback item whose Do returns false and whose rollback does
    // nothing; the caller gets nullptr instead of an item.
    if (key_path == failing_key_) {
      AddCallbackWorkItem(
          base::BindOnce(
              [](const installer::CallbackWorkItem&) { return false; }),
          base::BindOnce([](const installer::CallbackWorkItem&) {}));
      return nullptr;
    }
    // Every other key path gets the plain WorkItemList item.
    return WorkItemList::AddSetRegValueWorkItem(root, key_path, view,
                                                value_name, value, overwrite);
  }

 private:
  const std::wstring failing_key_;
};

class ComServiceWorkItemsTest : public ::testing::Test {
 protected:
  // The texts follow the language of the program's tag: the program's
  // command line must exist.
  void SetUp() override { base::CommandLine::InitForCurrentProcess(); }
  // Stops and deletes the service under both the default and the recorded name, then removes the
  // recorded name; NameInUse is read in the loop, before that removal.
  void TearDown() override {
    SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    // Without a connection to the service manager nothing is cleaned, the recorded name included.
    if (!manager) return;
    for (const std::wstring& name : {ServiceName(), NameInUse()}) {
      SC_HANDLE service =
          ::OpenServiceW(manager, name.c_str(), SERVICE_STOP | DELETE);
      if (!service) continue;
      SERVICE_STATUS status = {};
      ::ControlService(service, SERVICE_CONTROL_STOP, &status);
      ::DeleteService(service);
      ::CloseServiceHandle(service);
    }
    ::CloseServiceHandle(manager);
    base::win::RegistryKey(HKEY_LOCAL_MACHINE, kUpdateKey,
                           KEY_SET_VALUE | KEY_WOW64_32KEY)
        .DeleteValue(ServiceName().c_str());
  }

  // The name the service item uses: recorded under the updater's key,
  // else the service name itself.
  static std::wstring NameInUse() {
    std::wstring name;
    // Read from the 32-bit view of the updater's key under HKEY_LOCAL_MACHINE, from a value named
    // after the default service name.
    base::win::RegistryKey(HKEY_LOCAL_MACHINE, kUpdateKey,
                           KEY_QUERY_VALUE | KEY_WOW64_32KEY)
        .ReadValue(ServiceName().c_str(), &name);
    return name.empty() ? ServiceName() : name;
  }

  // The default service name for the running updater version; the client test expects it to start
  // with TarveluneUpdaterInternalService.
  static std::wstring ServiceName() {
    return GetServiceName(true, GetUpdaterVersion());
  }
  static base::FilePath ServiceProgram() {
    return base::FilePath::FromUtf8(SERVICE_PROGRAM_TEST_SERVICE);
  }

  // Asks the service to stop, then polls every 50 ms for at most 100 rounds, about five seconds,
  // until it reports SERVICE_STOPPED.
  static void StopService(const std::wstring& name) {
    SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = ::OpenServiceW(manager, name.c_str(), SERVICE_STOP);
    SERVICE_STATUS status = {};
    if (service) ::ControlService(service, SERVICE_CONTROL_STOP, &status);
    for (int i = 0; i < 100 && QueryState(name) != SERVICE_STOPPED; ++i)
      ::Sleep(50);
    if (service) ::CloseServiceHandle(service);
    ::CloseServiceHandle(manager);
  }

  // 0 stands for a service that could not be opened or queried, since no service state has the
  // value 0.
  static DWORD QueryState(const std::wstring& name) {
    SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service =
        ::OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS);
    SERVICE_STATUS status = {};
    const bool found = service && ::QueryServiceStatus(service, &status);
    if (service) ::CloseServiceHandle(service);
    ::CloseServiceHandle(manager);
    return found ? status.dwCurrentState : 0;
  }

  base::win::ComInitializer com_{base::win::ComInitializer::kMTA};
};

// The internal system service: installed with its class routed to it, a
// client creates the class and COM starts the service with "com-service".
TEST_F(ComServiceWorkItemsTest, ClientCreatesInternalClassThroughService) {
  const CLSID clsid = __uuidof(UpdaterInternalSystemClass);
  const std::wstring appid = GetComAppIdRegistryPath(clsid);
  // Wine's COM reads at most 38 characters of "LocalService": the service
  // goes by a shorter recorded name, as after a replacement.
  const std::wstring short_name =
      L"NorvSvc" + std::to_wstring(::GetCurrentProcessId());
  // Recorded before the items are added, so the service item installs under short_name instead of
  // ServiceName().
  ASSERT_EQ(base::win::RegistryKey(HKEY_LOCAL_MACHINE, kUpdateKey,
                                   KEY_SET_VALUE | KEY_WOW64_32KEY)
                .WriteValue(ServiceName().c_str(), short_name.c_str()),
            ERROR_SUCCESS);
  // Kept so that rollback can be checked against a key that may already have existed.
  const bool appid_existed = KeyExists(HKEY_LOCAL_MACHINE, appid, 0);
  installer::WorkItemList list;
  AddComServiceWorkItems(ServiceProgram(), true, list);
  ASSERT_TRUE(list.Do());

  // The AppID names the service by its recorded name and passes --com-service; the class's AppID
  // value is the class id itself.
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, appid, 0, L"LocalService"),
            short_name);
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, appid, 0, L"ServiceParameters"),
            L"--com-service");
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, GetComClsidRegistryPath(clsid), 0,
                       L"AppID"),
            StringFromGuid(clsid));
  EXPECT_TRUE(AreComInterfacesPresent(UpdaterScope::kSystem, true));
  EXPECT_EQ(ServiceName().rfind(L"TarveluneUpdaterInternalService", 0), 0u);
  {
    SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service =
        ::OpenServiceW(manager, short_name.c_str(), SERVICE_QUERY_CONFIG);
    ASSERT_TRUE(service);
    // 8192 bytes holds the config and its strings; QueryServiceConfigW fails rather than truncate
    // when the buffer is too small.
    std::vector<BYTE> buffer(8192);
    DWORD needed = 0;
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    ASSERT_TRUE(::QueryServiceConfigW(service, config, buffer.size(), &needed));
    // The service starts automatically, and its command line runs the system, Windows-service mode
    // of the internal kind.
    EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(std::wstring(config->lpDisplayName),
              L"Tarvelune Updater Internal Service (" + short_name + L")");
    const base::CommandLine command_line =
        base::CommandLine::FromString(config->lpBinaryPathName);
    EXPECT_TRUE(command_line.HasSwitch("system"));
    EXPECT_TRUE(command_line.HasSwitch("windows-service"));
    EXPECT_EQ(command_line.GetSwitchValueUtf8("service"), "update-internal");
    ::CloseServiceHandle(service);
    ::CloseServiceHandle(manager);
  }

  // Wine's COM passes "ServiceParams" to the service, not the
  // "ServiceParameters" that Windows reads.
  base::win::RegistryKey(HKEY_LOCAL_MACHINE, appid.c_str(), KEY_SET_VALUE)
      .WriteValue(L"ServiceParams", L"--com-service");
  IUnknown* object = nullptr;
  // Creating the class out of process makes COM start the service named by the AppID.
  EXPECT_EQ(::CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER,
                               IID_PPV_ARGS(&object)),
            S_OK);
  if (object) object->Release();
  EXPECT_EQ(QueryState(short_name), static_cast<DWORD>(SERVICE_RUNNING));

  // Stopped as an uninstall would; the value the test added would keep the
  // key on rollback.
  StopService(short_name);
  base::win::RegistryKey(HKEY_LOCAL_MACHINE, appid.c_str(), KEY_SET_VALUE)
      .DeleteValue(L"ServiceParams");
  list.Rollback();
  EXPECT_EQ(KeyExists(HKEY_LOCAL_MACHINE, appid, 0), appid_existed);
  // State 0 after rollback: the service was deleted along with the keys.
  EXPECT_EQ(QueryState(short_name), 0u);
}

// A COM registration step that fails after the service item undoes the
// service with the rest of the list.
TEST_F(ComServiceWorkItemsTest, FailingRegistrationUndoesTheService) {
  const std::wstring appid =
      GetComAppIdRegistryPath(__uuidof(UpdaterInternalSystemClass));
  const bool appid_existed = KeyExists(HKEY_LOCAL_MACHINE, appid, 0);
  // The failing key is the TypeLib key of the internal callback interface, whose items come after
  // the service item, so Do fails with the service already installed.
  FailingInterfaceList list(
      GetComIidRegistryPath(__uuidof(IUpdaterInternalCallbackSystem)) +
      L"\\TypeLib");
  AddComServiceWorkItems(ServiceProgram(), true, list);
  ASSERT_FALSE(list.Do());
  // The service item already ran, so the service exists in some state.
  EXPECT_NE(QueryState(ServiceName()), 0u);
  list.Rollback();
  // Rollback removed the service and left the AppID key as it was before.
  EXPECT_EQ(QueryState(ServiceName()), 0u);
  EXPECT_EQ(KeyExists(HKEY_LOCAL_MACHINE, appid, 0), appid_existed);
}

}  // namespace
}  // namespace updater
