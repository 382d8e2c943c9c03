/*
 * Runs the updater's COM server on Windows through one process-wide AppServerWin that is never
 * destroyed. Each duty wraps its service in a task-counting decorator for in-process callers and
 * in a stub for COM clients, both driven by the same started and completed closures. RPC work from
 * COM is posted to the main sequence, with the COM module's object count held until the task has
 * counted itself. Stop, run by the module's release notifier, revokes the class objects and tears
 * down on the main sequence. PromoteToActive registers COM and takes over the legacy updater in
 * one work item list, then removes the legacy leftovers.
 */
#include "updater/app/server/win/app_server_win.h"

#include <windows.h>

#include <aclapi.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/task/sequenced_task_runner.h"
#include "base/time/time.h"
#include "base/utf_string_conversions.h"
#include "base/win/com_server_module.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"
#include "updater/app/scope.h"
#include "updater/app/server/win/class_table.h"
#include "updater/app/server/win/idl/interface_ids.h"
#include "updater/app/server/win/updater_service_delegate.h"
#include "updater/constants.h"
#include "updater/updater_version.h"
#include "updater/util/registry_util.h"
#include "updater/util/system_util.h"
#include "updater/util/updater_paths.h"
#include "updater/util/util.h"
#include "updater/util/win_util.h"
#include "updater/win/setup/com_registration.h"
#include "updater/win/setup/setup.h"
#include "updater/win/task_scheduler.h"

namespace updater {
namespace {

// App id whose Clients and ClientState keys are created during take-over and stamped with
// kLegacyVersion.
constexpr wchar_t kLegacyAppId[] = L"{8B2B92A3-1BA2-4154-A89C-DA74C9C505E4}";
constexpr wchar_t kLegacyVersion[] = L"149.0.7827.58";
// Prefixes that select the legacy services to delete in system scope and the Run values to delete
// in user scope.
constexpr wchar_t kLegacyServicePrefix[] = L"vupdate";
constexpr wchar_t kLegacyServiceDisplayPrefix[] = L"Norv Update Service";
constexpr wchar_t kLegacyRunValuePrefix[] = L"Norv Update";
constexpr wchar_t kRunKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Access mask granted to interactive users on the ClientStateMedium key; an existing entry counts
// only if its mask holds every one of these bits.
constexpr DWORD kClientStateMediumAccess = 0x2001F;
// Inheritance flags of that entry: passed as grfInheritance when granting it, and the exact value
// an existing entry must have.
constexpr BYTE kClientStateMediumAceFlags = 0x0B;

// Counts each operation of an update service as a task of the server.
class TaskCountingUpdateService : public UpdateService {
 public:
  // started_ runs before each forwarded call and completed_ after the caller's callback, so each
  // call is one task for the server.
  TaskCountingUpdateService(base::RefPtr<UpdateService> service,
                            base::RepeatingClosure started,
                            base::RepeatingClosure completed)
      : service_(std::move(service)),
        started_(std::move(started)),
        completed_(std::move(completed)) {}

  void GetVersion(
      base::OnceCallback<void(const base::Version&)> callback) override {
    started_.Run();
    service_->GetVersion(Ending(std::move(callback)));
  }
  void FetchPolicies(int32_t reason,
                     base::OnceCallback<void(int32_t)> callback) override {
    started_.Run();
    service_->FetchPolicies(reason, Ending(std::move(callback)));
  }
  void RegisterApp(const RegistrationRequest& request,
                   base::OnceCallback<void(int32_t)> callback) override {
    started_.Run();
    service_->RegisterApp(request, Ending(std::move(callback)));
  }
  void GetAppStates(base::OnceCallback<void(const std::vector<AppState>&)>
                        callback) override {
    started_.Run();
    service_->GetAppStates(Ending(std::move(callback)));
  }
  void RunPeriodicTasks(base::OnceClosure callback) override {
    started_.Run();
    service_->RunPeriodicTasks(Ending(std::move(callback)));
  }
  // state_update is passed through unwrapped: intermediate state changes neither start nor end a
  // task, and only the final callback ends it.
  void CheckForUpdate(const std::string& app_id, Priority priority,
                      PolicySameVersionUpdate policy,
                      const std::string& language,
                      StateChangeCallback state_update,
                      Callback callback) override {
    started_.Run();
    service_->CheckForUpdate(app_id, priority, policy, language,
                             std::move(state_update),
                             Ending(std::move(callback)));
  }
  void Update(const std::string& app_id, const std::string& install_data_index,
              Priority priority, PolicySameVersionUpdate policy,
              const std::string& language, StateChangeCallback state_update,
              Callback callback) override {
    started_.Run();
    service_->Update(app_id, install_data_index, priority, policy, language,
                     std::move(state_update), Ending(std::move(callback)));
  }
  void UpdateAll(StateChangeCallback state_update, Callback callback) override {
    started_.Run();
    service_->UpdateAll(std::move(state_update), Ending(std::move(callback)));
  }
  void Install(const RegistrationRequest& registration,
               const std::string& client_install_data,
               const std::string& install_data_index, Priority priority,
               const std::string& language, StateChangeCallback state_update,
               Callback callback) override {
    started_.Run();
    service_->Install(registration, client_install_data, install_data_index,
                      priority, language, std::move(state_update),
                      Ending(std::move(callback)));
  }
  // CancelInstalls has no callback, so its task ends right after the forwarded call returns.
  void CancelInstalls(const std::string& app_id) override {
    started_.Run();
    service_->CancelInstalls(app_id);
    completed_.Run();
  }
  void RunInstaller(
      const std::string& app_id, const base::FilePath& installer_path,
      const std::string& install_args, const std::string& install_data,
      const std::string& install_settings, const std::string& language,
      StateChangeCallback state_update, Callback callback) override {
    started_.Run();
    service_->RunInstaller(app_id, installer_path, install_args, install_data,
                           install_settings, language, std::move(state_update),
                           Ending(std::move(callback)));
  }
  void GetUpdaterState(
      base::OnceCallback<void(const UpdaterStateSummary&)> callback) override {
    started_.Run();
    service_->GetUpdaterState(Ending(std::move(callback)));
  }
  void GetPoliciesJson(
      base::OnceCallback<void(const std::string&)> callback) override {
    started_.Run();
    service_->GetPoliciesJson(Ending(std::move(callback)));
  }

 private:
  ~TaskCountingUpdateService() override = default;

  // The caller's callback, then the end of the task.
  template <typename... Args>
  base::OnceCallback<void(Args...)> Ending(
      base::OnceCallback<void(Args...)> callback) {
    // completed_ is copied into each bound lambda, so every wrapped callback ends its own task
    // even when several calls are outstanding. Arguments keep their declared types, so a const
    // Version& stays a reference.
    return base::BindOnce(
        [](base::OnceCallback<void(Args...)> callback,
           base::RepeatingClosure completed, Args... args) {
          std::move(callback).Run(std::forward<Args>(args)...);
          completed.Run();
        },
        std::move(callback), completed_);
  }

  const base::RefPtr<UpdateService> service_;
  const base::RepeatingClosure started_;
  const base::RepeatingClosure completed_;
};

// Same pattern for the internal service: each Run or Hello is one task, ended after the caller's
// closure has run.
class TaskCountingUpdateServiceInternal : public UpdateServiceInternal {
 public:
  TaskCountingUpdateServiceInternal(base::RefPtr<UpdateServiceInternal> service,
                                    base::RepeatingClosure started,
                                    base::RepeatingClosure completed)
      : service_(std::move(service)),
        started_(std::move(started)),
        completed_(std::move(completed)) {}

  void Run(base::OnceClosure callback) override {
    started_.Run();
    service_->Run(Ending(std::move(callback)));
  }
  void Hello(base::OnceClosure callback) override {
    started_.Run();
    service_->Hello(Ending(std::move(callback)));
  }

 private:
  ~TaskCountingUpdateServiceInternal() override = default;

  base::OnceClosure Ending(base::OnceClosure callback) {
    return base::BindOnce(
        [](base::OnceClosure callback, base::RepeatingClosure completed) {
          std::move(callback).Run();
          completed.Run();
        },
        std::move(callback), completed_);
  }

  const base::RefPtr<UpdateServiceInternal> service_;
  const base::RepeatingClosure started_;
  const base::RepeatingClosure completed_;
};

// Whether `acl` already grants interactive users the ClientStateMedium
// access with exactly the inheritance flags wanted.
bool HasClientStateMediumEntry(PACL acl, PSID interactive) {
  ACL_SIZE_INFORMATION info = {};
  // If the size information cannot be read, the entry is treated as missing and the caller goes on
  // to grant it.
  if (!::GetAclInformation(acl, &info, sizeof(info), AclSizeInformation)) {
    return false;
  }
  for (DWORD i = 0; i < info.AceCount; ++i) {
    void* ace = nullptr;
    // An ACE that cannot be read is skipped instead of failing the whole search.
    if (!::GetAce(acl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (!::EqualSid(&allowed->SidStart, interactive)) continue;
    // Rights beyond the wanted mask are allowed, but lacking any wanted bit disqualifies the
    // entry.
    if ((allowed->Mask & kClientStateMediumAccess) !=
        kClientStateMediumAccess) {
      continue;
    }
    // INHERITED_ACE is masked off, so an entry inherited from the parent key with the wanted flags
    // also counts.
    if ((header->AceFlags & ~INHERITED_ACE) == kClientStateMediumAceFlags) {
      return true;
    }
  }
  return false;
}

}  // namespace

base::RefPtr<UpdateService> MakeTaskCountingUpdateService(
    base::RefPtr<UpdateService> service, base::RepeatingClosure task_started,
    base::RepeatingClosure task_completed) {
  return base::MakeRefCounted<TaskCountingUpdateService>(
      std::move(service), std::move(task_started), std::move(task_completed));
}

base::RefPtr<UpdateServiceInternal> MakeTaskCountingUpdateServiceInternal(
    base::RefPtr<UpdateServiceInternal> service,
    base::RepeatingClosure task_started,
    base::RepeatingClosure task_completed) {
  return base::MakeRefCounted<TaskCountingUpdateServiceInternal>(
      std::move(service), std::move(task_started), std::move(task_completed));
}

// The sequence that first calls GetAppServerSingleton becomes the main sequence for RPC tasks,
// task counting and the final stop.
AppServerWin::AppServerWin()
    : main_task_runner_(base::GetCurrentSequencedTaskRunner()) {}

AppServerWin::~AppServerWin() {
  // The process's server lives as long as the process.
  CHECK(false) << "the server is never destroyed";
}

base::RefPtr<AppServerWin> GetAppServerSingleton() {
  // Built once, on the first call. The extra AddRef is never matched, so the reference count
  // cannot fall to zero and the failing destructor never runs.
  static AppServerWin* const server = [] {
    auto* made = new AppServerWin();
    made->AddRef();
    return made;
  }();
  return base::RefPtr<AppServerWin>(server);
}

base::RefPtr<App> MakeAppServerWin() {
  return base::RefPtr<App>(GetAppServerSingleton().get());
}

void AppServerPostRpcTask(base::OnceClosure task) {
  GetAppServerSingleton()->PostRpcTaskOnMainSequence(std::move(task));
}

void AppServerPostRpcTaskOnRunner(
    base::RefPtr<base::SequencedTaskRunner> runner,
    base::OnceCallback<void(base::OnceClosure)> task) {
  GetAppServerSingleton()->PostRpcTaskOnTaskRunner(std::move(runner),
                                                   std::move(task));
}

void AppServerWin::PostRpcTaskOnMainSequence(base::OnceClosure task) {
  CHECK(!task.is_null());
  // Held from the post until the task has counted itself, so that a client
  // that releases its object right after the call does not stop the server
  // with the work still queued.
  base::win::ComServerModule::Get().IncrementObjectCount();
  main_task_runner_->PostTask(
      FROM_HERE,
      base::BindOnce(
          [](base::RefPtr<AppServerWin> server, base::OnceClosure task) {
            // TaskStarted raises the module count before the hold taken at post time is dropped,
            // so the count does not dip between the two.
            server->TaskStarted();
            base::win::ComServerModule::Get().DecrementObjectCount();
            std::move(task).Run();
            // The task counts as done as soon as it returns; work it hands elsewhere is not
            // counted by this path.
            server->TaskCompleted();
          },
          base::RefPtr<AppServerWin>(this), std::move(task)));
}

// For work that runs on another runner and finishes later. The task gets a closure that ends it,
// and both its start and its end are posted to the main sequence, so TaskStarted and TaskCompleted
// only run there.
void AppServerWin::PostRpcTaskOnTaskRunner(
    base::RefPtr<base::SequencedTaskRunner> runner,
    base::OnceCallback<void(base::OnceClosure)> task) {
  CHECK(!task.is_null());
  base::win::ComServerModule::Get().IncrementObjectCount();
  runner->PostTask(
      FROM_HERE,
      base::BindOnce(
          [](base::RefPtr<AppServerWin> server,
             base::OnceCallback<void(base::OnceClosure)> task) {
            // The start is posted before the task runs, so on the main sequence it is queued ahead
            // of any completion the task posts later. The object-count hold from the post is
            // dropped only once that start has run.
            server->main_task_runner_->PostTask(
                FROM_HERE,
                base::BindOnce(
                    [](base::RefPtr<AppServerWin> server) {
                      server->TaskStarted();
                      base::win::ComServerModule::Get().DecrementObjectCount();
                    },
                    server));
            // The task must run the closure it is given; until it does, TaskCompleted is not
            // posted for it.
            std::move(task).Run(base::BindOnce(
                [](base::RefPtr<AppServerWin> server) {
                  server->main_task_runner_->PostTask(
                      FROM_HERE,
                      base::BindOnce(&AppServerWin::TaskCompleted, server));
                },
                server));
          },
          base::RefPtr<AppServerWin>(this), std::move(task)));
}

// Returns the task-counting wrapper, not the raw service; it is null again once StopOnMainSequence
// has run.
base::RefPtr<UpdateService> AppServerWin::update_service() const {
  return update_service_;
}

base::RefPtr<UpdateServiceInternal> AppServerWin::internal_service() const {
  return internal_service_;
}

// Each task also holds one COM module object reference, so the module count stays raised while a
// task is open; OnTaskCompletionAcknowledged drops it.
void AppServerWin::TaskStarted() {
  const ULONG count = base::win::ComServerModule::Get().IncrementObjectCount();
  VLOG(2) << "Starting task, Microsoft::WRL::Module count: " << count;
  AppServer::TaskStarted();
}

void AppServerWin::OnTaskCompletionAcknowledged() {
  const ULONG count = base::win::ComServerModule::Get().DecrementObjectCount();
  VLOG(2) << "Completed task, Microsoft::WRL::Module count: " << count;
}

// The server does not end itself when idle after a task; it ends through Stop, which the release
// notifier set in StartComServing runs.
bool AppServerWin::ShutdownWhenIdleAfterTask() { return false; }

// The in-process wrapper and the COM stub share one pair of started and completed closures; the
// stub gets the raw service and counts through those closures itself.
void AppServerWin::StartActiveDuty(base::RefPtr<UpdateService> service) {
  base::RepeatingClosure completed = base::BindRepeating(
      &AppServer::TaskCompleted, base::RefPtr<AppServer>(this));
  base::RepeatingClosure started = base::BindRepeating(
      &AppServerWin::TaskStarted, base::RefPtr<AppServerWin>(this));
  update_service_ = MakeTaskCountingUpdateService(service, started, completed);
  // The old stub is destroyed before the new one is built, so two stubs for the duty never exist
  // at once.
  public_stub_.reset();
  public_stub_ = std::make_unique<UpdateServiceStub>(service, GetScope(),
                                                     started, completed);
  StartComServing("Active");
}

void AppServerWin::StartInternalDuty(
    base::RefPtr<UpdateServiceInternal> service) {
  base::RepeatingClosure completed = base::BindRepeating(
      &AppServer::TaskCompleted, base::RefPtr<AppServer>(this));
  base::RepeatingClosure started = base::BindRepeating(
      &AppServerWin::TaskStarted, base::RefPtr<AppServerWin>(this));
  internal_service_ =
      MakeTaskCountingUpdateServiceInternal(service, started, completed);
  internal_stub_.reset();
  internal_stub_ = std::make_unique<UpdateServiceInternalStub>(
      service, GetScope(), started, completed);
  StartComServing("Internal");
}

// Shared by both duties; the duty name selects which group of COM classes is registered.
void AppServerWin::StartComServing(const char* duty) {
  // Clients release most objects right after their last call on them: the
  // services once they have their answer, the states and statuses handed to
  // their observers, the legacy bundles, apps and policy values. Every
  // interface of the process's scope is pinned, so that none of those
  // releases is the last of its interface.
  base::win::PinInterfaceForProcessLife(IID_IUnknown);
  base::win::PinInterfaceForProcessLife(IID_IDispatch);
  for (const IID& iid : InterfaceIdsOfScope(GetScope()))
    base::win::PinInterfaceForProcessLife(iid);
  // The notifier is set only once, even if both duties start in one process, and it holds a
  // reference to the server.
  if (!release_notifier_set_) {
    release_notifier_set_ = true;
    base::win::ComServerModule::Get().SetReleaseNotifier(base::BindRepeating(
        &AppServerWin::Stop, base::RefPtr<AppServerWin>(this)));
  }
  const HRESULT hr = RegisterComClassGroup(duty);
  // A failed registration ends the server with the HRESULT as its exit code.
  if (FAILED(hr)) Shutdown(static_cast<int32_t>(hr));
}

void AppServerWin::Stop() {
  VLOG(2) << "Stop"
          << ": COM server is shutting down.";
  // Only a system-scope server runs the stop notice. It is moved out under the lock and run after
  // the lock is released, so a second Stop finds nothing to run.
  if (GetScope() == UpdaterScope::kSystem) {
    base::OnceClosure notice;
    {
      base::AutoLock hold(stop_notice_lock_);
      notice = std::move(stop_notice_);
    }
    if (notice) std::move(notice).Run();
  }
  // Revoking the class objects first keeps new activations from reaching a server that is shutting
  // down; a failure is only logged.
  const HRESULT hr = base::win::ComServerModule::Get().UnregisterClassObjects();
  if (FAILED(hr)) {
    LOG(ERROR) << "UnregisterObjects failed; hr: " << std::hex << hr;
  }
  // Teardown and Shutdown run on the main sequence, whatever thread ran Stop.
  main_task_runner_->PostTask(FROM_HERE,
                              base::BindOnce(&AppServerWin::StopOnMainSequence,
                                             base::RefPtr<AppServerWin>(this)));
}

void AppServerWin::Uninitialize() {
  // The class objects go while this thread's apartment lives: COM's own
  // shut-down would revoke them first and then release the stubs of the
  // objects clients still hold, and the last release would run `Stop`,
  // which would revoke them a second time.
  if (release_notifier_set_) {
    // The notifier is cleared first, so releases during the unregistering below can no longer run
    // Stop.
    release_notifier_set_ = false;
    base::win::ComServerModule::Get().SetReleaseNotifier(
        base::RepeatingClosure());
  }
  const HRESULT hr = base::win::ComServerModule::Get().UnregisterClassObjects();
  if (FAILED(hr)) {
    LOG(ERROR) << "UnregisterObjects failed; hr: " << std::hex << hr;
  }
  AppServer::Uninitialize();
}

void AppServerWin::StopOnMainSequence() {
  update_service_ = nullptr;
  internal_service_ = nullptr;
  public_stub_.reset();
  internal_stub_.reset();
  Shutdown(kErrorOk);
}

int32_t AppServerWin::RunWithStopNotice(base::OnceClosure stop_notice) {
  {
    // The notice is stored under the same lock Stop takes when it reads the notice.
    base::AutoLock hold(stop_notice_lock_);
    stop_notice_ = std::move(stop_notice);
  }
  const int32_t exit_code = Run();
  // Once Run returns the notice is cleared, so a notice that Stop never ran does not outlive this
  // call.
  base::AutoLock hold(stop_notice_lock_);
  stop_notice_ = base::OnceClosure();
  return exit_code;
}

// Creates or opens the ClientStateMedium key in HKLM's 32-bit view and makes sure interactive
// users hold the wanted access entry; returns false, after logging, on any failure.
bool AppServerWin::CreateClientStateMedium() {
  HKEY key = nullptr;
  // Writing the access list back needs WRITE_DAC on the handle: without it
  // the first take-over of every machine fails with access denied.
  LSTATUS status = ::RegCreateKeyExW(
      HKEY_LOCAL_MACHINE, kClientStateMediumKey, 0, nullptr, 0,
      KEY_WRITE | READ_CONTROL | WRITE_DAC | KEY_WOW64_32KEY, nullptr, &key,
      nullptr);
  if (status != ERROR_SUCCESS) {
    VLOG(2) << "CreateClientStateMedium"
            << " failed: CreateKey returned " << status;
    return false;
  }
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  HRESULT hr = S_OK;
  SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
  PSID interactive = nullptr;
  PACL new_dacl = nullptr;
  // Each step runs only if the one before it succeeded; hr keeps the first failure, and whatever
  // was acquired is freed below on every path.
  if (!::AllocateAndInitializeSid(&nt_authority, 1, SECURITY_INTERACTIVE_RID, 0,
                                  0, 0, 0, 0, 0, 0, &interactive)) {
    hr = HResultFromLastError();
  } else if (const DWORD error = ::GetSecurityInfo(
                 key, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, nullptr,
                 nullptr, &dacl, nullptr, &descriptor);
             error != ERROR_SUCCESS || !dacl) {
    hr = error != ERROR_SUCCESS ? HRESULT_FROM_WIN32(error) : E_FAIL;
  } else if (!HasClientStateMediumEntry(dacl, interactive)) {
    EXPLICIT_ACCESSW access = {};
    access.grfAccessPermissions = kClientStateMediumAccess;
    access.grfAccessMode = GRANT_ACCESS;
    access.grfInheritance = kClientStateMediumAceFlags;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    access.Trustee.ptstrName = static_cast<LPWSTR>(interactive);
    // SetEntriesInAclW builds a new list from the current one plus the grant; the current list
    // stays owned by `descriptor`, and the new one is freed below.
    DWORD error = ::SetEntriesInAclW(1, &access, dacl, &new_dacl);
    if (error == ERROR_SUCCESS) {
      error = ::SetSecurityInfo(key, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, new_dacl, nullptr);
    }
    if (error != ERROR_SUCCESS) hr = HRESULT_FROM_WIN32(error);
  }
  if (new_dacl) ::LocalFree(new_dacl);
  if (descriptor) ::LocalFree(descriptor);
  if (interactive) ::FreeSid(interactive);
  ::RegCloseKey(key);
  if (FAILED(hr)) {
    VLOG(2) << "CreateClientStateMedium"
            << " failed: AddAllowedAce returned " << std::hex << hr;
    return false;
  }
  return true;
}

// Adds the take-over steps to `list` without running them. It returns false with nothing added
// when the scope has no legacy exe path or its folder cannot be created. That folder is created at
// once, so a rollback does not undo it.
bool AppServerWin::TakeOverLegacyUpdater(const base::FilePath& server_program,
                                         const base::FilePath& temp_dir,
                                         installer::WorkItemList& list) {
  const UpdaterScope scope = GetScope();
  const std::optional<base::FilePath> legacy_exe =
      GetLegacyUpdaterExePath(scope);
  if (!legacy_exe) return false;
  if (!base::CreateDirectoryWithParents(legacy_exe->DirName())) return false;

  // The first step signals the legacy updater to shut down and clears processes under its folder,
  // waiting up to 45 seconds. It reports success whatever happened, and its rollback does nothing.
  installer::CallbackWorkItem* stop_legacy = list.AddCallbackWorkItem(
      base::BindOnce(
          [](UpdaterScope scope, base::FilePath folder,
             const installer::CallbackWorkItem&) {
            ScopedShutdownSignal signal = SignalShutdownEvent(scope);
            CleanUpProcessesUnderPath(folder, base::TimeDelta::FromSeconds(45));
            return true;
          },
          scope, legacy_exe->DirName()),
      base::BindOnce([](const installer::CallbackWorkItem&) {}));
  // Best effort with rollback off: a failure here does not abort the list, and a later rollback
  // does not try to undo this step.
  stop_legacy->SetBestEffort(true);
  stop_legacy->SetRollbackEnabled(false);

  // The new server program is copied over the legacy exe path, using the caller's temp_dir, which
  // PromoteToActive keeps until the list has run or rolled back.
  list.AddCopyTreeWorkItem(server_program, *legacy_exe, temp_dir);

  const HKEY root = ScopeToRegistryRoot(scope);
  const REGSAM view = KEY_WOW64_32KEY;
  // The keys go under the scope's root in the 32-bit view, from the vendor key down to the legacy
  // app's own keys.
  for (const std::wstring& key :
       {std::wstring(L"Software\\Norv\\"), std::wstring(kUpdateKey),
        std::wstring(kClientsKey), std::wstring(kClientStateKey),
        GetAppClientsKey(kLegacyAppId), GetAppClientStateKey(kLegacyAppId)}) {
    list.AddCreateRegKeyWorkItem(root, key, view);
  }
  // The legacy uninstall command line runs the new server program with the wake switch, plus the
  // system switch in system scope.
  base::CommandLine uninstall_command =
      base::CommandLine::FromProgram(server_program);
  uninstall_command.AppendSwitch(kWakeSwitch);
  if (scope == UpdaterScope::kSystem) {
    uninstall_command.AppendSwitch(kSystemSwitch);
  }
  list.AddSetRegValueWorkItem(root, GetAppClientsKey(kLegacyAppId), view, L"pv",
                              kLegacyVersion, true);
  list.AddSetRegValueWorkItem(root, GetAppClientStateKey(kLegacyAppId), view,
                              L"pv", kLegacyVersion, true);
  list.AddSetRegValueWorkItem(root, GetAppClientsKey(kLegacyAppId), view,
                              L"name", L"TarveluneUpdater", true);
  list.AddSetRegValueWorkItem(root, kUpdateKey, view, L"UninstallCmdLine",
                              uninstall_command.ToCommandLineText(), true);
  list.AddSetRegValueWorkItem(root, kUpdateKey, view, L"version",
                              kLegacyVersion, true);
  return true;
}

// Removes what the legacy updater left after a successful take-over: its services in system scope
// or its Run values in user scope, then its scheduled tasks, then its files. Each failure is only
// logged, so the remaining steps still run.
void AppServerWin::UninstallLegacyUpdater() {
  VLOG(2) << "UninstallPendraUpdate";
  const UpdaterScope scope = GetScope();
  if (scope == UpdaterScope::kSystem) {
    ForEachServiceWithPrefix(
        kLegacyServicePrefix, kLegacyServiceDisplayPrefix,
        base::BindRepeating([](const std::wstring& name) {
          VLOG(2) << "operator()"
                  << ": Deleting legacy service: " << base::WideToUtf8(name);
          if (!DeleteService(name)) {
            VLOG(1) << "operator()"
                    << ": failed to delete service: " << base::WideToUtf8(name);
          }
        }));
  } else {
    ForEachRunValueWithPrefix(
        kLegacyRunValuePrefix,
        base::BindRepeating([](const std::wstring& name) {
          VLOG(2) << "operator()"
                  << ": Deleting legacy run value: " << base::WideToUtf8(name);
          HKEY key = nullptr;
          // A Run value is deleted only if the key opens for writing; a failed open or delete is
          // not reported.
          if (::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_WRITE, &key) ==
              ERROR_SUCCESS) {
            ::RegDeleteValueW(key, name.c_str());
            ::RegCloseKey(key);
          }
        }));
  }
  if (base::RefPtr<TaskScheduler> scheduler =
          TaskScheduler::Create(scope, /*use_task_subfolders=*/false)) {
    // The scheduler is bound into the callback, so it stays alive for every deletion during the
    // walk.
    scheduler->ForEachTaskWithPrefix(
        scope == UpdaterScope::kSystem ? L"NorvUpdateTaskMachine"
                                       : L"NorvUpdateTaskUser",
        base::BindRepeating(
            [](base::RefPtr<TaskScheduler> scheduler,
               const std::wstring& name) {
              VLOG(2) << "operator()"
                      << ": Deleting legacy task: " << base::WideToUtf8(name);
              if (!scheduler->DeleteTask(name)) {
                VLOG(2) << "Legacy task was not deleted.";
              }
            },
            scheduler));
  }
  if (!DeleteExcept(GetLegacyUpdaterExePath(scope))) {
    VLOG(1) << "UninstallPendraUpdate() failed.";
  }
}

// Makes this version the active one. System scope first needs the ClientStateMedium key. COM
// registration and the take-over then go into one list, which is rolled back as a whole if any
// step fails. The legacy removal runs only after the list has succeeded, because it has no
// rollback.
bool AppServerWin::PromoteToActive() {
  const UpdaterScope scope = GetScope();
  if (scope == UpdaterScope::kSystem && !CreateClientStateMedium()) {
    return false;
  }
  const std::optional<base::FilePath> versioned_dir =
      GetVersionedInstallDirectory(scope);
  if (!versioned_dir) return false;
  const base::FilePath server_program =
      versioned_dir->AppendComponent(L"updater.exe");

  installer::WorkItemList list;
  AddComRegistration(scope, server_program, /*is_internal=*/false, list);

  // The temp dir is handed to a ScopedTempDir, so it is deleted on each return after this point,
  // after Do or Rollback has used it.
  const std::optional<base::FilePath> temp = CreateSecureTempDir();
  if (!temp) return false;
  base::ScopedTempDir temp_dir;
  if (!temp_dir.Set(*temp)) return false;

  if (!TakeOverLegacyUpdater(server_program, temp_dir.GetPath(), list)) {
    return false;
  }
  if (!list.Do()) {
    list.Rollback();
    return false;
  }
  UninstallLegacyUpdater();
  // A failure to remove the legacy per-user entries is logged, and the promotion still reports
  // success.
  if (scope == UpdaterScope::kUser && !DeleteLegacyEntriesPerUser()) {
    VLOG(1) << "DeleteLegacyEntriesPerUser() failed.";
  }
  return true;
}

// Installs the COM interfaces only when AreComInterfacesPresent reports them missing, so a present
// registration is left untouched.
void AppServerWin::RepairRegistration(UpdaterScope scope, bool is_internal) {
  if (!AreComInterfacesPresent(scope, is_internal)) {
    InstallComInterfaces(scope, is_internal);
  }
}

void AppServerWin::UninstallThisVersion() { UninstallCandidate(GetScope()); }

// Runs the Windows service program with a delegate that lives on this stack for the whole run, and
// returns its exit code.
int32_t RunWindowsServiceMode() {
  UpdaterServiceDelegate delegate;
  return RunServiceProgram(delegate);
}

}  // namespace updater
