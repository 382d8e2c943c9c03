/*
 * Drives InstallServiceWorkItem against the real Service Control Manager and registry, with
 * RecordingScmCalls installed for every item so tests can count calls, force failed reads or
 * changes, or report stored dependencies. Each fixture has a fresh service name, a scoped registry
 * key as the item's registry path, and new CLSIDs and IIDs, so its COM keys start absent. The
 * helpers read services and keys straight from the system, never through the recording calls, and
 * TearDown stops and removes every service a test could have made under any name.
 */
#include "installer/util/install_service_work_item.h"

#include <windows.h>

#include <objbase.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/functional/bind.h"
#include "base/win/registry.h"
#include "base/win/win_util.h"
#include "gtest/gtest.h"
#include "installer/util/test/scoped_scm_calls.h"
#include "installer/util/work_item_list.h"
#include "installer/util/work_item_test_util.h"

namespace installer {
namespace {

using test::KeyExists;
using test::RegistryTree;
using test::Snapshot;
using test::SnapshotDifference;
using test::TakeSnapshot;

const HKEY kHklm = HKEY_LOCAL_MACHINE;

// Fresh per fixture, so the COM keys a test writes cannot meet those of another test or a real
// registration.
GUID NewGuid() {
  GUID guid = {};
  EXPECT_EQ(::CoCreateGuid(&guid), S_OK);
  return guid;
}

// The test service program as a wide path; the item is expected to register this same path as the
// type library under win32 and win64.
std::wstring TestServiceProgram() {
  return base::FilePath::FromUtf8(SERVICE_PROGRAM_TEST_SERVICE).value();
}

// What the Service Control Manager holds of one service.
struct ServiceState {
  bool exists = false;
  ServiceConfig config;
  std::wstring description;
};

// The value is REG_MULTI_SZ, so the byte size is turned into a wchar_t count that keeps the
// embedded NULs: "RPCSS\0\0" is 14 bytes, 7 characters. A missing value, or one longer than 256
// characters, yields an empty string.
std::wstring ReadDependencies(const std::wstring& name) {
  // Wine's QueryServiceConfigW answers no dependencies: read them where the
  // manager stores them.
  std::vector<wchar_t> data(256);
  DWORD size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
  DWORD type = 0;
  base::win::RegistryKey key(
      kHklm, (L"System\\CurrentControlSet\\Services\\" + name).c_str(),
      KEY_QUERY_VALUE);
  if (key.ReadValueRaw(L"DependOnService", data.data(), &size, &type) !=
      ERROR_SUCCESS) {
    return std::wstring();
  }
  return std::wstring(data.data(), size / sizeof(wchar_t));
}

// `exists` is true only when the service opens and its configuration reads. Dependencies always
// come from the registry, and a description that cannot be read stays empty.
ServiceState QueryService(const std::wstring& name) {
  ServiceState state;
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return state;
  SC_HANDLE service =
      ::OpenServiceW(manager, name.c_str(), SERVICE_QUERY_CONFIG);
  if (service) {
    // The base class calls the system directly, so these queries neither count in `calls_` nor
    // fail through `fail_query`.
    ScmCalls calls;
    state.exists = calls.QueryServiceConfig(service, state.config);
    state.config.dependencies = ReadDependencies(name);
    std::vector<BYTE> buffer(8192);
    DWORD needed = 0;
    if (::QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION,
                               buffer.data(), buffer.size(), &needed)) {
      auto* info = reinterpret_cast<SERVICE_DESCRIPTIONW*>(buffer.data());
      if (info->lpDescription) state.description = info->lpDescription;
    }
    ::CloseServiceHandle(service);
  }
  ::CloseServiceHandle(manager);
  return state;
}

// Stops before deleting, since a running service is only marked for deletion; every failure is
// ignored because the name may not exist.
void RemoveService(const std::wstring& name) {
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return;
  SC_HANDLE service =
      ::OpenServiceW(manager, name.c_str(), DELETE | SERVICE_STOP);
  if (service) {
    SERVICE_STATUS status = {};
    ::ControlService(service, SERVICE_CONTROL_STOP, &status);
    ::DeleteService(service);
    ::CloseServiceHandle(service);
  }
  ::CloseServiceHandle(manager);
}

// A missing key or value gives an empty string; `view` picks the 32- or 64-bit registry view.
std::wstring ReadString(HKEY root, const std::wstring& key, REGSAM view,
                        const wchar_t* name) {
  base::win::RegistryKey registry_key(root, key.c_str(),
                                      KEY_QUERY_VALUE | view);
  std::wstring value;
  registry_key.ReadValue(name, &value);
  return value;
}

// Records each call and can answer some of them itself; passes the rest
// to the system.
class RecordingScmCalls : public ScmCalls {
 public:
  // Counts every query; with `fail_query` it fails with ERROR_ACCESS_DENIED, so the item cannot
  // read the previous configuration.
  bool QueryServiceConfig(SC_HANDLE service, ServiceConfig& config) override {
    ++queries;
    if (fail_query) {
      ::SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
    if (!ScmCalls::QueryServiceConfig(service, config)) return false;
    // What Windows answers for a service made with RPCSS.
    if (report_stored_dependencies) config.dependencies.assign(L"RPCSS\0\0", 7);
    return true;
  }
  // Records every attempted change, failed ones included; with `fail_change` each fails the way a
  // service marked for deletion does.
  bool ChangeServiceConfig(SC_HANDLE service,
                           const ServiceConfig& config) override {
    changes.push_back(config);
    if (fail_change) {
      ::SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
      return false;
    }
    return ScmCalls::ChangeServiceConfig(service, config);
  }
  // Counts calls so a test can check that an empty description never reaches the manager.
  bool ChangeServiceDescription(SC_HANDLE service,
                                const std::wstring& description) override {
    ++description_calls;
    return ScmCalls::ChangeServiceDescription(service, description);
  }

  bool fail_query = false;
  bool fail_change = false;
  bool report_stored_dependencies = false;
  int queries = 0;
  int description_calls = 0;
  // Configurations in call order, those made by rollback included.
  std::vector<ServiceConfig> changes;
};

// Each test gets a unique service name and its own registry path; services it learns of are pushed
// to `services_` for TearDown.
class InstallServiceWorkItemTest : public ::testing::Test {
 protected:
  // The name takes eight characters of a unique name, starting after its first. `registry_path_`
  // ends in a backslash, while NameInUse reads `registry_.path()` without one.
  void SetUp() override {
    SetScmCallsForTesting(&calls_);
    name_ = L"NorvInstallServiceTest" + test::UniqueName().substr(1, 8);
    registry_path_ = registry_.path() + L"\\";
  }

  // The system calls are restored first. Stopping `running_` lets a service already marked for
  // deletion go, and the base name, the name in use and each pushed name are all removed, since a
  // test may leave any of them.
  void TearDown() override {
    SetScmCallsForTesting(nullptr);
    if (running_) {
      SERVICE_STATUS status = {};
      ::ControlService(running_, SERVICE_CONTROL_STOP, &status);
      ::CloseServiceHandle(running_);
    }
    for (const std::wstring& name : services_) RemoveService(name);
    RemoveService(name_);
    RemoveService(NameInUse());
    for (const GUID& id : clsids_) {
      const std::wstring text = base::win::GuidToWideString(id);
      DeleteKey(L"Software\\Classes\\CLSID\\" + text, 0);
      DeleteKey(L"Software\\Classes\\AppID\\" + text, 0);
    }
    for (const GUID& id : iids_) {
      const std::wstring text = base::win::GuidToWideString(id);
      DeleteKey(L"Software\\Classes\\Interface\\" + text, KEY_WOW64_32KEY);
      DeleteKey(L"Software\\Classes\\Interface\\" + text, KEY_WOW64_64KEY);
      DeleteKey(L"Software\\Classes\\TypeLib\\" + text, 0);
    }
  }

  // RegDeleteTreeW with no subkey empties the key but leaves it, so RegDeleteKeyExW removes the
  // key itself; both fail harmlessly when the key is absent.
  static void DeleteKey(const std::wstring& path, REGSAM view) {
    ::RegDeleteTreeW(
        base::win::RegistryKey(kHklm, path.c_str(), KEY_ALL_ACCESS | view)
            .Handle(),
        nullptr);
    ::RegDeleteKeyExW(kHklm, path.c_str(), view, 0);
  }

  // The test program with --system and --windows-service, plus one more switch when `extra` is
  // given.
  base::CommandLine ServiceCommandLine(const char* extra = nullptr) {
    base::CommandLine command_line = base::CommandLine::FromProgram(
        base::FilePath::FromWideString(TestServiceProgram()));
    command_line.AppendSwitch("system");
    command_line.AppendSwitch("windows-service");
    if (extra) command_line.AppendSwitch(extra);
    return command_line;
  }

  // Without a program: only its arguments, "--com-service", are expected in the AppID's
  // ServiceParameters.
  static base::CommandLine ComServiceCommandLine() {
    base::CommandLine command_line = base::CommandLine::WithoutProgram();
    command_line.AppendSwitch("com-service");
    return command_line;
  }

  // Demand start, the fixture's name, registry path and GUIDs; the description and COM command
  // line can be replaced per test.
  std::unique_ptr<InstallServiceWorkItem> MakeItem(
      const base::CommandLine& service_command_line,
      const std::wstring& description = L"Keeps the tests company.",
      const base::CommandLine& com_command_line = ComServiceCommandLine()) {
    return std::make_unique<InstallServiceWorkItem>(
        name_, L"Norv Test Service", description, SERVICE_DEMAND_START,
        service_command_line, com_command_line, registry_path_, clsids_, iids_);
  }

  // Without a recorded name the base name is in use, as DeleteService expects too.
  std::wstring NameInUse() {
    const std::wstring name =
        ReadString(kHklm, registry_.path(), KEY_WOW64_32KEY, name_.c_str());
    return name.empty() ? name_ : name;
  }

  // A service of the base name made beside the item.
  void CreateExisting(const std::wstring& command_line,
                      const std::wstring& display_name,
                      DWORD start_type = SERVICE_DISABLED,
                      DWORD error_control = SERVICE_ERROR_IGNORE,
                      const wchar_t* dependencies = nullptr) {
    // Made with the system functions, not through `calls_`, so the recorded calls begin empty.
    SC_HANDLE manager =
        ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
    ASSERT_TRUE(manager);
    SC_HANDLE service = ::CreateServiceW(
        manager, name_.c_str(), display_name.c_str(), SERVICE_ALL_ACCESS,
        SERVICE_WIN32_OWN_PROCESS, start_type, error_control,
        command_line.c_str(), nullptr, nullptr, dependencies, nullptr, nullptr);
    ASSERT_TRUE(service) << ::GetLastError();
    ::CloseServiceHandle(service);
    ::CloseServiceHandle(manager);
  }

  // The trees the item is expected to write: CLSID, AppID and TypeLib in the default view, each
  // Interface key in both views. Used for snapshots and for checking deletion.
  std::vector<RegistryTree> ComTrees() const {
    std::vector<RegistryTree> trees;
    for (const GUID& id : clsids_) {
      const std::wstring text = base::win::GuidToWideString(id);
      trees.push_back({kHklm, L"Software\\Classes\\CLSID\\" + text, 0});
      trees.push_back({kHklm, L"Software\\Classes\\AppID\\" + text, 0});
    }
    for (const GUID& id : iids_) {
      const std::wstring text = base::win::GuidToWideString(id);
      for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY})
        trees.push_back(
            {kHklm, L"Software\\Classes\\Interface\\" + text, view});
      trees.push_back({kHklm, L"Software\\Classes\\TypeLib\\" + text, 0});
    }
    return trees;
  }

  RecordingScmCalls calls_;
  // Kept open so the service stays running, and marked for deletion, until TearDown stops it.
  SC_HANDLE running_ = nullptr;
  test::ScopedTestKey registry_;
  std::wstring name_;
  std::wstring registry_path_;
  // Replacement names learned during a test, removed in TearDown.
  std::vector<std::wstring> services_;
  std::vector<GUID> clsids_ = {NewGuid(), NewGuid()};
  std::vector<GUID> iids_ = {NewGuid()};
};

TEST_F(InstallServiceWorkItemTest, InstallsNewServiceWithComKeysAndRollsBack) {
  // Taken before the item runs, so the rollback can be checked to leave these trees exactly as
  // they were.
  const Snapshot before = TakeSnapshot({}, ComTrees());
  const base::CommandLine command_line = ServiceCommandLine();
  std::unique_ptr<InstallServiceWorkItem> item = MakeItem(command_line);
  ASSERT_TRUE(item->Do());

  const ServiceState state = QueryService(name_);
  ASSERT_TRUE(state.exists);
  // The item appends the service name in parentheses to the display name.
  EXPECT_EQ(state.config.display_name, L"Norv Test Service (" + name_ + L")");
  EXPECT_EQ(state.config.command_line, command_line.ToCommandLineText());
  EXPECT_EQ(state.config.start_type, static_cast<DWORD>(SERVICE_DEMAND_START));
  EXPECT_EQ(state.config.error_control,
            static_cast<DWORD>(SERVICE_ERROR_NORMAL));
  // The item adds an RPCSS dependency though the test asks for none.
  EXPECT_EQ(state.config.dependencies, std::wstring(L"RPCSS\0\0", 7));
  EXPECT_EQ(state.description, L"Keeps the tests company.");

  for (const GUID& clsid : clsids_) {
    const std::wstring id = base::win::GuidToWideString(clsid);
    EXPECT_EQ(
        ReadString(kHklm, L"Software\\Classes\\CLSID\\" + id, 0, L"AppID"), id);
    const std::wstring appid = L"Software\\Classes\\AppID\\" + id;
    EXPECT_EQ(ReadString(kHklm, appid, 0, L"LocalService"), name_);
    EXPECT_EQ(ReadString(kHklm, appid, 0, L"ServiceParameters"),
              L"--com-service");
  }
  const std::wstring iid = base::win::GuidToWideString(iids_[0]);
  for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    const std::wstring key = L"Software\\Classes\\Interface\\" + iid;
    EXPECT_EQ(ReadString(kHklm, key, view, L""), L"Interface " + iid);
    EXPECT_EQ(ReadString(kHklm, key + L"\\ProxyStubClsid32", view, L""),
              L"{00020424-0000-0000-C000-000000000046}");
    EXPECT_EQ(ReadString(kHklm, key + L"\\TypeLib", view, L""), iid);
    EXPECT_EQ(ReadString(kHklm, key + L"\\TypeLib", view, L"Version"), L"1.0");
  }
  const std::wstring typelib = L"Software\\Classes\\TypeLib\\" + iid + L"\\1.0";
  EXPECT_EQ(ReadString(kHklm, typelib, 0, L""),
            L"TypeLib for Interface " + iid);
  EXPECT_EQ(ReadString(kHklm, typelib + L"\\0\\win32", 0, L""),
            TestServiceProgram());
  EXPECT_EQ(ReadString(kHklm, typelib + L"\\0\\win64", 0, L""),
            TestServiceProgram());

  item->Rollback();
  EXPECT_FALSE(QueryService(name_).exists);
  // An empty difference means every COM key and value the item wrote is gone.
  EXPECT_EQ(SnapshotDifference(before, TakeSnapshot({}, ComTrees())), "");
}

TEST_F(InstallServiceWorkItemTest, UpgradesChangedServiceAndRollbackRestores) {
  // Disabled and ignoring errors by default, so every field the item sets differs from it.
  CreateExisting(L"C:\\old\\updater.exe --old", L"Old " + name_);
  ServiceState before = QueryService(name_);
  ASSERT_TRUE(before.exists);

  std::unique_ptr<InstallServiceWorkItem> item = MakeItem(ServiceCommandLine());
  ASSERT_TRUE(item->Do());
  // Upgraded in place: the base name still holds the new configuration.
  const ServiceState upgraded = QueryService(name_);
  EXPECT_EQ(upgraded.config.command_line,
            ServiceCommandLine().ToCommandLineText());
  EXPECT_EQ(upgraded.config.start_type,
            static_cast<DWORD>(SERVICE_DEMAND_START));
  EXPECT_EQ(upgraded.config.error_control,
            static_cast<DWORD>(SERVICE_ERROR_NORMAL));
  EXPECT_EQ(upgraded.config.dependencies, std::wstring(L"RPCSS\0\0", 7));
  EXPECT_EQ(upgraded.config.display_name,
            L"Norv Test Service (" + name_ + L")");

  item->Rollback();
  const ServiceState restored = QueryService(name_);
  ASSERT_TRUE(restored.exists);
  EXPECT_EQ(restored.config.command_line, before.config.command_line);
  EXPECT_EQ(restored.config.start_type, before.config.start_type);
  EXPECT_EQ(restored.config.error_control, before.config.error_control);
  EXPECT_EQ(restored.config.display_name, before.config.display_name);
  EXPECT_EQ(restored.config.dependencies, before.config.dependencies);
}

// Windows reports the stored RPCSS dependency (Wine does not): with it, a
// command line that differs only in case needs no upgrade.
TEST_F(InstallServiceWorkItemTest, CaseOnlyDifferenceChangesNothing) {
  // Without this the queried dependencies would be empty under Wine and differ from the item's
  // RPCSS, forcing a change.
  calls_.report_stored_dependencies = true;
  const base::CommandLine command_line = ServiceCommandLine();
  std::wstring upper = command_line.ToCommandLineText();
  for (wchar_t& c : upper) c = static_cast<wchar_t>(::towupper(c));
  const std::wstring display = L"Norv Test Service (" + name_ + L")";
  // The existing service, made as the item makes it but in upper case.
  CreateExisting(upper, display, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                 L"RPCSS\0");

  std::unique_ptr<InstallServiceWorkItem> item = MakeItem(command_line);
  ASSERT_TRUE(item->Do());
  // The one change carries only the display name, every other field left unchanged, so the command
  // line differing only in case brings no change.
  ASSERT_EQ(calls_.changes.size(), 1u);
  ServiceConfig display_only;
  display_only.display_name = display;
  EXPECT_EQ(calls_.changes[0], display_only);

  item->Rollback();
  // Rollback makes no change of its own, and the command line keeps its upper case.
  EXPECT_EQ(calls_.changes.size(), 1u);
  EXPECT_EQ(QueryService(name_).config.command_line, upper);
}

// A running service marked for deletion cannot be changed (1072): a new
// service takes a new name, and rollback makes the previous one again under
// yet another name.
TEST_F(InstallServiceWorkItemTest, UnchangeableServiceIsReplacedUnderNewName) {
  // --wait-for-stop keeps the service running until it is told to stop.
  const std::wstring old_command_line =
      L"\"" + TestServiceProgram() + L"\" --wait-for-stop";
  // Named as the item names its services: the name follows the service.
  CreateExisting(old_command_line, L"Old Service (" + name_ + L")");
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_TRUE(manager);
  running_ = ::OpenServiceW(manager, name_.c_str(), SERVICE_ALL_ACCESS);
  ::CloseServiceHandle(manager);
  SC_HANDLE running = running_;
  ASSERT_TRUE(running);
  // Created disabled, it must be set to demand start before it can be started.
  ASSERT_TRUE(::ChangeServiceConfigW(
      running, SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE,
      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  const wchar_t* args[] = {L"--wait-for-stop"};
  ASSERT_TRUE(::StartServiceW(running, 1, args)) << ::GetLastError();
  // Deleting while running only marks it, so the item's change fails.
  ASSERT_TRUE(::DeleteService(running));

  std::unique_ptr<InstallServiceWorkItem> item = MakeItem(ServiceCommandLine());
  ASSERT_TRUE(item->Do());
  const std::wstring new_name = NameInUse();
  services_.push_back(new_name);
  EXPECT_NE(new_name, name_);
  // The new name is the base name followed by lowercase hexadecimal digits only.
  EXPECT_EQ(new_name.rfind(name_, 0), 0u);
  EXPECT_EQ(new_name.find_first_not_of(L"0123456789abcdef", name_.size()),
            std::wstring::npos);
  const ServiceState replacement = QueryService(new_name);
  ASSERT_TRUE(replacement.exists);
  EXPECT_EQ(replacement.config.display_name,
            L"Norv Test Service (" + new_name + L")");
  // The AppID's LocalService follows the new name.
  EXPECT_EQ(ReadString(kHklm,
                       L"Software\\Classes\\AppID\\" +
                           base::win::GuidToWideString(clsids_[0]),
                       0, L"LocalService"),
            new_name);

  // The base name is still held by the marked service, so the previous one is made again under a
  // third name, with its display name following that name.
  item->Rollback();
  EXPECT_FALSE(QueryService(new_name).exists);
  const std::wstring recreated = NameInUse();
  services_.push_back(recreated);
  EXPECT_NE(recreated, new_name);
  EXPECT_NE(recreated, name_);
  const ServiceState previous = QueryService(recreated);
  ASSERT_TRUE(previous.exists);
  EXPECT_EQ(previous.config.command_line, old_command_line);
  EXPECT_EQ(previous.config.display_name, L"Old Service (" + recreated + L")");
}

// When the previous configuration could not be read, the previous service
// could never be made again: it stays beside the new one while the list
// that holds the item runs. A later item failing rolls back to it; the
// list succeeding deletes it once the list is done with.
TEST_F(InstallServiceWorkItemTest, UnreadableServiceStaysUntilTheListSucceeds) {
  // Runs both outcomes of the list; a service the failed run leaves under the base name is removed
  // at the end of the loop, so the next run can create it again.
  for (const bool list_succeeds : {false, true}) {
    SCOPED_TRACE(list_succeeds ? "the list succeeds" : "the list fails");
    CreateExisting(L"C:\\old\\updater.exe --old", L"Old " + name_);
    // The item cannot read the previous configuration, so it can never make that service again and
    // must keep it.
    calls_.fail_query = true;
    auto list = WorkItem::CreateWorkItemList();
    list->AddWorkItem(MakeItem(ServiceCommandLine()));
    std::wstring new_name;
    bool both_during_list = false;
    // Runs after the install item: it reads the recorded name, checks both services exist at that
    // point, and makes the list succeed or fail.
    list->AddCallbackWorkItem(
        base::BindOnce(
            [](const std::wstring& key, const std::wstring& name,
               std::wstring* new_name, bool* both, bool succeed,
               const CallbackWorkItem&) {
              *new_name = ReadString(kHklm, key, KEY_WOW64_32KEY, name.c_str());
              *both =
                  QueryService(*new_name).exists && QueryService(name).exists;
              return succeed;
            },
            registry_.path(), name_, &new_name, &both_during_list,
            list_succeeds),
        base::BindOnce([](const CallbackWorkItem&) {}));
    EXPECT_EQ(list->Do(), list_succeeds);
    services_.push_back(new_name);
    EXPECT_NE(new_name, name_);
    EXPECT_TRUE(both_during_list);
    // A list that failed is rolled back explicitly here.
    if (!list_succeeds) list->Rollback();
    // Destroying the list destroys the item, which deletes the previous service only when it was
    // not rolled back.
    list.reset();

    EXPECT_EQ(QueryService(new_name).exists, list_succeeds);
    EXPECT_EQ(NameInUse(), list_succeeds ? new_name : name_);
    const ServiceState previous = QueryService(name_);
    EXPECT_EQ(previous.exists, !list_succeeds);
    if (previous.exists) {
      EXPECT_EQ(previous.config.command_line, L"C:\\old\\updater.exe --old");
      RemoveService(name_);
    }
  }
}

// An empty description must not be set at all.
TEST_F(InstallServiceWorkItemTest, EmptyDescriptionIsNotSet) {
  std::unique_ptr<InstallServiceWorkItem> item =
      MakeItem(ServiceCommandLine(), L"");
  ASSERT_TRUE(item->Do());
  EXPECT_EQ(calls_.description_calls, 0);
  item->Rollback();
}

TEST_F(InstallServiceWorkItemTest, EmptyComArgumentsDeleteStaleParameters) {
  const std::wstring appid =
      L"Software\\Classes\\AppID\\" + base::win::GuidToWideString(clsids_[0]);
  // A value left by an earlier install, which the item must remove and its rollback put back.
  test::WriteRegString(kHklm, appid, 0, L"ServiceParameters", L"--stale");

  std::unique_ptr<InstallServiceWorkItem> item =
      MakeItem(ServiceCommandLine(), L"", base::CommandLine::WithoutProgram());
  ASSERT_TRUE(item->Do());
  base::win::RegistryKey key(kHklm, appid.c_str(), KEY_QUERY_VALUE);
  EXPECT_FALSE(key.HasValue(L"ServiceParameters"));

  item->Rollback();
  EXPECT_EQ(ReadString(kHklm, appid, 0, L"ServiceParameters"), L"--stale");
}

TEST_F(InstallServiceWorkItemTest, DeleteServiceRemovesServiceAndKeys) {
  std::unique_ptr<InstallServiceWorkItem> item = MakeItem(ServiceCommandLine());
  ASSERT_TRUE(item->Do());
  // Destroying an item that was not rolled back leaves its service installed.
  item.reset();
  ASSERT_TRUE(QueryService(name_).exists);

  // No recorded name: the service name itself is in use.
  EXPECT_TRUE(InstallServiceWorkItem::DeleteService(name_, registry_path_,
                                                    clsids_, iids_));
  EXPECT_FALSE(QueryService(name_).exists);
  for (const RegistryTree& tree : ComTrees())
    EXPECT_FALSE(KeyExists(tree.root, tree.path, tree.view));
  // A second call finds no service and reports false.
  EXPECT_FALSE(InstallServiceWorkItem::DeleteService(name_, registry_path_,
                                                     clsids_, iids_));
}

}  // namespace
}  // namespace installer
