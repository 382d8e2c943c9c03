// A newer updater arrives beside the active one: installed from its
// unpacked folder as setup would start it, it waits as a candidate; the
// wake task (run here by hand: Wine runs no tasks) lets it qualify, then
// take over; the older version goes, and once the person has removed the
// last app, "uninstall-if-unused" removes the updater. Killed in the middle
// of the take-over, the next wake still leaves exactly one active version.

#include <windows.h>

#include <charconv>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/files/file_operations.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/process/process.h"
#include "base/process/process_iterator.h"
#include "base/task/single_thread_executor.h"
#include "base/time/time.h"
#include "base/utf_string_conversions.h"
#include "base/values.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "gtest/gtest.h"
#include "scenarios/scenario_checks.h"
#include "scenarios/scenario_fixture.h"
#include "updater/app/test_program/update_apps_run.h"
#include "updater/e2e_test_constants.h"
#include "updater/persisted_state_test_util.h"
#include "updater/updater_version.h"
#include "updater/util/registry_util.h"
#include "updater/util/system_util.h"
#include "updater/util/updater_paths.h"
#include "updater/win/setup/com_registration.h"

namespace updater::scenario {
namespace {

constexpr UpdaterScope kScope = UpdaterScope::kSystem;
constexpr base::TimeDelta kRunLimit = base::TimeDelta::FromSeconds(300);
// The AppID of the public classes' first, which names the active
// version's service.
std::wstring PublicAppId() {
  return GetComAppIdRegistryPath(GetPublicClassIds(kScope).front());
}

std::wstring ReadString(const std::wstring& path, const wchar_t* name,
                        REGSAM view = 0) {
  std::wstring value;
  base::win::RegistryKey(HKEY_LOCAL_MACHINE, path.c_str(),
                         KEY_QUERY_VALUE | view)
      .ReadValue(name, &value);
  return value;
}

std::optional<base::ValueDict> ReadPrefs(const base::FilePath& folder) {
  std::string text;
  if (!base::ReadFileToString(folder.AppendComponent(L"prefs.json"), &text))
    return std::nullopt;
  return base::ReadJsonDict(text);
}

bool ReadBool(const std::optional<base::ValueDict>& prefs, const char* name) {
  const base::Value* value = prefs ? prefs->Find(name) : nullptr;
  return value && value->is_bool() && value->GetBool();
}

std::string ActiveVersion() {
  std::optional<base::ValueDict> prefs =
      ReadPrefs(GetInstallDirectory(kScope).value_or(base::FilePath()));
  const std::string* active =
      prefs ? prefs->FindString("active_version") : nullptr;
  return active ? *active : std::string();
}

bool Swapping() {
  return ReadBool(
      ReadPrefs(GetInstallDirectory(kScope).value_or(base::FilePath())),
      "swapping");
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

// The processes whose program lies in `folder`.
class InFolder : public base::ProcessEntryFilter {
 public:
  explicit InFolder(base::FilePath folder) : folder_(std::move(folder)) {}
  bool Accepts(const PROCESSENTRY32W& entry) const override {
    base::Process process = base::Process::Open(entry.th32ProcessID);
    wchar_t path[MAX_PATH];
    DWORD size = MAX_PATH;
    return process.HasValidHandle() &&
           ::QueryFullProcessImageNameW(process.GetHandle(), 0, path, &size) &&
           folder_.IsParentOf(base::FilePath(std::wstring(path, size)));
  }

 private:
  const base::FilePath folder_;
};

// The seed of the kill moment: NORV_SCENARIO_SEED replays a logged run.
uint32_t Seed() {
  if (std::optional<std::string> text =
          base::Environment::Create()->GetVar("NORV_SCENARIO_SEED")) {
    uint32_t seed = 0;
    const auto [end, error] =
        std::from_chars(text->data(), text->data() + text->size(), seed);
    if (error == std::errc() && end == text->data() + text->size()) return seed;
  }
  return static_cast<uint32_t>(::GetTickCount64());
}

class VersionSwapScenario : public testing::Test {
 protected:
  void SetUp() override {
    test::StartThreadPool();
    std::optional<base::ValueDict> info = ServerInfo();
    ASSERT_TRUE(info) << "no test update server";
    server_ = std::move(*info);
    older_ = GetUpdaterVersion();
    std::vector<uint32_t> parts = older_.components();
    ++parts.back();
    newer_ = base::Version(parts);
    older_setup_ = Unpack(older_);
    newer_setup_ = Unpack(newer_);
    older_dir_ = *GetVersionedInstallDirectoryForVersion(kScope, older_);
    newer_dir_ = *GetVersionedInstallDirectoryForVersion(kScope, newer_);
  }

  void TearDown() override { test::StopThreadPool(); }

  // The setup program's unpacked folder of `version`: the program and its
  // script, with servers that end seconds after their last call.
  base::FilePath Unpack(const base::Version& version) {
    base::ScopedTempDir& dir = unpacked_.emplace_back();
    EXPECT_TRUE(dir.CreateUniqueTempDir());
    const base::FilePath program =
        dir.GetPath().AppendComponent(L"updater.exe");
    EXPECT_TRUE(
        base::CopyFile(test::FromBuildTree(UPDATER_TEST_PROGRAM), program));
    EXPECT_TRUE(
        base::CopyFile(test::FromBuildTree(UNINSTALL_SCRIPT),
                       dir.GetPath().AppendComponent(L"uninstall.cmd")));
    std::optional<base::ValueDict> constants = test::ProgramConstants(server_);
    EXPECT_TRUE(constants);
    if (!constants) return program;
    constants->SetStringView("version", version.GetString());
    constants->SetInt("server_keep_alive_ms", 500);
    constants->SetInt("server_idle_ms", 3000);
    std::optional<std::string> json = base::ValueToJson(*constants);
    EXPECT_TRUE(json && base::WriteFile(dir.GetPath().AppendComponent(
                                            L"test_constants.json"),
                                        *json));
    return program;
  }

  uint32_t Run(const base::FilePath& program, const std::wstring& arguments) {
    return RunProgram(program, arguments, kRunLimit).value_or(~0u);
  }

  uint32_t Wake(const base::FilePath& dir) {
    const uint32_t code =
        Run(dir.AppendComponent(L"updater.exe"), L"--wake --system");
    WaitForServers(dir);
    return code;
  }

  // Waits up to 60 s until no program of `dir` runs.
  static void WaitForServers(const base::FilePath& dir) {
    const InFolder filter(dir);
    base::WaitForNamedProcesses(L"updater.exe",
                                base::TimeDelta::FromSeconds(60), &filter);
  }

  // Both versions installed, the older one active, the newer one
  // qualified by its first wake.
  void InstallBothAndQualify() {
    const std::wstring tag = L"appguid=" + base::Utf8ToWide(kExeApp) +
                             L"&appname=Full&needsadmin=true";
    ASSERT_EQ(
        Run(older_setup_, L"--install=\"" + tag + L"\" --silent --system"), 0u);
    ASSERT_EQ(ActiveVersion(), older_.GetString());
    Keep(TakeSnapshot(kScope), "older_installed");
    WaitForServers(older_dir_);
    ASSERT_EQ(Run(newer_setup_, L"--install --silent --system"), 0u);
    EXPECT_EQ(ActiveVersion(), older_.GetString());
    EXPECT_TRUE(base::PathExists(newer_dir_.AppendComponent(L"updater.exe")));
    Keep(TakeSnapshot(kScope), "newer_candidate");
    WaitForServers(older_dir_);
    EXPECT_EQ(Wake(newer_dir_), 0u);
    EXPECT_TRUE(ReadBool(ReadPrefs(newer_dir_), "qualified"));
    EXPECT_EQ(ActiveVersion(), older_.GetString());
  }

  // Exactly one active version, the newer one: the preferences say so
  // with no swap pending, and the public classes are its service's.
  void ExpectNewerActive() {
    EXPECT_EQ(ActiveVersion(), newer_.GetString());
    EXPECT_FALSE(Swapping());
    EXPECT_EQ(ReadString(PublicAppId(), L"LocalService"),
              ServiceNameInUse(false, newer_));
    // The older version's services stay, stopped, until it removes itself.
    EXPECT_NE(ServiceState(ServiceNameInUse(false, older_)),
              static_cast<DWORD>(SERVICE_RUNNING));
  }

  // What uninstalling `app` removes: the Clients and ClientState keys its
  // installer wrote (the 32-bit view) and any in the 64-bit view.
  static void RemoveApp(const std::string& app) {
    const std::wstring id = base::Utf8ToWide(app);
    ASSERT_TRUE(base::win::RegistryKey(HKEY_LOCAL_MACHINE,
                                       (kClientsKey + id).c_str(),
                                       KEY_READ | KEY_WOW64_32KEY)
                    .Valid())
        << "the app's installer did not register it";
    for (const REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
      for (const wchar_t* parent : {kClientsKey, kClientStateKey}) {
        base::win::RegistryKey key(HKEY_LOCAL_MACHINE, parent,
                                   KEY_ALL_ACCESS | view);
        if (!key.Valid()) continue;
        const LONG result = key.DeleteKey(id.c_str(), true);
        EXPECT_TRUE(result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND)
            << parent << id << ": " << result;
      }
    }
  }

  base::SingleThreadExecutor executor_;
  base::ValueDict server_;
  base::Version older_;
  base::Version newer_;
  std::vector<base::ScopedTempDir> unpacked_;
  base::FilePath older_setup_;
  base::FilePath newer_setup_;
  base::FilePath older_dir_;
  base::FilePath newer_dir_;
};

TEST_F(VersionSwapScenario, NewerTakesOverOlderGoesUnusedUpdaterLeaves) {
  InstallBothAndQualify();
  ASSERT_FALSE(HasFailure());

  EXPECT_EQ(Wake(newer_dir_), 0u);
  Keep(TakeSnapshot(kScope), "newer_active");
  ExpectNewerActive();
  // The superseded version removes itself; the newer one keeps working.
  EXPECT_EQ(Run(older_dir_.AppendComponent(L"updater.exe"),
                L"--uninstall-self --system"),
            0u);
  for (int i = 0;
       i < 600 && base::PathExists(older_dir_.AppendComponent(L"updater.exe"));
       ++i) {
    ::Sleep(100);
  }
  EXPECT_FALSE(base::PathExists(older_dir_.AppendComponent(L"updater.exe")));
  EXPECT_EQ(ServiceState(ServiceNameInUse(true, older_)), 0u);
  EXPECT_EQ(Wake(newer_dir_), 0u);
  ExpectNewerActive();
  Keep(TakeSnapshot(kScope), "older_removed");

  // The person removes the app: its uninstaller deletes the keys its
  // installer wrote, in either registry view. The next wake forgets it,
  // and the updater, which once had an app and has none left (the
  // qualification app is never installed, so it is gone already), removes
  // itself: the server the wake used starts the removal as it stops. Nothing
  // else starts it, so the removal seen below is the wake's; a program run
  // from the folder meanwhile would race the removal of its own files.
  RemoveApp(kExeApp);
  EXPECT_EQ(Wake(newer_dir_), 0u);
  {
    std::vector<std::string> apps;
    for (const auto& [key, value] : TakeSnapshot(kScope).entries) {
      if (key.starts_with("app:")) apps.push_back(key.substr(4));
    }
    EXPECT_EQ(apps, std::vector<std::string>{kUpdaterAppId});
  }
  for (int i = 0;
       i < 1200 && base::PathExists(newer_dir_.AppendComponent(L"updater.exe"));
       ++i) {
    ::Sleep(100);
  }
  EXPECT_FALSE(base::PathExists(newer_dir_.AppendComponent(L"updater.exe")));
  EXPECT_EQ(ServiceState(ServiceNameInUse(true, newer_)), 0u);
  EXPECT_EQ(ServiceState(ServiceNameInUse(false, newer_)), 0u);
  EXPECT_EQ(ReadString(PublicAppId(), L"LocalService"), L"");
  Keep(TakeSnapshot(kScope), "updater_removed");
}

TEST_F(VersionSwapScenario, KilledMidSwapTheNextWakeLeavesOneActiveVersion) {
  InstallBothAndQualify();
  ASSERT_FALSE(HasFailure());

  const uint32_t seed = Seed();
  std::mt19937 random(seed);
  const int64_t delay_ms =
      std::uniform_int_distribution<int64_t>(0, 4000)(random);
  std::cout << "kill seed " << seed << ": after " << delay_ms << " ms\n";
  SCOPED_TRACE("seed " + std::to_string(seed) + ", killed after " +
               std::to_string(delay_ms) + " ms");
  base::Process wake = test::StartWithoutConsole(
      newer_dir_.AppendComponent(L"updater.exe"), L"--wake --system");
  ASSERT_TRUE(wake.HasValidHandle());
  ::Sleep(static_cast<DWORD>(delay_ms));
  // The wake and the server it started, wherever they are.
  const InFolder filter(newer_dir_);
  base::TerminateNamedProcesses(L"updater.exe", 1, &filter);
  wake.WaitForExitWithTimeout(base::TimeDelta::FromSeconds(30), nullptr);
  Keep(TakeSnapshot(kScope), "killed_" + std::to_string(seed));
  std::cout << "  after the kill: active " << ActiveVersion() << ", swapping "
            << Swapping() << "\n";
  // The service manager sees its process gone before it starts it again.
  for (int i = 0;
       i < 100 &&
       ServiceState(ServiceNameInUse(true, newer_)) != SERVICE_STOPPED &&
       ServiceState(ServiceNameInUse(true, newer_)) != 0;
       ++i) {
    ::Sleep(100);
  }

  EXPECT_EQ(Wake(newer_dir_), 0u);
  Keep(TakeSnapshot(kScope), "after_kill_" + std::to_string(seed));
  ExpectNewerActive();
}

}  // namespace
}  // namespace updater::scenario
