/*
 * Sets up and removes the updater for a scope. Set-up copies the running program's folder into the
 * versioned install folder and writes the client keys, the COM registration, a user run-at-startup
 * value and the wake task. All of these form one work-item list that is rolled back on any
 * failure. Removal undoes the registry side directly, and a candidate-only removal keeps internal
 * COM entries that another version owns. It then launches the version's uninstall script to delete
 * the files. Every set-up item first consults a test hook, installed through
 * `SetSetupItemHookForTesting`.
 */
#include "updater/win/setup/setup_impl.h"

#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/command_line.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_operations.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/path_service.h"
#include "base/process/launch.h"
#include "base/process/process_iterator.h"
#include "base/string_util.h"
#include "base/utf_string_conversions.h"
#include "base/win/registry.h"
#include "base/win/scoped_com_initializer.h"
#include "base/win/scoped_handle.h"
#include "installer/util/file_work_items.h"
#include "installer/util/install_service_work_item.h"
#include "installer/util/registry_work_items.h"
#include "installer/util/work_item_list.h"
#include "updater/constants.h"
#include "updater/updater_version.h"
#include "updater/util/registry_util.h"
#include "updater/util/system_util.h"
#include "updater/util/updater_paths.h"
#include "updater/util/util.h"
#include "updater/util/win_util.h"
#include "updater/win/setup/com_registration.h"
#include "updater/win/setup/setup.h"
#include "updater/win/setup/wake_task.h"

namespace updater {
namespace {

constexpr wchar_t kUpdaterName[] = L"TarveluneUpdater";
constexpr wchar_t kUninstallScript[] = L"uninstall.cmd";

// Allocated once and never freed, so the hook stays usable during static destruction; an empty
// function means no hook is set.
std::function<bool(int)>& ItemHook() {
  static std::function<bool(int)>* hook = new std::function<bool(int)>();
  return *hook;
}

const char* ScopeName(UpdaterScope scope) {
  return scope == UpdaterScope::kSystem ? "System" : "User";
}

// Accepts the processes other than this one whose program lies inside
// `folder`: waiting for itself would only run out the time.
class ProgramInFolderFilter : public base::ProcessEntryFilter {
 public:
  explicit ProgramInFolderFilter(const base::FilePath& folder)
      : prefix_(base::ToLowerAsciiWide(folder.value()) + L"\\") {}

  bool Accepts(const PROCESSENTRY32W& entry) const override {
    if (entry.th32ProcessID == ::GetCurrentProcessId()) return false;
    base::win::ScopedWinHandle process(::OpenProcess(
        PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
    // A process this one cannot open or query is not accepted, so it is not waited for.
    if (!process.IsValid()) return false;
    wchar_t path[MAX_PATH * 2] = {};
    // On entry this is the capacity in characters; on success the call sets it to the path's
    // length without the terminator, which the string below uses.
    DWORD size = std::size(path);
    if (!::QueryFullProcessImageNameW(process.Get(), 0, path, &size))
      return false;
    // `rfind` at position 0 is a starts-with test; comparing lowercased texts makes it
    // case-insensitive for ASCII only.
    return base::ToLowerAsciiWide(std::wstring(path, size)).rfind(prefix_, 0) ==
           0;
  }

 private:
  const std::wstring prefix_;
};

std::vector<base::FilePath> GetSetupFiles(const base::FilePath& source) {
  std::vector<base::FilePath> files;
  // The search is non-recursive and finds files only, so sub-folders and their contents are never
  // copied; only base names are kept, to be joined to both the source and the target.
  base::FileEnumerator enumerator(
      source, false, base::FileEnumerator::TYPE_FILES, L"*",
      base::FileEnumerator::FolderSearchPolicy::kMatchOnly,
      base::FileEnumerator::ErrorPolicy::kStopOnError);
  for (base::FilePath path = enumerator.Next(); !path.empty();
       path = enumerator.Next()) {
    files.push_back(path.BaseName());
  }
  // Any enumeration error, including a missing folder, discards the partial list, so the caller
  // sees no files at all.
  if (enumerator.GetError() != base::File::FILE_OK) {
    VLOG(2) << "GetSetupFiles could not enumerate files : "
            << enumerator.GetError();
    return {};
  }
  return files;
}

// Builds the program in the versioned folder with the wake switch, plus the system switch in
// system scope; both the run-at-startup value and the wake task use it.
base::CommandLine WakeCommandLine(UpdaterScope scope,
                                  const base::FilePath& versioned_dir) {
  base::CommandLine command = base::CommandLine::FromProgram(
      versioned_dir.Append(GetUpdaterExecutableName()));
  command.AppendSwitch("wake");
  if (scope == UpdaterScope::kSystem) command.AppendSwitch("system");
  return command;
}

// Wraps an item so that the test program's hook can fail it.
class HookedWorkItem : public installer::WorkItem {
 public:
  HookedWorkItem(std::unique_ptr<installer::WorkItem> item, int index)
      : item_(std::move(item)), index_(index) {}

 private:
  bool DoImpl() override {
    // The hook runs only when one is set; a refusal fails the item before the wrapped list does
    // anything.
    if (ItemHook() && !ItemHook()(index_)) {
      LOG(ERROR) << "Set-up item " << index_ << " failed on request.";
      return false;
    }
    return item_->Do();
  }
  void RollbackImpl() override { item_->Rollback(); }

  std::unique_ptr<installer::WorkItem> item_;
  const int index_;
};

// Builds the list of one set-up, each step a single item so that a
// step's failure rolls back everything started before it.
class SetupListBuilder {
 public:
  installer::WorkItemList& list() { return list_; }

  // Moves the items added to `scratch` into the list, one hooked item per
  // call.
  installer::WorkItem* Take(std::unique_ptr<installer::WorkItemList> scratch) {
    // Indices follow the order of calls from 0. With three files the folder is 0, the copies 1 to
    // 3, Clients 4, ClientState 5 and COM 6. User scope then gives run-at-startup 7 and the wake
    // task 8; system scope gives the wake task 7.
    auto item = std::make_unique<HookedWorkItem>(std::move(scratch), next_++);
    installer::WorkItem* raw = item.get();
    list_.AddWorkItem(std::move(item));
    // The list still owns this item; the pointer stays valid as long as the builder, which lets
    // the caller adjust the item it just added.
    return raw;
  }

 private:
  installer::WorkItemList list_;
  int next_ = 0;
};

// True when `value` names a path inside `folder` (case-insensitive).
bool NamesFolder(const std::wstring& value, const base::FilePath& folder) {
  return base::ToLowerAsciiWide(value).find(base::ToLowerAsciiWide(
             folder.value() + L"\\")) != std::wstring::npos;
}

// Whether the shared internal interface `iid` is registered for this
// version (or for none): another version's registration must stay.
bool InterfaceNamesThisVersion(HKEY root, const IID& iid,
                               const base::FilePath& versioned_dir) {
  // Opens the type library's 64-bit entry, whose default value holds the registered file's path.
  const base::win::RegistryKey key(
      root, (GetComTypeLibRegistryPath(iid) + L"\\1.0\\0\\win64").c_str(),
      KEY_QUERY_VALUE);
  std::wstring path;
  // An absent key or value holds nothing another version could lose, so it counts as this
  // version's and is removed.
  if (!key.Valid() || key.ReadValue(L"", &path) != ERROR_SUCCESS) return true;
  return NamesFolder(path, versioned_dir);
}

// The name this version's internal service goes by: the one recorded
// beside the updater's keys when the service had to be replaced, else its
// own.
std::wstring InternalServiceNameInUse() {
  const std::wstring name = GetServiceName(true, GetUpdaterVersion());
  std::wstring recorded;
  // Read from the 32-bit view. The value's name is this version's own service name, and its data,
  // when read, is the replacement name.
  base::win::RegistryKey(HKEY_LOCAL_MACHINE, kUpdateKey,
                         KEY_QUERY_VALUE | KEY_WOW64_32KEY)
      .ReadValue(name.c_str(), &recorded);
  // When nothing is read, the version's own name is used.
  return recorded.empty() ? name : recorded;
}

// The same for the internal class `clsid`: its local server (user scope)
// or the service its AppID names (system scope).
bool ClassNamesThisVersion(UpdaterScope scope, const CLSID& clsid,
                           const base::FilePath& versioned_dir) {
  std::wstring value;
  if (scope == UpdaterScope::kSystem) {
    const base::win::RegistryKey key(HKEY_LOCAL_MACHINE,
                                     GetComAppIdRegistryPath(clsid).c_str(),
                                     KEY_QUERY_VALUE);
    // Same rule as for interfaces: a class with nothing registered counts as this version's.
    if (!key.Valid() || key.ReadValue(L"LocalService", &value) != ERROR_SUCCESS)
      return true;
    // Compares the service name case-insensitively with the name this version uses, whether
    // recorded or its own.
    return base::ToLowerAsciiWide(value) ==
           base::ToLowerAsciiWide(InternalServiceNameInUse());
  }
  const base::win::RegistryKey key(
      HKEY_CURRENT_USER,
      (GetComClsidRegistryPath(clsid) + L"\\LocalServer32").c_str(),
      KEY_QUERY_VALUE);
  if (!key.Valid() || key.ReadValue(L"", &value) != ERROR_SUCCESS) return true;
  // User scope compares the local server's path with the versioned folder instead.
  return NamesFolder(value, versioned_dir);
}

}  // namespace

bool WaitForProcessesToExit(const base::FilePath& folder,
                            base::TimeDelta wait) {
  const ProgramInFolderFilter filter(folder);
  // The filter does all the selecting; `wait` bounds the whole wait, not each process.
  return base::WaitForProcesses(wait, &filter);
}

void SetSetupItemHookForTesting(std::function<bool(int index)> hook) {
  ItemHook() = std::move(hook);
}

int32_t SetupImpl(UpdaterScope scope) {
  VLOG(1) << "Setup, scope: " << ScopeName(scope);
  // System scope requires an administrator; any other caller stops the process.
  CHECK(scope != UpdaterScope::kSystem || IsUserAdmin());
  // COM stays initialised for the multithreaded apartment on this thread until return, covering
  // the work items run below.
  base::win::ComInitializer com(base::win::ComInitializer::kMTA);

  const std::optional<base::FilePath> versioned_dir =
      GetVersionedInstallDirectory(scope);
  if (!versioned_dir) {
    LOG(ERROR) << "GetVersionedInstallDirectory failed.";
    return kErrorNoVersionedDirectory;
  }
  // Waiting first gives the folder's programs a chance to end before their files are overwritten;
  // a timeout is only logged.
  if (!WaitForProcessesToExit(*versioned_dir,
                              base::TimeDelta::FromSeconds(15))) {
    VLOG(1) << "Processes of " << *versioned_dir
            << " still run; set-up goes on.";
  }

  base::FilePath exe_path;
  if (!base::PathService::Get(base::PathKey::ExecutableFile, &exe_path)) {
    LOG(ERROR) << "PathService failed.";
    return kErrorPathServiceFailed;
  }
  // The files come from the folder of the running executable.
  return SetupFromFolder(scope, *versioned_dir, exe_path.DirName());
}

int32_t SetupFromFolder(UpdaterScope scope, const base::FilePath& versioned_dir,
                        const base::FilePath& source_dir) {
  // Checked before the temporary folder or any item exists, so an empty or unreadable source
  // writes nothing.
  const std::vector<base::FilePath> files = GetSetupFiles(source_dir);
  if (files.empty()) {
    LOG(ERROR) << "No files to set up.";
    return kErrorNoFilesToSetup;
  }
  // Each copy item receives this folder as the place to keep what it replaces; it is deleted after
  // the list runs, on success or failure.
  const std::optional<base::FilePath> temp_dir = CreateSecureTempDir();
  if (!temp_dir) {
    LOG(ERROR) << "CreateSecureTempDir failed.";
    return kErrorCreatingTempDir;
  }

  const HKEY root = ScopeToRegistryRoot(scope);
  const std::wstring version =
      base::Utf8ToWide(GetUpdaterVersion().GetString());
  const std::wstring app_id = base::Utf8ToWide(kUpdaterAppId);
  const base::CommandLine wake = WakeCommandLine(scope, versioned_dir);
  const base::FilePath program =
      versioned_dir.Append(GetUpdaterExecutableName());

  // Item order matters for rollback: the folder comes first, then the copies into it, the keys,
  // the COM registration, and the wake task last.
  SetupListBuilder builder;
  // The copies need their folder; nothing else makes it before them.
  auto dir = std::make_unique<installer::WorkItemList>();
  dir->AddCreateDirWorkItem(versioned_dir);
  builder.Take(std::move(dir));
  for (const base::FilePath& name : files) {
    auto copy = std::make_unique<installer::WorkItemList>();
    copy->AddCopyTreeWorkItem(source_dir.Append(name),
                              versioned_dir.Append(name), *temp_dir);
    builder.Take(std::move(copy));
  }
  // Both parent keys get the updater's app id as a subkey in the 32-bit view, with `pv` set to
  // this build's version and `name` set to the updater's name.
  for (const wchar_t* parent : {kClientsKey, kClientStateKey}) {
    const std::wstring key = std::wstring(parent) + app_id;
    auto values = std::make_unique<installer::WorkItemList>();
    values->AddCreateRegKeyWorkItem(root, key, KEY_WOW64_32KEY);
    values->AddSetRegValueWorkItem(root, key, KEY_WOW64_32KEY, L"pv", version,
                                   true);
    values->AddSetRegValueWorkItem(root, key, KEY_WOW64_32KEY, L"name",
                                   kUpdaterName, true);
    builder.Take(std::move(values));
  }
  auto com_items = std::make_unique<installer::WorkItemList>();
  AddComRegistration(scope, program, true, *com_items);
  builder.Take(std::move(com_items));
  // Only user scope gets a run-at-startup value, named like the version's task and running the
  // same wake command.
  if (scope == UpdaterScope::kUser) {
    auto run = std::make_unique<installer::WorkItemList>();
    RegisterUserRunAtStartup(GetTaskName(scope, GetUpdaterVersion()), wake,
                             *run);
    builder.Take(std::move(run));
  }
  auto task = std::make_unique<installer::WorkItemList>();
  task->AddWorkItem(std::make_unique<RegisterWakeTaskWorkItem>(wake, scope));
  // The wake task is the only item marked best-effort, and it comes last, so no later item relies
  // on it.
  builder.Take(std::move(task))->SetBestEffort(true);

  // On failure this function rolls the list back itself; each hooked item forwards the rollback to
  // its wrapped list.
  bool succeeded = builder.list().Do();
  if (succeeded) {
    VLOG(1) << "Setup succeeded.";
  } else {
    LOG(ERROR) << "Install failed, rolling back...";
    builder.list().Rollback();
    LOG(ERROR) << "Rollback complete.";
  }
  base::DeletePathRecursively(*temp_dir);
  // Returns 0 on success, otherwise 75044 after the rollback.
  return succeeded ? 0 : kErrorFailedToInstall;
}

// With `uninstall_all` the whole updater goes: its client state, the legacy install, the public
// COM entries and the install folder. Without it, only this version's internal entries, services,
// task and versioned folder go. Every registry step ignores failure; only missing folders and a
// script that cannot start give an error.
int32_t RemoveUpdater(UpdaterScope scope, bool uninstall_all) {
  VLOG(1) << "UninstallImpl, scope: " << ScopeName(scope);
  CHECK(scope != UpdaterScope::kSystem || IsUserAdmin());
  base::win::ComInitializer com(base::win::ComInitializer::kMTA);
  const HKEY root = ScopeToRegistryRoot(scope);
  const std::optional<base::FilePath> versioned_dir =
      GetVersionedInstallDirectory(scope);

  // The wake task goes first, in both modes; a missing task is only logged.
  UnregisterWakeTask(scope);

  // The internal interfaces lead the vector, so indices below the internal count are internal;
  // public and legacy ones are appended after them.
  std::vector<ComInterface> interfaces = GetInternalInterfaces(scope);
  if (uninstall_all) {
    // With the switch, the whole ClientState key is deleted, every app's entry included; without
    // it, only the updater's own subkey. This happens in each view where the key exists.
    const bool if_unused = base::CommandLine::ForCurrentProcess()->HasSwitch(
        "uninstall-if-unused");
    for (const REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
      const base::win::RegistryKey key(root, kClientStateKey,
                                       KEY_QUERY_VALUE | view);
      if (!key.Valid()) continue;
      std::wstring path = kClientStateKey;
      if (!if_unused) path += base::Utf8ToWide(kUpdaterAppId);
      installer::DeleteRegistryKey(root, path, view);
    }
    // The legacy program's whole folder is removed, not only the program.
    if (const std::optional<base::FilePath> legacy =
            GetLegacyUpdaterExePath(scope)) {
      base::DeletePathRecursively(legacy->DirName());
    }
    for (ComInterface& entry : GetPublicAndLegacyInterfaces(scope))
      interfaces.push_back(std::move(entry));
  }

  // Internal ids are shared by every version: a superseded version
  // removing itself must not take the newer one's registration with it.
  const size_t internal_count = GetInternalInterfaces(scope).size();
  for (size_t i = 0; i < interfaces.size(); ++i) {
    const IID& iid = interfaces[i].first;
    // An interface is kept only in a candidate removal, only if it is internal, and only when the
    // versioned folder is known and the registration names another version's file.
    if (!uninstall_all && i < internal_count && versioned_dir &&
        !InterfaceNamesThisVersion(root, iid, *versioned_dir)) {
      VLOG(1) << "Interface " << base::WideToUtf8(interfaces[i].second)
              << " belongs to another version; kept.";
      continue;
    }
    // The IID key is deleted from both views, and the type library key from the default view.
    installer::DeleteRegistryKey(root, GetComIidRegistryPath(iid),
                                 KEY_WOW64_32KEY);
    installer::DeleteRegistryKey(root, GetComIidRegistryPath(iid),
                                 KEY_WOW64_64KEY);
    installer::DeleteRegistryKey(root, GetComTypeLibRegistryPath(iid), 0);
  }

  std::vector<CLSID> classes;
  for (const CLSID& clsid : GetInternalClassIds(scope)) {
    // Same rule for classes: when the versioned folder is unknown, every internal class is
    // removed.
    if (uninstall_all || !versioned_dir ||
        ClassNamesThisVersion(scope, clsid, *versioned_dir)) {
      classes.push_back(clsid);
    } else {
      VLOG(1) << "The internal class belongs to another version; kept.";
    }
  }
  if (uninstall_all) {
    for (const CLSID& clsid : GetPublicClassIds(scope))
      classes.push_back(clsid);
  }
  if (scope == UpdaterScope::kSystem) {
    // System scope also removes each class's AppID key, which names its service.
    for (const CLSID& clsid : classes) {
      installer::DeleteRegistryKey(HKEY_LOCAL_MACHINE,
                                   GetComAppIdRegistryPath(clsid), 0);
    }
    // Both the internal and the public service of this version are deleted, in either mode; a
    // failure is only logged.
    for (const bool is_internal : {true, false}) {
      const std::wstring name =
          GetServiceName(is_internal, GetUpdaterVersion());
      if (installer::InstallServiceWorkItem::DeleteService(name, kUpdateKey, {},
                                                           {})) {
        VLOG(1) << "DeleteService [" << base::WideToUtf8(name)
                << "] succeeded.";
      } else {
        LOG(WARNING) << "DeleteService [" << base::WideToUtf8(name)
                     << "] failed.";
      }
    }
  }
  // Deletes the CLSID key, and the ProgID key where the class has one.
  for (const CLSID& clsid : classes) {
    installer::DeleteRegistryKey(root, GetComClsidRegistryPath(clsid), 0);
    const std::wstring progid = GetProgIdForClsid(clsid);
    if (!progid.empty())
      installer::DeleteRegistryKey(root, GetComProgIdRegistryPath(progid), 0);
  }

  if (scope == UpdaterScope::kUser)
    UnregisterUserRunAtStartup(GetTaskName(scope, GetUpdaterVersion()));

  // A copy of the log is kept in the scope's temp folder; any failure here is ignored.
  if (uninstall_all) {
    const std::optional<base::FilePath> log = GetLogFilePath(scope);
    base::FilePath temp;
    if (log && base::PathService::Get(scope == UpdaterScope::kSystem
                                          ? base::PathKey::SystemTempDir
                                          : base::PathKey::TempDir,
                                      &temp)) {
      base::CopyFile(*log, temp.Append(log->BaseName()));
    }
  }

  // The registry cleanup above has already run; without the versioned folder the script cannot be
  // found, so this returns 75011.
  if (!versioned_dir) {
    LOG(ERROR) << "GetVersionedInstallDirectory failed.";
    return kErrorNoVersionedDirectory;
  }
  // Also in user scope: a whole uninstall's target must be known.
  const std::optional<base::FilePath> install_dir = GetInstallDirectory(scope);
  if (!install_dir) {
    LOG(ERROR) << "GetInstallDirectory failed.";
    return kErrorNoInstallDirectory;  // 75012
  }
  base::FilePath system_dir;
  if (!base::PathService::Get(base::PathKey::SystemDir, &system_dir))
    return kErrorPathServiceFailed;

  // The script deletes the whole install folder in a full uninstall, and only the versioned folder
  // otherwise.
  const base::FilePath target = uninstall_all ? *install_dir : *versioned_dir;
  const std::wstring command =
      L"\"" + system_dir.AppendComponent(L"cmd.exe").value() +
      L"\" /Q /C \"\"" +
      versioned_dir->AppendComponent(kUninstallScript).value() +
      L"\" --dir=\"" + target.value() + L"\"\"";
  VLOG(1) << "Running " << base::WideToUtf8(command);
  base::ProcessLaunchOptions options;
  options.hide_first_window = true;
  // The script is started, not waited for: 0 only means it launched, and the files are removed
  // after this returns, possibly while this process still runs.
  if (!base::LaunchProcess(command, options).HasValidHandle()) {
    LOG(ERROR) << "Failed to create process " << base::WideToUtf8(command);
    return kErrorFailedToRunUninstallScript;
  }
  return 0;
}

}  // namespace updater
