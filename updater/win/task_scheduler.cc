/*
 * Wraps the Windows Task Scheduler COM API for one updater scope. Create gets an ITaskService
 * through the System in use (a service factory, a user-name source and a pin flag, which tests
 * replace), connects it, and opens the root folder or the scope's subfolder, creating that
 * subfolder when it is missing. The resulting object owns the raw service and folder references
 * until destruction. Lookups scan the folder through VisitTasks and match names
 * case-insensitively. RegisterTask builds a definition with SetUpTaskDefinition and AddTrigger
 * before it registers anything, and DeleteTask removes the task and then the folders it leaves
 * empty. Every call blocks on COM.
 */
#include "updater/win/task_scheduler.h"

#include <windows.h>

#define SECURITY_WIN32
#include <security.h>

#include <oleauto.h>

#include <cstdio>
#include <utility>

#include "base/check.h"
#include "base/logging.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/utf_string_conversions.h"
#include "base/win/scoped_bstr.h"
#include "base/win/scoped_variant.h"
#include "updater/util/win_util.h"

namespace updater {
namespace {

using base::win::OwnedBstr;
using base::win::OwnedVariant;
using Microsoft::WRL::ComPtr;

// IsNotFound treats both codes as "absent", whether they come for a folder or for a task.
constexpr HRESULT kFileNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
constexpr HRESULT kPathNotFound = HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
// ERROR_TRANSACTION_NOT_ACTIVE and ERROR_TRANSACTION_ALREADY_ABORTED.
constexpr HRESULT kTransactionNotActive = HRESULT_FROM_WIN32(6701);
constexpr HRESULT kTransactionAborted = HRESULT_FROM_WIN32(6704);
// The account that system-scope tasks run as; RegisterTask pairs it with the service-account logon
// type.
constexpr wchar_t kSystemUser[] = L"NT AUTHORITY\\SYSTEM";
// FILE_ALL_ACCESS, granted to the user on a user-scope task registered by
// an administrator so that the user can still run and change it.
constexpr uint32_t kUserTaskAccess = 0x1F01FF;

// Formats an HRESULT as eight upper-case hex digits, e.g. E_ACCESSDENIED gives "0x80070005"; the
// 16-character buffer holds those 10 characters plus the terminator.
std::string HrText(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08lX", static_cast<unsigned long>(hr));
  return text;
}

bool IsNotFound(HRESULT hr) {
  return hr == kFileNotFound || hr == kPathNotFound;
}

std::wstring BstrText(const OwnedBstr& bstr) {
  // A null BSTR yields an empty string, and the stored length is used, so embedded NULs survive.
  return bstr.Get() ? std::wstring(bstr.Get(), bstr.Length()) : std::wstring();
}

HRESULT CreateSystemTaskService(ITaskService** service) {
  // The default service factory, an in-process COM server; COM must already be initialized on the
  // thread.
  return ::CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER,
                            IID_PPV_ARGS(service));
}

// Secur32 is loaded only by the task operations that name the user: linked
// in, its load costs every start of every process some 50 ms under Wine.
decltype(&::GetUserNameExW) LookUpGetUserNameEx() {
  // Loaded once and never freed.
  static const decltype(&::GetUserNameExW) function = [] {
    // Looked up only in the system directory; a missing library or export leaves the function
    // null, and SystemUserName then reports no name.
    HMODULE module =
        ::LoadLibraryExW(L"secur32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return reinterpret_cast<decltype(&::GetUserNameExW)>(
        reinterpret_cast<void*>(
            module ? ::GetProcAddress(module, "GetUserNameExW") : nullptr));
  }();
  return function;
}

std::optional<std::wstring> SystemUserName() {
  const auto get_user_name = LookUpGetUserNameEx();
  if (!get_user_name) return std::nullopt;
  std::wstring name(256, L'\0');
  ULONG size = static_cast<ULONG>(name.size());
  if (!get_user_name(NameSamCompatible, name.data(), &size)) {
    if (::GetLastError() != ERROR_MORE_DATA) return std::nullopt;
    name.resize(size);
    if (!get_user_name(NameSamCompatible, name.data(), &size))
      return std::nullopt;
  }
  name.resize(size);
  return name;
}

std::optional<std::wstring> CurrentUserName() {
  // Goes through the System in use so that tests can supply the name; PLOG adds the last Win32
  // error to the log line.
  std::optional<std::wstring> name = GetTaskSchedulerSystem().user_name();
  if (!name) PLOG(ERROR) << "GetUserNameEx failed.";
  return name;
}

bool NamesEqualIgnoringCase(const std::wstring& a, const std::wstring& b) {
  // An ordinal comparison that ignores case, with no locale rules, used for task names and trigger
  // intervals.
  return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()),
                                b.c_str(), static_cast<int>(b.size()),
                                TRUE) == CSTR_EQUAL;
}

// Calls `visit` with each task of `folder`, hidden ones included, until it
// returns false. Tasks that cannot be read are logged and skipped.
template <typename Visit>
void VisitTasks(ITaskFolder* folder, Visit visit) {
  ComPtr<IRegisteredTaskCollection> tasks;
  // TASK_ENUM_HIDDEN includes hidden tasks, which RegisterTask creates when asked to.
  HRESULT hr = folder->GetTasks(TASK_ENUM_HIDDEN, &tasks);
  if (FAILED(hr) || !tasks) {
    // A missing folder ends the walk without an error, so it looks like an empty folder.
    if (!IsNotFound(hr))
      LOG(ERROR) << "Failed to get tasks from folder. " << HrText(hr);
    return;
  }
  LONG count = 0;
  hr = tasks->get_Count(&count);
  if (FAILED(hr)) {
    LOG(ERROR) << "Failed to get the tasks count. " << HrText(hr);
    return;
  }
  // Task Scheduler collections are indexed from 1, so this runs from 1 through count.
  for (LONG i = 1; i <= count; ++i) {
    ComPtr<IRegisteredTask> task;
    const OwnedVariant index = OwnedVariant::FromInt32(i);
    hr = tasks->get_Item(index.get(), &task);
    if (FAILED(hr) || !task) {
      LOG(ERROR) << "Failed to get task at index: " << i << ". " << HrText(hr);
      continue;
    }
    OwnedBstr name;
    hr = task->get_Name(name.Receive());
    if (FAILED(hr)) {
      LOG(ERROR) << "Failed to get name at index: " << i << ". " << HrText(hr);
      continue;
    }
    // The visitor returns false to stop the walk after a match.
    if (!visit(task.Get(), BstrText(name))) return;
  }
}

std::wstring SubfolderName(UpdaterScope scope) {
  // Yields the parent path and the updater's folder below it; GetTaskSubfolderParentName must keep
  // building the same parent so that DeleteTask can remove both folders.
  return std::wstring(L"\\Norv") +
         (scope == UpdaterScope::kSystem ? L"System" : L"User") +
         L"\\TarveluneUpdater";
}

// "%04d-%02d-%02dT%02d:%02d:%02dZ" of `time` in UTC.
std::wstring UtcBoundary(base::Time time) {
  // Exploded in UTC and marked with "Z", e.g. a time 300 s from now yields text such as
  // "2030-01-02T03:04:05Z".
  const base::ExplodedTime t = base::ExplodeTime(time, /*is_local=*/false);
  wchar_t text[32];
  std::swprintf(text, sizeof(text) / sizeof(text[0]),
                L"%04d-%02d-%02dT%02d:%02d:%02dZ", t.year, t.month,
                t.day_of_month, t.hour, t.minute, t.second);
  return text;
}

SYSTEMTIME ToSystemTime(const base::ExplodedTime& t) {
  SYSTEMTIME s = {};
  s.wYear = static_cast<WORD>(t.year);
  s.wMonth = static_cast<WORD>(t.month);
  s.wDayOfWeek = static_cast<WORD>(t.day_of_week);
  s.wDay = static_cast<WORD>(t.day_of_month);
  s.wHour = static_cast<WORD>(t.hour);
  s.wMinute = static_cast<WORD>(t.minute);
  s.wSecond = static_cast<WORD>(t.second);
  s.wMilliseconds = static_cast<WORD>(t.millisecond);
  return s;
}

// The program as the exec action's path: quoted when it holds a blank or
// a quotation mark.
std::wstring ActionPath(const base::FilePath& program) {
  const std::wstring& path = program.value();
  if (path.find_first_of(L" \t\"") == std::wstring::npos) return path;
  return base::QuoteArgumentForCommandLine(path);
}

// Maps the COM logon type to TaskScheduler's logon bits; a type not listed maps to 0.
uint32_t LogonBits(TASK_LOGON_TYPE type) {
  switch (type) {
    case TASK_LOGON_INTERACTIVE_TOKEN:
      return TaskScheduler::kLogonInteractive;
    case TASK_LOGON_S4U:
      return TaskScheduler::kLogonService | TaskScheduler::kLogonS4U;
    case TASK_LOGON_INTERACTIVE_TOKEN_OR_PASSWORD:
      return TaskScheduler::kLogonInteractive | TaskScheduler::kLogonService;
    case TASK_LOGON_PASSWORD:
    case TASK_LOGON_GROUP:
    case TASK_LOGON_SERVICE_ACCOUNT:
      return TaskScheduler::kLogonService;
    default:
      return 0;
  }
}

// Appends the exec actions to the caller's vector and skips actions of any other type; any failing
// COM call makes the whole read false.
bool ReadExecActions(ITaskDefinition* definition,
                     std::vector<TaskScheduler::TaskExecAction>& actions) {
  ComPtr<IActionCollection> collection;
  if (FAILED(definition->get_Actions(&collection)) || !collection) return false;
  LONG count = 0;
  if (FAILED(collection->get_Count(&count))) return false;
  for (LONG i = 1; i <= count; ++i) {
    ComPtr<IAction> action;
    if (FAILED(collection->get_Item(i, &action)) || !action) return false;
    TASK_ACTION_TYPE type = TASK_ACTION_EXEC;
    if (FAILED(action->get_Type(&type))) return false;
    if (type != TASK_ACTION_EXEC) continue;
    ComPtr<IExecAction> exec;
    if (FAILED(action.As(&exec))) return false;
    OwnedBstr path, working_dir, arguments;
    if (FAILED(exec->get_Path(path.Receive())) ||
        FAILED(exec->get_WorkingDirectory(working_dir.Receive())) ||
        FAILED(exec->get_Arguments(arguments.Receive()))) {
      return false;
    }
    actions.push_back({base::FilePath(BstrText(path)),
                       base::FilePath(BstrText(working_dir)),
                       BstrText(arguments)});
  }
  return true;
}

// ORs a bit for each trigger into the caller's value. Daily triggers are classified by their
// repetition interval, the inverse of AddTrigger. An unknown interval or trigger type fails the
// whole read.
bool ReadTriggerTypes(ITaskDefinition* definition, uint32_t& trigger_types) {
  ComPtr<ITriggerCollection> triggers;
  if (FAILED(definition->get_Triggers(&triggers)) || !triggers) return false;
  LONG count = 0;
  if (FAILED(triggers->get_Count(&count))) return false;
  for (LONG i = 1; i <= count; ++i) {
    ComPtr<ITrigger> trigger;
    if (FAILED(triggers->get_Item(i, &trigger)) || !trigger) return false;
    TASK_TRIGGER_TYPE2 type = TASK_TRIGGER_EVENT;
    if (FAILED(trigger->get_Type(&type))) return false;
    switch (type) {
      case TASK_TRIGGER_LOGON:
        trigger_types |= TaskScheduler::kTriggerLogon;
        break;
      case TASK_TRIGGER_REGISTRATION:
        trigger_types |= TaskScheduler::kTriggerRegistration;
        break;
      case TASK_TRIGGER_DAILY: {
        ComPtr<IRepetitionPattern> repetition;
        OwnedBstr interval;
        if (FAILED(trigger->get_Repetition(&repetition)) || !repetition ||
            FAILED(repetition->get_Interval(interval.Receive()))) {
          return false;
        }
        const std::wstring text = BstrText(interval);
        if (NamesEqualIgnoringCase(text, L"PT1H")) {
          trigger_types |= TaskScheduler::kTriggerHourly;
        } else if (NamesEqualIgnoringCase(text, L"PT5H")) {
          trigger_types |= TaskScheduler::kTriggerEveryFiveHours;
        } else {
          LOG(ERROR) << "Unknown TriggerType for interval: "
                     << base::WideToUtf8(text);
          return false;
        }
        break;
      }
      default:
        LOG(ERROR) << "Unknown task trigger type: " << static_cast<int>(type);
        return false;
    }
  }
  return true;
}

}  // namespace

// static
const TaskScheduler::System& TaskScheduler::OwnSystem() {
  // Allocated once and never destroyed, so the reference stays valid for the whole process.
  static const System* const system =
      new System{&CreateSystemTaskService, &SystemUserName, true};
  return *system;
}

// static
base::RefPtr<TaskScheduler> TaskScheduler::Create(UpdaterScope scope,
                                                  bool use_task_subfolders) {
  base::ScopedBlockingCall blocking(FROM_HERE, base::BlockingKind::kWillBlock);

  // The System in use, which tests replace; the service and the user name both come from it.
  const System& system = GetTaskSchedulerSystem();
  ComPtr<ITaskService> service;
  HRESULT hr = system.create_service(&service);
  if (FAILED(hr) || !service) {
    LOG(ERROR) << "CreateInstance failed for CLSID_TaskScheduler. "
               << HrText(hr);
    service.Reset();
  } else if (const std::optional<std::wstring> user = CurrentUserName();
             !user || user->empty()) {
    service.Reset();
  } else {
    OwnedVariant empty;
    // Empty variants connect to the local computer with the caller's own credentials.
    hr = service->Connect(empty.get(), empty.get(), empty.get(), empty.get());
    if (FAILED(hr)) {
      LOG(ERROR) << "Failed to connect to task service. " << HrText(hr);
      service.Reset();
    } else if (system.pin_library) {
      // The service's objects must outlive any unloading of the library
      // by COM.
      HMODULE module = nullptr;
      // Pinning keeps the library loaded until the process exits; a pinning failure is only
      // logged.
      if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, L"taskschd.dll",
                                &module)) {
        PLOG(ERROR) << "Failed to pin '"
                    << "taskschd.dll"
                    << "'.";
      }
    }
  }
  // Only a failure to get a usable service makes Create return null; a missing folder still yields
  // a scheduler whose folder-based methods return false or empty.
  if (!service) {
    VLOG(2) << "Can't get the task service.";
    return nullptr;
  }

  ComPtr<ITaskFolder> folder;
  const OwnedBstr root_name(L"\\");
  hr = service->GetFolder(root_name.Get(), &folder);
  if (FAILED(hr)) {
    LOG(ERROR) << "Can't get task service folder. " << HrText(hr);
    folder.Reset();
  } else if (use_task_subfolders) {
    // The root is moved out, so folder ends up holding the subfolder, or null.
    ComPtr<ITaskFolder> root = std::move(folder);
    const std::wstring subfolder = SubfolderName(scope);
    const OwnedBstr subfolder_name(subfolder);
    hr = root->GetFolder(subfolder_name.Get(), &folder);
    if (IsNotFound(hr)) {
      OwnedVariant empty_sddl;
      folder.Reset();
      // An absent subfolder is created with an empty security descriptor variant.
      hr = root->CreateFolder(subfolder_name.Get(), empty_sddl.get(), &folder);
      if (FAILED(hr)) {
        LOG(ERROR) << "Failed to create the folder: "
                   << base::WideToUtf8(subfolder) << ", error: " << HrText(hr);
        folder.Reset();
      }
    } else if (FAILED(hr)) {
      LOG(ERROR) << "Failed to get the folder.";
      folder.Reset();
    }
  }
  if (!folder) VLOG(2) << "Can't get the task scheduler folder.";
  // Detach hands the two references to the object without releasing them; the destructor releases
  // them.
  return base::RefPtr<TaskScheduler>(new TaskScheduler(
      scope, use_task_subfolders, service.Detach(), folder.Detach()));
}

TaskScheduler::TaskScheduler(UpdaterScope scope, bool use_task_subfolders,
                             ITaskService* service, ITaskFolder* folder)
    : scope_(scope),
      use_task_subfolders_(use_task_subfolders ? 1 : 0),
      task_service_(service),
      task_folder_(folder) {
  CHECK(task_service_);
}

TaskScheduler::~TaskScheduler() {
  // The folder may be null when Create could not open it; the service never is, because of the
  // CHECK.
  if (task_folder_) task_folder_->Release();
  task_service_->Release();
}

ComPtr<IRegisteredTask> TaskScheduler::FindTask(const std::wstring& task_name) {
  // Scans the folder linearly and returns the first case-insensitive match, or null when there is
  // no match or no folder.
  ComPtr<IRegisteredTask> found;
  if (!task_folder_) return found;
  VisitTasks(task_folder_,
             [&](IRegisteredTask* task, const std::wstring& name) {
               if (!NamesEqualIgnoringCase(name, task_name)) return true;
               found = task;
               return false;
             });
  return found;
}

bool TaskScheduler::IsTaskRegistered(const std::wstring& task_name) {
  return FindTask(task_name) != nullptr;
}

bool TaskScheduler::GetNextTaskRunTime(const std::wstring& task_name,
                                       base::Time& next_run_time) {
  const ComPtr<IRegisteredTask> task = FindTask(task_name);
  if (!task) return false;
  const base::Time now = base::TimeNow();
  // The search window runs from now to one day later in local time, and count 1 asks for at most
  // the first run.
  SYSTEMTIME start = ToSystemTime(base::ExplodeTime(now, true));
  SYSTEMTIME end =
      ToSystemTime(base::ExplodeTime(now + base::TimeDelta::FromDays(1), true));
  DWORD count = 1;
  SYSTEMTIME* run_times = nullptr;
  const HRESULT hr = task->GetRunTimes(&start, &end, &count, &run_times);
  if (FAILED(hr)) {
    LOG(ERROR) << "Failed to GetRunTimes, " << HrText(hr);
    return false;
  }
  bool found = false;
  // No run in the next day leaves next_run_time unchanged and returns false.
  if (count > 0 && run_times) {
    // The scheduler answers in local wall-clock time.
    SYSTEMTIME utc = {};
    FILETIME file_time = {};
    if (!::TzSpecificLocalTimeToSystemTime(nullptr, &run_times[0], &utc) ||
        !::SystemTimeToFileTime(&utc, &file_time)) {
      LOG(ERROR) << "Failed to convert file time to UTC local system.";
    } else {
      // FILETIME counts 100-nanosecond ticks in two 32-bit halves; they are joined into one 64-bit
      // value.
      next_run_time = base::TimeFromFileTime(
          (static_cast<uint64_t>(file_time.dwHighDateTime) << 32) |
          file_time.dwLowDateTime);
      found = true;
    }
  }
  ::CoTaskMemFree(run_times);
  return found;
}

bool TaskScheduler::DeleteTask(const std::wstring& task_name) {
  if (!task_folder_) return false;
  VLOG(1) << "Delete Task '" << base::WideToUtf8(task_name) << "'.";
  const OwnedBstr name(task_name);
  HRESULT hr = task_folder_->DeleteTask(name.Get(), 0);
  if (SUCCEEDED(hr)) VLOG(1) << "Task deleted.";
  // Up to two retries, and only for the two transaction errors; each retry stops early when the
  // task is already gone, and waits 100 ms after deleting again.
  for (int retry = 0;
       retry < 2 && (hr == kTransactionNotActive || hr == kTransactionAborted);
       ++retry) {
    if (!IsTaskRegistered(task_name)) break;
    LOG(WARNING) << "Retrying delete task because transaction not active, "
                 << HrText(hr) << ".";
    hr = task_folder_->DeleteTask(name.Get(), 0);
    ::Sleep(100);
  }
  // "File not found", or a task no longer listed, counts as deleted.
  if (FAILED(hr) && hr != kFileNotFound && IsTaskRegistered(task_name)) {
    LOG(ERROR) << "Can't delete task. " << HrText(hr);
    return false;
  }
  // The parent is tried only when the subfolder was deleted or was already absent.
  if (use_task_subfolders_ && DeleteFolderIfEmpty(GetTaskSubfolderName()))
    DeleteFolderIfEmpty(GetTaskSubfolderParentName());
  // The result comes from a fresh lookup, not from the last HRESULT.
  return !IsTaskRegistered(task_name);
}

std::wstring TaskScheduler::GetTaskSubfolderParentName() const {
  return std::wstring(L"\\Norv") +
         (scope_ == UpdaterScope::kSystem ? L"System" : L"User");
}

// Returns true when the folder is absent or was deleted, and false when it holds subfolders or
// tasks (hidden ones counted) or a call fails.
bool TaskScheduler::DeleteFolderIfEmpty(const std::wstring& path) {
  ComPtr<ITaskFolder> root;
  const OwnedBstr root_name(L"\\");
  HRESULT hr = task_service_->GetFolder(root_name.Get(), &root);
  if (FAILED(hr) || !root) {
    LOG(ERROR) << "Failed get root folder. " << HrText(hr);
    return false;
  }
  const OwnedBstr folder_name(path);
  ComPtr<ITaskFolder> folder;
  hr = root->GetFolder(folder_name.Get(), &folder);
  if (IsNotFound(hr)) return true;
  if (FAILED(hr) || !folder) {
    LOG(ERROR) << "Failed to get sub-folder. " << HrText(hr);
    return false;
  }
  ComPtr<ITaskFolderCollection> subfolders;
  LONG count = 0;
  hr = folder->GetFolders(0, &subfolders);
  if (SUCCEEDED(hr) && subfolders) hr = subfolders->get_Count(&count);
  if (FAILED(hr) || !subfolders) {
    LOG(ERROR) << "Failed to enumerate sub-folders. " << HrText(hr);
    return false;
  }
  // Any subfolder keeps the folder; count is reused for the task count below.
  if (count > 0) return false;
  ComPtr<IRegisteredTaskCollection> tasks;
  hr = folder->GetTasks(TASK_ENUM_HIDDEN, &tasks);
  if (SUCCEEDED(hr) && tasks) hr = tasks->get_Count(&count);
  if (FAILED(hr) || !tasks) {
    LOG(ERROR) << "Failed to enumerate tasks. " << HrText(hr);
    return false;
  }
  if (count > 0) return false;
  // A folder that disappears before deletion still counts as deleted.
  hr = root->DeleteFolder(folder_name.Get(), 0);
  if (FAILED(hr) && !IsNotFound(hr)) {
    LOG(ERROR) << "Failed to delete the sub folder: " << base::WideToUtf8(path)
               << ", error: " << HrText(hr);
    return false;
  }
  return true;
}

bool TaskScheduler::SetTaskEnabled(const std::wstring& task_name,
                                   bool enabled) {
  // Enabling or disabling needs the task to exist; a missing task is an error.
  const ComPtr<IRegisteredTask> task = FindTask(task_name);
  if (!task) {
    LOG(ERROR) << "Failed to find the task " << base::WideToUtf8(task_name)
               << " to enable/disable";
    return false;
  }
  const HRESULT hr = task->put_Enabled(enabled ? VARIANT_TRUE : VARIANT_FALSE);
  if (FAILED(hr)) {
    LOG(ERROR) << "Failed to set enabled status of task named "
               << base::WideToUtf8(task_name) << ". " << HrText(hr);
    return false;
  }
  return true;
}

bool TaskScheduler::IsTaskEnabled(const std::wstring& task_name) {
  const ComPtr<IRegisteredTask> task = FindTask(task_name);
  if (!task) return false;
  VARIANT_BOOL enabled = VARIANT_FALSE;
  const HRESULT hr = task->get_Enabled(&enabled);
  if (FAILED(hr)) {
    LOG(ERROR) << "Failed to get enabled status for task named "
               << base::WideToUtf8(task_name) << ". " << HrText(hr);
    return false;
  }
  // A missing task and a failed read both report disabled.
  return enabled == VARIANT_TRUE;
}

bool TaskScheduler::IsTaskRunning(const std::wstring& task_name) {
  const ComPtr<IRegisteredTask> task = FindTask(task_name);
  if (!task) return false;
  ComPtr<IRunningTaskCollection> instances;
  HRESULT hr = task->GetInstances(0, &instances);
  if (FAILED(hr) || !instances) {
    LOG(ERROR) << "IRegisteredTask.GetInstances failed. " << HrText(hr);
    return false;
  }
  LONG count = 0;
  hr = instances->get_Count(&count);
  if (FAILED(hr)) {
    LOG(ERROR) << "IRunningTaskCollection.get_Count failed. " << HrText(hr);
    return false;
  }
  // Any running instance counts; a lookup failure reports not running.
  return count > 0;
}

bool TaskScheduler::GetTaskNameList(std::vector<std::wstring>& task_names) {
  // Returns true whenever the folder exists; tasks that cannot be read are only logged, so the
  // list may be short.
  if (!task_folder_) return false;
  VisitTasks(task_folder_, [&](IRegisteredTask*, const std::wstring& name) {
    task_names.push_back(name);
    return true;
  });
  return true;
}

std::wstring TaskScheduler::FindFirstTaskName(const std::wstring& prefix) {
  // An empty prefix fails the CHECK. Unlike FindTask, the match is case-sensitive, and the first
  // name in enumeration order wins.
  CHECK(!prefix.empty());
  std::vector<std::wstring> names;
  GetTaskNameList(names);
  for (std::wstring& name : names) {
    if (name.starts_with(prefix)) return std::move(name);
  }
  return std::wstring();
}

bool TaskScheduler::GetTaskInfo(const std::wstring& task_name, TaskInfo& info) {
  const ComPtr<IRegisteredTask> task = FindTask(task_name);
  if (!task) return false;
  const std::string name_text = base::WideToUtf8(task_name);
  // Filled into a local and moved into info only after every read succeeds, so a failure leaves
  // info unchanged.
  TaskInfo result;
  result.name = task_name;

  ComPtr<ITaskDefinition> definition;
  ComPtr<IRegistrationInfo> registration;
  OwnedBstr description;
  if (FAILED(task->get_Definition(&definition)) || !definition ||
      FAILED(definition->get_RegistrationInfo(&registration)) ||
      !registration ||
      FAILED(registration->get_Description(description.Receive()))) {
    LOG(ERROR) << "Failed to get description for task '" << name_text << "'";
    return false;
  }
  result.description = BstrText(description);

  if (!ReadExecActions(definition.Get(), result.exec_actions)) {
    LOG(ERROR) << "Failed to get actions for task '" << name_text << "'";
    return false;
  }

  ComPtr<IPrincipal> principal;
  TASK_LOGON_TYPE logon_type = TASK_LOGON_NONE;
  if (FAILED(definition->get_Principal(&principal)) || !principal ||
      FAILED(principal->get_LogonType(&logon_type))) {
    LOG(ERROR) << "Failed to get logon type for task '" << name_text << "'";
    return false;
  }
  // E.g. TASK_LOGON_S4U becomes kLogonService | kLogonS4U.
  result.logon_type = LogonBits(logon_type);

  OwnedBstr user_id;
  if (FAILED(principal->get_UserId(user_id.Receive()))) {
    LOG(ERROR) << "Failed to get UserId for task '" << name_text << "'";
    return false;
  }
  result.user_id = BstrText(user_id);

  if (!ReadTriggerTypes(definition.Get(), result.trigger_types)) {
    LOG(ERROR) << "Failed to get trigger types for task '" << name_text << "'";
    return false;
  }
  info = std::move(result);
  return true;
}

// True only when GetFolder succeeds; an absent folder is also logged as an error.
bool TaskScheduler::HasTaskFolder(const std::wstring& folder_name) {
  ComPtr<ITaskFolder> folder;
  const OwnedBstr name(folder_name);
  const HRESULT hr = task_service_->GetFolder(name.Get(), &folder);
  if (FAILED(hr)) {
    LOG(ERROR) << "task_service_->GetFolder failed: "
               << base::WideToUtf8(folder_name) << ": " << HrText(hr);
    return false;
  }
  return true;
}

bool TaskScheduler::AddTrigger(ITriggerCollection* triggers,
                               uint32_t trigger_type,
                               const std::wstring& user) {
  TASK_TRIGGER_TYPE2 type = TASK_TRIGGER_DAILY;
  // Logon and registration bits get their own trigger types; every other bit, hourly or
  // five-hourly, becomes a daily trigger with a repetition.
  if (trigger_type == kTriggerLogon) type = TASK_TRIGGER_LOGON;
  if (trigger_type == kTriggerRegistration) type = TASK_TRIGGER_REGISTRATION;
  ComPtr<ITrigger> trigger;
  HRESULT hr = triggers->Create(type, &trigger);
  if (FAILED(hr) || !trigger) {
    LOG(ERROR) << "Can't create trigger of type " << static_cast<int>(type)
               << ". " << HrText(hr);
    return false;
  }
  if (type == TASK_TRIGGER_LOGON) {
    // A system-scope logon trigger gets no user id; only user scope ties it to the registering
    // user.
    if (scope_ != UpdaterScope::kUser) return true;
    ComPtr<ILogonTrigger> logon;
    hr = trigger.As(&logon);
    if (FAILED(hr)) {
      LOG(ERROR) << "Can't query trigger for 'ILogonTrigger'. " << HrText(hr);
      return false;
    }
    const OwnedBstr user_id(user);
    hr = logon->put_UserId(user_id.Get());
    if (FAILED(hr)) {
      LOG(ERROR) << "Can't put 'UserId'. " << HrText(hr);
      return false;
    }
    return true;
  }
  // A registration trigger needs nothing more.
  if (type == TASK_TRIGGER_REGISTRATION) return true;

  ComPtr<IDailyTrigger> daily;
  hr = trigger.As(&daily);
  if (FAILED(hr)) {
    LOG(ERROR) << "Can't query trigger for 'IDailyTrigger'. " << HrText(hr);
    return false;
  }
  hr = daily->put_DaysInterval(1);
  if (FAILED(hr)) {
    LOG(ERROR) << "Can't put 'DaysInterval' to 1, " << HrText(hr);
    return false;
  }
  ComPtr<IRepetitionPattern> repetition;
  hr = trigger->get_Repetition(&repetition);
  if (FAILED(hr) || !repetition) {
    LOG(ERROR) << "Can't get 'Repetition'. " << HrText(hr);
    return false;
  }
  // Any daily bit other than hourly gets PT5H. E.g. hourly: repeat every PT1H for P1D, every day.
  const wchar_t* const interval =
      trigger_type == kTriggerHourly ? L"PT1H" : L"PT5H";
  const OwnedBstr interval_text(interval);
  hr = repetition->put_Interval(interval_text.Get());
  if (FAILED(hr)) {
    LOG(ERROR) << "Can't put 'Interval' to " << base::WideToUtf8(interval)
               << ". " << HrText(hr);
    return false;
  }
  const OwnedBstr duration(L"P1D");
  hr = repetition->put_Duration(duration.Get());
  if (FAILED(hr)) {
    LOG(ERROR) << "Can't put 'Duration' to "
               << "P1D"
               << ". " << HrText(hr);
    return false;
  }
  // The first run is set 300 s, i.e. five minutes, from now in UTC.
  const std::wstring start =
      UtcBoundary(base::TimeNow() + base::TimeDelta::FromSeconds(300));
  const OwnedBstr start_text(start);
  hr = trigger->put_StartBoundary(start_text.Get());
  if (FAILED(hr)) {
    LOG(ERROR) << "Can't put 'StartBoundary' to " << base::WideToUtf8(start)
               << ". " << HrText(hr);
    return false;
  }
  return true;
}

// Fills in the principal, registration info, settings, triggers and one exec action, in that
// order. It stops at the first failure, and RegisterTask then registers nothing.
bool TaskScheduler::SetUpTaskDefinition(ITaskDefinition* task,
                                        const std::wstring& user,
                                        const std::wstring& task_description,
                                        const base::CommandLine& command_line,
                                        uint32_t trigger_types, bool hidden) {
  const bool is_system = scope_ == UpdaterScope::kSystem;
  ComPtr<IPrincipal> principal;
  HRESULT hr = task->get_Principal(&principal);
  if (FAILED(hr) || !principal) {
    LOG(ERROR) << "Can't get principal. " << HrText(hr);
    return false;
  }
  const OwnedBstr user_bstr(user);
  hr = principal->put_UserId(user_bstr.Get());
  if (FAILED(hr)) {
    LOG(ERROR) << "Can't put user id. " << HrText(hr);
    return false;
  }
  // System tasks run with the highest run level, user tasks with the limited one.
  hr = principal->put_RunLevel(is_system ? TASK_RUNLEVEL_HIGHEST
                                         : TASK_RUNLEVEL_LUA);
  if (FAILED(hr)) {
    LOG(ERROR) << "Can't put run level. " << HrText(hr);
    return false;
  }
  // Only user scope sets the logon type here; system scope gets its logon type from
  // RegisterTaskDefinition.
  if (!is_system) {
    hr = principal->put_LogonType(TASK_LOGON_INTERACTIVE_TOKEN);
    if (FAILED(hr)) {
      LOG(ERROR) << "Can't put logon type. " << HrText(hr);
      return false;
    }
  }

  ComPtr<IRegistrationInfo> registration;
  hr = task->get_RegistrationInfo(&registration);
  if (FAILED(hr) || !registration) {
    LOG(ERROR) << "Can't get registration info. " << HrText(hr);
    return false;
  }
  hr = registration->put_Author(user_bstr.Get());
  if (FAILED(hr)) {
    LOG(ERROR) << "Can't set registration info author. " << HrText(hr);
    return false;
  }
  const OwnedBstr description(task_description);
  hr = registration->put_Description(description.Get());
  if (FAILED(hr)) {
    LOG(ERROR) << "Can't set description. " << HrText(hr);
    return false;
  }

  ComPtr<ITaskSettings> settings;
  hr = task->get_Settings(&settings);
  if (FAILED(hr) || !settings) {
    LOG(ERROR) << "Can't get task settings. " << HrText(hr);
    return false;
  }
  // Lets a start missed while the machine was off run later, and lets the task start and keep
  // running on battery power.
  hr = settings->put_StartWhenAvailable(VARIANT_TRUE);
  if (FAILED(hr)) {
    LOG(ERROR) << "Can't put 'StartWhenAvailable' to true. " << HrText(hr);
    return false;
  }
  hr = settings->put_DisallowStartIfOnBatteries(VARIANT_FALSE);
  if (FAILED(hr)) {
    LOG(ERROR) << "Can't put 'DisallowStartIfOnBatteries' to false. "
               << HrText(hr);
    return false;
  }
  hr = settings->put_StopIfGoingOnBatteries(VARIANT_FALSE);
  if (FAILED(hr)) {
    LOG(ERROR) << "Can't put 'StopIfGoingOnBatteries' to false. " << HrText(hr);
    return false;
  }
  if (hidden) {
    hr = settings->put_Hidden(VARIANT_TRUE);
    if (FAILED(hr)) {
      LOG(ERROR) << "Can't put 'Hidden' to true. " << HrText(hr);
      return false;
    }
  }
  ComPtr<IIdleSettings> idle;
  hr = settings->get_IdleSettings(&idle);
  if (FAILED(hr) || !idle) {
    LOG(ERROR) << "Can't get 'IdleSettings'. " << HrText(hr);
    return false;
  }
  hr = idle->put_StopOnIdleEnd(VARIANT_FALSE);
  if (FAILED(hr)) {
    LOG(ERROR) << "Can't put 'StopOnIdleEnd' to false. " << HrText(hr);
    return false;
  }

  ComPtr<ITriggerCollection> triggers;
  hr = task->get_Triggers(&triggers);
  if (FAILED(hr) || !triggers) {
    LOG(ERROR) << "Can't get trigger collection. " << HrText(hr);
    return false;
  }
  // Triggers are added in this fixed order whatever the bit order; bits not listed are ignored.
  // E.g. logon | hourly adds a logon trigger, then a daily trigger repeating every PT1H.
  for (uint32_t bit : {kTriggerLogon, kTriggerRegistration, kTriggerHourly,
                       kTriggerEveryFiveHours}) {
    if ((trigger_types & bit) && !AddTrigger(triggers.Get(), bit, user))
      return false;
  }

  ComPtr<IActionCollection> actions;
  hr = task->get_Actions(&actions);
  if (FAILED(hr) || !actions) {
    LOG(ERROR) << "Can't get actions collection. " << HrText(hr);
    return false;
  }
  ComPtr<IAction> action;
  hr = actions->Create(TASK_ACTION_EXEC, &action);
  if (FAILED(hr) || !action) {
    LOG(ERROR) << "Can't create exec action. " << HrText(hr);
    return false;
  }
  ComPtr<IExecAction> exec;
  hr = action.As(&exec);
  if (FAILED(hr)) {
    LOG(ERROR) << "Can't query for exec action. " << HrText(hr);
    return false;
  }
  // The program goes in quoted when needed, and the arguments text goes in separately.
  const OwnedBstr path(ActionPath(command_line.GetProgram()));
  hr = exec->put_Path(path.Get());
  if (FAILED(hr)) {
    LOG(ERROR) << "Can't set path of exec action. " << HrText(hr);
    return false;
  }
  const OwnedBstr arguments(command_line.ArgumentsToText());
  hr = exec->put_Arguments(arguments.Get());
  if (FAILED(hr)) {
    LOG(ERROR) << "Can't set arguments of exec action. " << HrText(hr);
    return false;
  }
  return true;
}

void TaskScheduler::GrantUserAccess(ITaskFolder* folder,
                                    IRegisteredTask* task) {
  // The full descriptor is read so that writing it back keeps owner, group and both ACL parts.
  constexpr SECURITY_INFORMATION kAllParts =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
      DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION;
  const auto widen = [](auto* object) {
    OwnedBstr sddl;
    HRESULT hr = object->GetSecurityDescriptor(kAllParts, sddl.Receive());
    if (FAILED(hr)) {
      LOG(ERROR) << "GetSecurityDescriptor failed: " << HrText(hr);
      return;
    }
    std::wstring text = BstrText(sddl);
    // An empty descriptor is treated as "D:", a DACL part with no entries, so that
    // AddUserAceToSddl has text to add to.
    if (text.empty()) text = L"D:";
    const std::optional<std::wstring> widened =
        AddUserAceToSddl(text, kUserTaskAccess, 0);
    // Each object is widened independently, and failures are only logged; the registration already
    // stands.
    if (!widened) return;
    const OwnedBstr widened_bstr(*widened);
    hr = object->SetSecurityDescriptor(widened_bstr.Get(), 0);
    if (FAILED(hr))
      LOG(ERROR) << "SetSecurityDescriptor failed: " << HrText(hr);
  };
  widen(folder);
  widen(task);
}

bool TaskScheduler::RegisterTask(const std::wstring& task_name,
                                 const std::wstring& task_description,
                                 const base::CommandLine& command_line,
                                 uint32_t trigger_types, bool hidden) {
  if (!task_folder_) return false;
  ComPtr<ITaskDefinition> task;
  HRESULT hr = task_service_->NewTask(0, &task);
  if (FAILED(hr) || !task) {
    LOG(ERROR) << "Can't create new task. " << HrText(hr);
    return false;
  }
  const bool is_system = scope_ == UpdaterScope::kSystem;
  // System tasks run as the system account; user tasks run as the current user, and registration
  // fails without that name.
  std::wstring user = kSystemUser;
  if (!is_system) {
    const std::optional<std::wstring> name = CurrentUserName();
    if (!name) return false;
    user = *name;
  }
  if (!SetUpTaskDefinition(task.Get(), user, task_description, command_line,
                           trigger_types, hidden)) {
    return false;
  }

  const OwnedBstr name(task_name);
  const OwnedVariant user_variant = OwnedVariant::FromWideString(user.c_str());
  const OwnedVariant empty;
  ComPtr<IRegisteredTask> registered;
  // TASK_CREATE_OR_UPDATE replaces a task of the same name. No password is passed; the logon type
  // is the service account for system scope and the interactive token for user scope.
  hr = task_folder_->RegisterTaskDefinition(
      name.Get(), task.Get(), TASK_CREATE_OR_UPDATE, user_variant.get(),
      empty.get(),
      is_system ? TASK_LOGON_SERVICE_ACCOUNT : TASK_LOGON_INTERACTIVE_TOKEN,
      empty.get(), &registered);
  if (FAILED(hr)) {
    // Logs the definition's XML for diagnosis; a null BSTR becomes empty text.
    OwnedBstr xml;
    task->get_XmlText(xml.Receive());
    LOG(ERROR) << "RegisterTaskDefinition failed: " << HrText(hr)
               << ", Task XML: " << base::WideToUtf8(BstrText(xml));
    return false;
  }
  VLOG(1) << "RegisterTaskDefinition"
          << ":" << base::WideToUtf8(task_name) << ": "
          << base::WideToUtf8(command_line.ToCommandLineText());

  // Only a user-scope task registered by an administrator gets the extra user entries on its
  // folder and task.
  if (!is_system && registered && IsUserAdmin())
    GrantUserAccess(task_folder_, registered.Get());
  return true;
}

bool TaskScheduler::StartTask(const std::wstring& task_name) {
  // An instance already running counts as started, and no second one is launched.
  if (IsTaskRunning(task_name)) return true;
  const ComPtr<IRegisteredTask> task = FindTask(task_name);
  if (!task) {
    LOG(ERROR) << "GetTask failed.";
    return false;
  }
  const OwnedVariant no_parameters;
  ComPtr<IRunningTask> running;
  const HRESULT hr = task->Run(no_parameters.get(), &running);
  if (FAILED(hr)) {
    LOG(ERROR) << "IRegisteredTask.Run failed. " << HrText(hr);
    return false;
  }
  return true;
}

std::wstring TaskScheduler::GetTaskSubfolderName() {
  // Empty when subfolders are not in use.
  return use_task_subfolders_ ? SubfolderName(scope_) : std::wstring();
}

void TaskScheduler::ForEachTaskWithPrefix(
    const std::wstring& prefix,
    const base::RepeatingCallback<void(const std::wstring&)>& callback) {
  // Names are collected first, so a callback that changes the folder cannot disturb the loop. The
  // match is case-sensitive, and an empty prefix matches every task.
  std::vector<std::wstring> names;
  GetTaskNameList(names);
  for (const std::wstring& name : names) {
    if (name.starts_with(prefix)) callback.Run(name);
  }
}

}  // namespace updater
