// The install and uninstall modes as processes, in system scope: the
// test-only program, copied with uninstall.cmd into a folder of its own as
// the setup program unpacks it, installs itself and an app offered by the
// end-to-end tests' update server, and removes itself again; a second copy
// made a newer version installs beside it, qualifies, takes over, and the
// older one goes. After each step the test takes a snapshot of what the
// scope holds.

#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/files/file_operations.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/functional/bind.h"
#include "base/functional/callback_helpers.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/path_service.h"
#include "base/process/process_iterator.h"
#include "base/string_util.h"
#include "base/task/single_thread_executor.h"
#include "base/time/time.h"
#include "base/utf_string_conversions.h"
#include "base/values.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "gtest/gtest.h"
#include "installer/util/install_service_work_item.h"
#include "installer/util/registry_work_items.h"
#include "updater/app/app_recover.h"
#include "updater/app/test_program/update_apps_run.h"
#include "updater/e2e_test_constants.h"
#include "updater/persisted_data.h"
#include "updater/persisted_state_test_util.h"
#include "updater/prefs.h"
#include "updater/updater_version.h"
#include "updater/util/registry_util.h"
#include "updater/util/system_util.h"
#include "updater/util/updater_paths.h"
#include "updater/util/util.h"
#include "updater/util/win_util.h"
#include "updater/win/setup/com_registration.h"

namespace updater {
namespace {

using test::FromBuildTree;

constexpr UpdaterScope kScope = UpdaterScope::kSystem;
// The fixture's app whose newest release is a full package.
constexpr char kApp[] = "{5e2a0d41-e2e-full}";
// The internal class of system scope, as the COM registration writes it.
constexpr wchar_t kInternalClassPath[] =
    L"Software\\Classes\\CLSID\\{5B1B61BA-EF90-521E-8B4E-FA6C6EBD8798}";

std::wstring UpdaterKey(const wchar_t* parent) {
  return std::wstring(parent) + base::Utf8ToWide(kUpdaterAppId);
}

bool KeyExists(HKEY root, const std::wstring& path, REGSAM view = 0) {
  return base::win::RegistryKey(root, path.c_str(), KEY_QUERY_VALUE | view)
      .Valid();
}

std::wstring ReadString(HKEY root, const std::wstring& path,
                        const wchar_t* name, REGSAM view = 0) {
  std::wstring value;
  base::win::RegistryKey(root, path.c_str(), KEY_QUERY_VALUE | view)
      .ReadValue(name, &value);
  return value;
}

bool ServiceExists(const std::wstring& name) {
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return false;
  SC_HANDLE service =
      ::OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS);
  if (service) ::CloseServiceHandle(service);
  ::CloseServiceHandle(manager);
  return service != nullptr;
}

DWORD ServiceState(const std::wstring& name) {
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return 0;
  SC_HANDLE service =
      ::OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS);
  SERVICE_STATUS status = {};
  const bool known = service && ::QueryServiceStatus(service, &status);
  if (service) ::CloseServiceHandle(service);
  ::CloseServiceHandle(manager);
  return known ? status.dwCurrentState : 0;
}

// The name a version's service goes by: the one recorded beside the
// updater's keys (the test program records a short one for Wine's COM),
// else its own.
std::wstring ServiceNameInUse(bool internal, const base::Version& version) {
  const std::wstring name = GetServiceName(internal, version);
  const std::wstring recorded =
      ReadString(HKEY_LOCAL_MACHINE, kUpdateKey, name.c_str(), KEY_WOW64_32KEY);
  return recorded.empty() ? name : recorded;
}

// Stops the service when it runs, then deletes it and its recorded name.
void StopAndDeleteService(bool internal, const base::Version& version) {
  const std::wstring name = ServiceNameInUse(internal, version);
  if (SC_HANDLE manager =
          ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)) {
    if (SC_HANDLE service =
            ::OpenServiceW(manager, name.c_str(), SERVICE_STOP)) {
      SERVICE_STATUS status = {};
      ::ControlService(service, SERVICE_CONTROL_STOP, &status);
      ::CloseServiceHandle(service);
    }
    ::CloseServiceHandle(manager);
  }
  for (int i = 0; i < 300 && ServiceState(name) != 0 &&
                  ServiceState(name) != SERVICE_STOPPED;
       ++i) {
    ::Sleep(100);
  }
  installer::InstallServiceWorkItem::DeleteService(
      GetServiceName(internal, version), kUpdateKey, {}, {});
  base::win::RegistryKey(HKEY_LOCAL_MACHINE, kUpdateKey,
                         KEY_SET_VALUE | KEY_WOW64_32KEY)
      .DeleteValue(GetServiceName(internal, version).c_str());
  // A deleted service lingers while a handle to it is open.
  for (int i = 0; i < 100 && ServiceExists(name); ++i) ::Sleep(100);
}

// Whether the command line `text` names `program` (case-insensitive).
bool NamesPath(const std::wstring& text, const base::FilePath& program) {
  return base::ToLowerAsciiWide(text).find(
             base::ToLowerAsciiWide(program.value())) != std::wstring::npos;
}

std::optional<base::ValueDict> ReadPrefs(const base::FilePath& folder) {
  std::string text;
  if (!base::ReadFileToString(folder.AppendComponent(L"prefs.json"), &text))
    return std::nullopt;
  return base::ReadJsonDict(text);
}

bool ReadBool(const base::ValueDict& dict, const char* name) {
  const base::Value* value = dict.Find(name);
  return value && value->is_bool() && value->GetBool();
}

// What the scope holds of one version of the updater.
struct Snapshot {
  bool program = false;            // updater.exe in the versioned folder
  bool script = false;             // uninstall.cmd beside it
  std::wstring clients_pv;         // Clients\<updater> "pv"
  std::wstring client_state_name;  // ClientState\<updater> "name"
  bool internal_service = false;
  bool internal_class = false;
  std::string active_version;  // of the global preferences
  bool swapping = false;

  bool operator==(const Snapshot&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Snapshot& s) {
  return out << "{program " << s.program << ", script " << s.script << ", pv '"
             << base::WideToUtf8(s.clients_pv) << "', name '"
             << base::WideToUtf8(s.client_state_name) << "', internal service "
             << s.internal_service << ", internal class " << s.internal_class
             << ", active '" << s.active_version << "', swapping " << s.swapping
             << "}";
}

Snapshot TakeSnapshot(const base::Version& version = GetUpdaterVersion()) {
  Snapshot s;
  if (const std::optional<base::FilePath> versioned =
          GetVersionedInstallDirectoryForVersion(kScope, version)) {
    s.program = base::PathExists(versioned->AppendComponent(L"updater.exe"));
    s.script = base::PathExists(versioned->AppendComponent(L"uninstall.cmd"));
  }
  s.clients_pv = ReadString(HKEY_LOCAL_MACHINE, UpdaterKey(kClientsKey), L"pv",
                            KEY_WOW64_32KEY);
  s.client_state_name =
      ReadString(HKEY_LOCAL_MACHINE, UpdaterKey(kClientStateKey), L"name",
                 KEY_WOW64_32KEY);
  s.internal_service = ServiceExists(ServiceNameInUse(true, version));
  s.internal_class = KeyExists(HKEY_LOCAL_MACHINE, kInternalClassPath);
  if (const std::optional<base::FilePath> dir = GetInstallDirectory(kScope)) {
    if (std::optional<base::ValueDict> prefs = ReadPrefs(*dir)) {
      if (const std::string* active = prefs->FindString("active_version"))
        s.active_version = *active;
      s.swapping = ReadBool(*prefs, "swapping");
    }
  }
  return s;
}

// What the scope holds before the updater was installed.
Snapshot NothingInstalled() { return Snapshot(); }

class InstallProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    test::StartThreadPool();
    std::optional<base::ValueDict> info =
        test::ReadServerInfo(FromBuildTree(NORV_E2E_SERVER_INFO));
    ASSERT_TRUE(info) << "no server info at " << NORV_E2E_SERVER_INFO;
    server_ = std::move(*info);
    RemoveEverything();
    // The setup program's folder: the program, its script and the test
    // configuration, which the install copies with them.
    ASSERT_TRUE(bin_.CreateUniqueTempDir());
    program_ = bin_.GetPath().AppendComponent(L"updater.exe");
    ASSERT_TRUE(base::CopyFile(FromBuildTree(UPDATER_TEST_PROGRAM), program_));
    ASSERT_TRUE(
        base::CopyFile(FromBuildTree(UNINSTALL_SCRIPT),
                       bin_.GetPath().AppendComponent(L"uninstall.cmd")));
    ASSERT_TRUE(WriteConstants(program_, ShortServerTimes()));
  }

  // Servers that end seconds after their last call: a running server
  // keeps its program, and the global preferences, in use.
  static base::ValueDict ShortServerTimes() {
    base::ValueDict times;
    times.SetInt("server_keep_alive_ms", 500);
    times.SetInt("server_idle_ms", 3000);
    return times;
  }

  // Waits up to 60 s until no service of `version` runs.
  static void WaitForServicesToStop(const base::Version& version) {
    for (const bool internal : {true, false}) {
      const std::wstring name = ServiceNameInUse(internal, version);
      for (int i = 0; i < 600; ++i) {
        const DWORD state = ServiceState(name);
        if (state == 0 || state == SERVICE_STOPPED) break;
        ::Sleep(100);
      }
    }
  }

  void TearDown() override {
    ::SetEnvironmentVariableW(L"NORV_TEST_SETUP_FAIL_AT", nullptr);
    RemoveEverything();
    test::StopThreadPool();
  }

  // What an earlier run may have left: services, classes, keys, folders,
  // of this version and of the newer one the swap installs.
  void RemoveEverything() {
    for (const base::Version& version : {GetUpdaterVersion(), NewerVersion()}) {
      for (const bool internal : {true, false})
        StopAndDeleteService(internal, version);
    }
    std::vector<CLSID> classes = GetInternalClassIds(kScope);
    for (const CLSID& clsid : GetPublicClassIds(kScope))
      classes.push_back(clsid);
    for (const CLSID& clsid : classes) {
      for (const REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
        installer::DeleteRegistryKey(HKEY_LOCAL_MACHINE,
                                     GetComClsidRegistryPath(clsid), view);
      }
      installer::DeleteRegistryKey(HKEY_LOCAL_MACHINE,
                                   GetComAppIdRegistryPath(clsid), 0);
    }
    // The interfaces name the installed program, which goes: the prefix's
    // other COM tests must not find them.
    std::vector<ComInterface> interfaces = GetInternalInterfaces(kScope);
    for (ComInterface& entry : GetPublicAndLegacyInterfaces(kScope))
      interfaces.push_back(std::move(entry));
    for (const ComInterface& entry : interfaces) {
      for (const REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
        installer::DeleteRegistryKey(HKEY_LOCAL_MACHINE,
                                     GetComIidRegistryPath(entry.first), view);
      }
      installer::DeleteRegistryKey(HKEY_LOCAL_MACHINE,
                                   GetComTypeLibRegistryPath(entry.first), 0);
    }
    installer::DeleteRegistryKey(HKEY_LOCAL_MACHINE, UpdaterKey(kClientsKey),
                                 KEY_WOW64_32KEY);
    test::ResetScope(kScope);
    if (const std::optional<base::FilePath> dir = GetInstallDirectory(kScope))
      base::DeletePathRecursively(*dir);
  }

  // The test program made one version newer than this build.
  static base::Version NewerVersion() {
    std::vector<uint32_t> parts = GetUpdaterVersion().components();
    ++parts.back();
    return base::Version(parts);
  }

  // Writes the program's constants with `extra` keys added.
  bool WriteConstants(const base::FilePath& program,
                      const base::ValueDict& extra) {
    if (!test::WriteProgramConstants(server_, program)) return false;
    const base::FilePath path =
        program.DirName().AppendComponent(L"test_constants.json");
    std::string text;
    if (!base::ReadFileToString(path, &text)) return false;
    std::optional<base::ValueDict> constants = base::ReadJsonDict(text);
    if (!constants) return false;
    for (const auto& [key, value] : extra)
      constants->SetValue(key, value.Clone());
    std::optional<std::string> json = base::ValueToJson(*constants);
    return json && base::WriteFile(path, *json);
  }

  uint32_t Run(const base::FilePath& program, const std::wstring& arguments) {
    const std::optional<uint32_t> exit_code = test::RunWithoutConsole(
        program, arguments, base::TimeDelta::FromSeconds(300));
    EXPECT_TRUE(exit_code) << "the program did not start or did not end";
    return exit_code.value_or(~0u);
  }

  // Waits up to 60 seconds for the uninstall script to delete `path`, then
  // ends the script once the pass that deleted it is over: under Wine it
  // cannot remove the folder it runs from, would keep retrying for ~30 s
  // more and would delete what the next step installs. A pass is over when
  // the script's next pause, a ping, has started; on Windows the script
  // ends by itself instead.
  static bool WaitForDeletion(const base::FilePath& path) {
    for (int i = 0; i < 600 && base::PathExists(path); ++i) ::Sleep(100);
    const bool deleted = !base::PathExists(path);
    const UninstallScriptFilter script(
        path.DirName().AppendComponent(L"uninstall.cmd"));
    std::vector<DWORD> pauses = ScriptPauses(script);
    for (int i = 0; i < 600; ++i) {
      const std::vector<DWORD> now = ScriptPauses(script);
      const bool new_pause =
          std::any_of(now.begin(), now.end(), [&pauses](DWORD pid) {
            return std::find(pauses.begin(), pauses.end(), pid) == pauses.end();
          });
      if (new_pause || !base::NamedProcessIterator(L"cmd.exe", &script)
                            .NextMatchingEntry()) {
        break;
      }
      pauses = now;
      ::Sleep(100);
    }
    // One that ended by itself meanwhile cannot be opened: what counts is
    // that none runs afterwards.
    base::TerminateNamedProcesses(L"cmd.exe", 1, &script);
    EXPECT_FALSE(
        base::NamedProcessIterator(L"cmd.exe", &script).NextMatchingEntry())
        << "the uninstall script still runs";
    return deleted;
  }

  // The cmd.exe processes that run one uninstall script.
  class UninstallScriptFilter : public base::ProcessEntryFilter {
   public:
    explicit UninstallScriptFilter(const base::FilePath& script)
        : script_(script.value()) {}

    bool Accepts(const PROCESSENTRY32W& entry) const override {
      const HResultOr<std::wstring> text =
          GetProcessCommandLine(entry.th32ProcessID);
      const std::wstring* line = std::get_if<std::wstring>(&text);
      return line && line->find(script_) != std::wstring::npos;
    }

   private:
    const std::wstring script_;
  };

  // The ping.exe processes that the scripts `script` accepts started.
  static std::vector<DWORD> ScriptPauses(const UninstallScriptFilter& script) {
    std::vector<DWORD> scripts;
    base::NamedProcessIterator cmd(L"cmd.exe", &script);
    while (const PROCESSENTRY32W* entry = cmd.NextMatchingEntry())
      scripts.push_back(entry->th32ProcessID);
    std::vector<DWORD> pauses;
    base::NamedProcessIterator ping(L"ping.exe");
    while (const PROCESSENTRY32W* entry = ping.NextMatchingEntry()) {
      if (std::find(scripts.begin(), scripts.end(),
                    entry->th32ParentProcessID) != scripts.end()) {
        pauses.push_back(entry->th32ProcessID);
      }
    }
    return pauses;
  }

  base::SingleThreadExecutor executor_;
  base::ValueDict server_;
  base::ScopedTempDir bin_;
  base::FilePath program_;
};

// A first install from the setup program's folder installs and activates
// this version and the tagged app; "uninstall" run from the installed
// program then removes the updater's registration, services and files.
TEST_F(InstallProcessTest, InstallsThenUninstallsTheUpdaterAndTheApp) {
  ASSERT_EQ(TakeSnapshot(), NothingInstalled());
  const std::wstring tag =
      L"appguid=" + base::Utf8ToWide(kApp) + L"&appname=Full&needsadmin=true";
  ASSERT_EQ(Run(program_, L"--install=\"" + tag +
                              L"\" --silent --system "
                              L"--enable-logging --vmodule=*=2"),
            0u);

  Snapshot installed;
  installed.program = installed.script = true;
  installed.clients_pv = base::Utf8ToWide(GetUpdaterVersion().GetString());
  installed.client_state_name = L"TarveluneUpdater";
  installed.internal_service = installed.internal_class = true;
  installed.active_version = GetUpdaterVersion().GetString();
  // Woken by the install, the new version's internal server finished the
  // take-over.
  installed.swapping = false;
  EXPECT_EQ(TakeSnapshot(), installed);
  // The server's newest release of the app was installed through the
  // updater, which also registered itself.
  EXPECT_NE(test::InstalledVersion(kScope, kApp), L"<none>");
  EXPECT_EQ(test::RegisteredVersion(kScope, kUpdaterAppId),
            GetUpdaterVersion().GetString());

  const base::FilePath installed_program =
      GetVersionedInstallDirectory(kScope)->AppendComponent(L"updater.exe");
  WaitForServicesToStop(GetUpdaterVersion());
  ASSERT_EQ(Run(installed_program, L"--uninstall --system"), 0u);
  // Wine's cmd keeps the running script open: the files go, the folders
  // stay.
  EXPECT_TRUE(WaitForDeletion(installed_program));
  // The updater's ClientState goes; its Clients key is left as it is.
  Snapshot removed = NothingInstalled();
  removed.clients_pv = installed.clients_pv;
  const Snapshot after = TakeSnapshot();
  // Whether the preferences file outlives the script is Wine's choice.
  removed.active_version = after.active_version;
  removed.swapping = after.swapping;
  EXPECT_EQ(after, removed);
}

// Every step of the set-up that fails undoes the steps before it: the
// install ends with 75044 and the scope holds what it held before; only
// the wake task, the last step, is allowed to fail. A sub-folder beside
// the program is not set up.
TEST_F(InstallProcessTest, FailureAtEachSetupStepRollsBack) {
  const base::FilePath sub = bin_.GetPath().AppendComponent(L"sub");
  ASSERT_TRUE(base::CreateDirectoryWithParents(sub));
  ASSERT_TRUE(base::WriteFile(sub.AppendComponent(L"extra.txt"), "x"));
  // The folder, three files, two keys, the COM service, the wake task.
  constexpr int kSteps = 8;
  for (int step = 0; step < kSteps; ++step) {
    SCOPED_TRACE(testing::Message() << "failing step " << step);
    RemoveEverything();
    ::SetEnvironmentVariableW(L"NORV_TEST_SETUP_FAIL_AT",
                              std::to_wstring(step).c_str());
    const uint32_t exit_code = Run(program_, L"--install --silent --system");
    Snapshot snapshot = TakeSnapshot();
    if (step == kSteps - 1) {
      EXPECT_EQ(exit_code, 0u);
      EXPECT_TRUE(snapshot.program) << snapshot;
      EXPECT_FALSE(snapshot.clients_pv.empty()) << snapshot;
      EXPECT_FALSE(base::PathExists(
          GetVersionedInstallDirectory(kScope)->AppendComponent(L"sub")));
      continue;
    }
    EXPECT_EQ(exit_code, 75044u);
    EXPECT_EQ(snapshot, NothingInstalled());
  }
}

// "uninstall-self" of a version whose shared internal registration another
// version took over leaves that registration in place.
TEST_F(InstallProcessTest, UninstallSelfKeepsAnotherVersionsInternalClass) {
  ASSERT_EQ(Run(program_, L"--install --silent --system"), 0u);
  ASSERT_TRUE(TakeSnapshot().internal_class);
  // As if a newer version had registered the internal class since.
  const std::wstring appid =
      L"Software\\Classes\\AppID\\{5B1B61BA-EF90-521E-8B4E-FA6C6EBD8798}";
  ASSERT_EQ(
      base::win::RegistryKey(HKEY_LOCAL_MACHINE, appid.c_str(), KEY_SET_VALUE)
          .WriteValue(L"LocalService",
                      L"TarveluneUpdaterInternalService999.0.0.0"),
      ERROR_SUCCESS);

  const base::FilePath installed_program =
      GetVersionedInstallDirectory(kScope)->AppendComponent(L"updater.exe");
  ASSERT_EQ(Run(installed_program, L"--uninstall-self --system"), 0u);
  EXPECT_TRUE(WaitForDeletion(installed_program));
  const Snapshot after = TakeSnapshot();
  EXPECT_FALSE(after.internal_service);
  EXPECT_TRUE(after.internal_class);
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, appid));
  // The candidate uninstall leaves the updater's own registration.
  EXPECT_FALSE(after.clients_pv.empty());
}

// Recover, run from the setup program's folder over an installed updater:
// it uninstalls and installs again, then registers the apps it found: the
// named app at the given version, the others at their own, and the updater
// under the version the install gave it, not the one recorded before.
TEST_F(InstallProcessTest, RecoverReinstallsAndRegistersTheAppsAgain) {
  ASSERT_EQ(Run(program_, L"--install --silent --system"), 0u);
  const Snapshot installed = TakeSnapshot();
  ASSERT_TRUE(installed.program) << installed;
  {
    base::RefPtr<GlobalPrefs> prefs = CreateGlobalPrefs(kScope);
    ASSERT_TRUE(prefs);
    auto data = base::MakeRefCounted<PersistedData>(
        kScope, prefs->GetPrefService(), nullptr);
    for (const char* app_id : {kUpdaterAppId, "{a1}", "{b2}"}) {
      RegistrationRequest request;
      request.app_id = app_id;
      request.version = "1.0.0.0";
      request.brand_code = "BRND";
      data->RegisterApp(request);
    }
  }
  base::GetGlobalThreadPool()->FlushForTesting();

  ASSERT_EQ(Run(program_,
                L"--recover --system --appguid={b2} "
                L"--browser-version=2.0.0.0"),
            0u);
  const Snapshot after = TakeSnapshot();
  EXPECT_EQ(after, installed);
  EXPECT_EQ(test::RegisteredVersion(kScope, "{a1}"), "1.0.0.0");
  EXPECT_EQ(test::RegisteredVersion(kScope, "{b2}"), "2.0.0.0");
  EXPECT_EQ(test::RegisteredVersion(kScope, kUpdaterAppId),
            GetUpdaterVersion().GetString());
  base::RefPtr<GlobalPrefs> prefs = CreateGlobalPrefs(kScope);
  ASSERT_TRUE(prefs);
  EXPECT_EQ(base::MakeRefCounted<PersistedData>(kScope, prefs->GetPrefService(),
                                                nullptr)
                ->GetBrandCode("{a1}"),
            "BRND");
}

// Recover ends before anything is installed: with the uninstaller's code
// when it fails, and with 75001 when the scope's preferences cannot be
// taken (a file stands where their folder belongs), without running the
// uninstaller (which would end it with 5).
TEST_F(InstallProcessTest, RecoverStopsBeforeInstalling) {
  const base::FilePath install_dir = *GetInstallDirectory(kScope);
  const struct {
    const char* name;
    bool block_preferences;
    uint32_t expected;
  } cases[] = {
      {"uninstaller fails", false, 5},
      {"no preferences", true, 75001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveEverything();
    if (c.block_preferences) {
      ASSERT_TRUE(base::CreateDirectoryWithParents(install_dir.DirName()));
      ASSERT_TRUE(base::WriteFile(install_dir, "not a folder"));
    }
    ::SetEnvironmentVariableW(L"NORV_TEST_UNINSTALL_EXIT_CODE", L"5");
    const uint32_t exit_code = Run(program_, L"--recover --system");
    ::SetEnvironmentVariableW(L"NORV_TEST_UNINSTALL_EXIT_CODE", nullptr);
    EXPECT_EQ(exit_code, c.expected);
    if (c.block_preferences) {
      ASSERT_TRUE(base::DeleteFileOrEmptyDir(install_dir));
    }
    EXPECT_EQ(TakeSnapshot(), NothingInstalled());
  }
}

// The registrations recover makes from what the scope had registered.
TEST_F(InstallProcessTest, RecoverRegistrations) {
  struct Case {
    const char* name;
    std::vector<std::string> registered;  // each at 1.0.0.0
    std::string app_guid;
    std::string browser_version;
    // "id=version" of each request, in order.
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"nothing registered, no app named", {}, "", "", {"=invalid"}},
      {"the named app takes the browser version",
       {"{a1}", "{b2}"},
       "{b2}",
       "3.0",
       {"{a1}=1.0.0.0", "{b2}=3.0"}},
      {"an invalid browser version keeps the stored one",
       {"{b2}"},
       "{b2}",
       "x",
       {"{b2}=1.0.0.0"}},
      {"a name in another letter case is another app",
       {"{b2}"},
       "{B2}",
       "3.0",
       {"{b2}=1.0.0.0", "{B2}=3.0"}},
      {"the updater itself is left out",
       {kUpdaterAppId, "{a1}"},
       "{a1}",
       "",
       {"{a1}=1.0.0.0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case's preferences are written out before they are removed.
    base::GetGlobalThreadPool()->FlushForTesting();
    test::ResetScope(kScope);
    base::RefPtr<GlobalPrefs> prefs = CreateGlobalPrefs(kScope);
    ASSERT_TRUE(prefs);
    auto data = base::MakeRefCounted<PersistedData>(
        kScope, prefs->GetPrefService(), nullptr);
    for (const std::string& app_id : c.registered) {
      RegistrationRequest request;
      request.app_id = app_id;
      request.version = "1.0.0.0";
      data->RegisterApp(request);
    }
    std::vector<std::string> made;
    for (const RegistrationRequest& request : MakeRecoverRegistrations(
             *data, c.app_guid,
             base::Version::ConstructFromString(c.browser_version))) {
      made.push_back(request.app_id + "=" + request.version);
    }
    EXPECT_EQ(made, c.expected);
  }
}

// A newer version installed beside the active one is a candidate; woken
// twice it qualifies, then takes over; the older version removes itself
// and the newer one removes the whole updater.
TEST_F(InstallProcessTest, NewerVersionQualifiesTakesOverAndOlderGoes) {
  const base::Version older = GetUpdaterVersion();
  const base::Version newer = NewerVersion();
  ASSERT_EQ(Run(program_, L"--install --silent --system"), 0u);
  ASSERT_EQ(TakeSnapshot(older).active_version, older.GetString());

  base::ScopedTempDir newer_bin;
  ASSERT_TRUE(newer_bin.CreateUniqueTempDir());
  const base::FilePath newer_program =
      newer_bin.GetPath().AppendComponent(L"updater.exe");
  ASSERT_TRUE(
      base::CopyFile(FromBuildTree(UPDATER_TEST_PROGRAM), newer_program));
  ASSERT_TRUE(
      base::CopyFile(FromBuildTree(UNINSTALL_SCRIPT),
                     newer_bin.GetPath().AppendComponent(L"uninstall.cmd")));
  base::ValueDict constants = ShortServerTimes();
  constants.SetStringView("version", newer.GetString());
  ASSERT_TRUE(WriteConstants(newer_program, constants));

  // The older server answers: the newer version is only installed.
  WaitForServicesToStop(older);
  ASSERT_EQ(Run(newer_program, L"--install --silent --system"), 0u);
  Snapshot candidate = TakeSnapshot(newer);
  EXPECT_TRUE(candidate.program && candidate.internal_service) << candidate;
  EXPECT_EQ(candidate.active_version, older.GetString());
  EXPECT_FALSE(candidate.swapping);
  const std::wstring internal_appid =
      GetComAppIdRegistryPath(GetInternalClassIds(kScope).front());
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, internal_appid, L"LocalService"),
            ServiceNameInUse(true, newer));

  const base::FilePath installed_newer =
      *GetVersionedInstallDirectoryForVersion(kScope, newer);
  const base::FilePath installed_older =
      *GetVersionedInstallDirectoryForVersion(kScope, older);
  auto qualified = [&] {
    std::optional<base::ValueDict> prefs = ReadPrefs(installed_newer);
    return prefs && ReadBool(*prefs, "qualified");
  };

  // First wake: the newer version qualifies against the update server.
  WaitForServicesToStop(older);
  EXPECT_EQ(
      Run(installed_newer.AppendComponent(L"updater.exe"), L"--wake --system"),
      0u);
  WaitForServicesToStop(newer);
  EXPECT_TRUE(qualified());
  EXPECT_EQ(TakeSnapshot(newer).active_version, older.GetString());

  // Second wake: it takes over and registers the public service.
  EXPECT_EQ(
      Run(installed_newer.AppendComponent(L"updater.exe"), L"--wake --system"),
      0u);
  WaitForServicesToStop(newer);
  Snapshot active = TakeSnapshot(newer);
  EXPECT_EQ(active.active_version, newer.GetString());
  EXPECT_FALSE(active.swapping);
  EXPECT_FALSE(qualified());
  EXPECT_TRUE(ServiceExists(ServiceNameInUse(false, newer)));
  EXPECT_EQ(
      ReadString(HKEY_LOCAL_MACHINE,
                 GetComAppIdRegistryPath(GetPublicClassIds(kScope).front()),
                 L"LocalService"),
      ServiceNameInUse(false, newer));

  // The older version removes itself and leaves the newer one working.
  ASSERT_EQ(Run(installed_older.AppendComponent(L"updater.exe"),
                L"--uninstall-self --system"),
            0u);
  EXPECT_TRUE(WaitForDeletion(installed_older.AppendComponent(L"updater.exe")));
  EXPECT_FALSE(TakeSnapshot(older).internal_service);
  EXPECT_FALSE(ServiceExists(ServiceNameInUse(false, older)));
  active = TakeSnapshot(newer);
  EXPECT_TRUE(active.program && active.internal_service &&
              active.internal_class)
      << active;
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, internal_appid, L"LocalService"),
            ServiceNameInUse(true, newer));
  EXPECT_EQ(
      Run(installed_newer.AppendComponent(L"updater.exe"), L"--wake --system"),
      0u);
  WaitForServicesToStop(newer);

  ASSERT_EQ(Run(installed_newer.AppendComponent(L"updater.exe"),
                L"--uninstall --system"),
            0u);
  EXPECT_TRUE(WaitForDeletion(installed_newer.AppendComponent(L"updater.exe")));
  const Snapshot after = TakeSnapshot(newer);
  EXPECT_FALSE(after.program || after.internal_service || after.internal_class)
      << after;
  EXPECT_FALSE(ServiceExists(ServiceNameInUse(false, newer)));
}

// The same program without "system" installs and removes the user's
// updater under HKEY_CURRENT_USER. Wine keeps per-user classes out of COM,
// so the woken internal server is not reached: the version stays marked
// for its swap, which its first server start would finish.
TEST_F(InstallProcessTest, InstallsThenUninstallsInUserScope) {
  constexpr UpdaterScope kUser = UpdaterScope::kUser;
  const std::wstring clsid_key =
      GetComClsidRegistryPath(GetInternalClassIds(kUser).front());
  const std::wstring run_key =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  const std::wstring run_value = GetTaskName(kUser, GetUpdaterVersion());
  auto clean = [&] {
    installer::DeleteRegistryKey(HKEY_CURRENT_USER, clsid_key, 0);
    base::win::RegistryKey(HKEY_CURRENT_USER, run_key.c_str(), KEY_SET_VALUE)
        .DeleteValue(run_value.c_str());
    installer::DeleteRegistryKey(HKEY_CURRENT_USER, UpdaterKey(kClientsKey),
                                 KEY_WOW64_32KEY);
    test::ResetScope(kUser);
    if (const std::optional<base::FilePath> dir = GetInstallDirectory(kUser))
      base::DeletePathRecursively(*dir);
  };
  const base::FilePath installed =
      GetVersionedInstallDirectory(kUser)->AppendComponent(L"updater.exe");
  // The program found there is the one the "updater_installed" fixture put
  // there once for the whole run: the worker that the end-to-end, unzip
  // and patch tests start. It is put back however this test ends, or the
  // tests after it would start no worker, or this test's program without
  // its constants.
  base::ScopedTempDir kept;
  ASSERT_TRUE(kept.CreateUniqueTempDir());
  const base::FilePath fixture_program =
      kept.GetPath().AppendComponent(L"updater.exe");
  base::ClosureOnScopeExit put_back;
  if (base::CopyFile(installed, fixture_program)) {
    put_back.Replace(base::BindOnce(
        [](base::FilePath from, base::FilePath to) {
          EXPECT_TRUE(base::CreateDirectoryWithParents(to.DirName()) &&
                      base::CopyFile(from, to))
              << "the fixture's updater.exe was not put back";
        },
        fixture_program, installed));
  }
  clean();
  ASSERT_EQ(Run(program_, L"--install --silent"), 0u);
  EXPECT_TRUE(base::PathExists(installed));
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER, UpdaterKey(kClientStateKey), L"pv",
                       KEY_WOW64_32KEY),
            base::Utf8ToWide(GetUpdaterVersion().GetString()));
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, clsid_key));
  EXPECT_TRUE(NamesPath(
      ReadString(HKEY_CURRENT_USER, run_key, run_value.c_str()), installed));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, UpdaterKey(kClientStateKey),
                         KEY_WOW64_32KEY));
  std::optional<base::ValueDict> prefs = ReadPrefs(*GetInstallDirectory(kUser));
  ASSERT_TRUE(prefs);
  EXPECT_EQ(*prefs->FindString("active_version"),
            GetUpdaterVersion().GetString());

  ASSERT_EQ(Run(installed, L"--uninstall"), 0u);
  EXPECT_TRUE(WaitForDeletion(installed));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, clsid_key));
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER, run_key, run_value.c_str()), L"");
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, UpdaterKey(kClientStateKey),
                         KEY_WOW64_32KEY));
  clean();
}

// The uninstall script, run from a copy outside the folder it deletes.
TEST(UninstallScriptTest, ExitCodes) {
  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  const base::FilePath script = dir.GetPath().AppendComponent(L"uninstall.cmd");
  ASSERT_TRUE(base::CopyFile(FromBuildTree(UNINSTALL_SCRIPT), script));
  const base::FilePath target =
      dir.GetPath().AppendComponent(L"Norv").AppendComponent(
          L"TarveluneUpdater");
  const base::FilePath outside = dir.GetPath().AppendComponent(L"Other");
  for (const base::FilePath& folder : {target, outside}) {
    ASSERT_TRUE(
        base::CreateDirectoryWithParents(folder.AppendComponent(L"1.2.3.4")));
    ASSERT_TRUE(base::WriteFile(
        folder.AppendComponent(L"1.2.3.4").AppendComponent(L"f"), "x"));
  }
  base::FilePath system;
  ASSERT_TRUE(base::PathService::Get(base::PathKey::SystemDir, &system));
  const base::FilePath cmd = system.AppendComponent(L"cmd.exe");
  auto run = [&](const std::wstring& arguments) {
    return test::RunWithoutConsole(
        cmd, L"/Q /C \"\"" + script.value() + L"\" " + arguments + L"\"",
        base::TimeDelta::FromSeconds(120));
  };
  EXPECT_EQ(run(L"--bad=\"" + target.value() + L"\""), 1u);
  EXPECT_TRUE(base::PathExists(target));
  EXPECT_EQ(run(L"--dir=\"" + outside.value() + L"\""), 2u);
  EXPECT_TRUE(base::PathExists(
      outside.AppendComponent(L"1.2.3.4").AppendComponent(L"f")));
  EXPECT_EQ(run(L"--dir=\"" + target.value() + L"\""), 0u);
  EXPECT_FALSE(base::PathExists(target));
}

}  // namespace
}  // namespace updater
