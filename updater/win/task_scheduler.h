#ifndef UPDATER_WIN_TASK_SCHEDULER_H_
#define UPDATER_WIN_TASK_SCHEDULER_H_

// The updater's door to the Windows Task Scheduler 2.0: registering,
// finding, starting and deleting the wake task and the legacy updater's
// tasks in one task folder. Every operation is a blocking COM call; the
// caller's thread must be in the multi-threaded apartment (the scheduler
// never initialises COM). No failure stops the process: each is a log line
// and a false or empty result.

#include <windows.h>

#include <taskschd.h>
#include <wrl/client.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/atomic_ref_count.h"
#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/time/time.h"
#include "updater/util/updater_scope.h"

// The SDK headers of this tool chain do not declare the logon trigger.
MIDL_INTERFACE("72DADE38-FAE4-4B3E-BAF4-5D009AF02B1C")
ILogonTrigger : public ITrigger {
 public:
  virtual HRESULT STDMETHODCALLTYPE get_Delay(BSTR * delay) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Delay(BSTR delay) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_UserId(BSTR * user) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_UserId(BSTR user) = 0;
};
__CRT_UUID_DECL(ILogonTrigger, 0x72DADE38, 0xFAE4, 0x4B3E, 0xBA, 0xF4, 0x5D,
                0x00, 0x9A, 0xF0, 0x2B, 0x1C)

namespace updater {

// Used by one sequence at a time; the reference count is atomic, so the
// last reference may go on any thread.
class TaskScheduler {
 public:
  // Trigger bits, for registration and in `TaskInfo`.
  enum TriggerType : uint32_t {
    kTriggerLogon = 1,
    kTriggerRegistration = 2,
    // Daily, repeated every hour (or every five hours) for the day.
    kTriggerHourly = 4,
    kTriggerEveryFiveHours = 8,
  };
  // Logon bits reported in `TaskInfo`.
  enum LogonType : uint32_t {
    kLogonInteractive = 1,
    kLogonService = 2,
    kLogonS4U = 4,
  };

  struct TaskExecAction {
    base::FilePath application_path;
    base::FilePath working_dir;
    std::wstring arguments;
  };

  struct TaskInfo {
    std::wstring name;
    std::wstring description;
    std::vector<TaskExecAction> exec_actions;
    uint32_t logon_type = 0;
    std::wstring user_id;
    uint32_t trigger_types = 0;
  };

  // What the scheduler takes from the system; tests hand in their own.
  struct System {
    // Creates the Task Scheduler object (not yet connected).
    std::function<HRESULT(ITaskService** service)> create_service;
    // The current user's "DOMAIN\user" name; none when it cannot be read.
    std::function<std::optional<std::wstring>()> user_name;
    // Whether the connected service's library is pinned, as the system's
    // own must be.
    bool pin_library = false;
  };
  // The system's own.
  static const System& OwnSystem();

  // A scheduler working in the root folder, or in the scope's subfolder
  // (made when missing) when `use_task_subfolders` is set. Null when the
  // Task Scheduler cannot be reached; without its folder the object still
  // exists and its task operations fail.
  static base::RefPtr<TaskScheduler> Create(UpdaterScope scope,
                                            bool use_task_subfolders);

  TaskScheduler(const TaskScheduler&) = delete;
  TaskScheduler& operator=(const TaskScheduler&) = delete;

  // Task names compare without regard to case, prefixes with case.
  virtual bool IsTaskRegistered(const std::wstring& task_name);
  // The next run within 24 hours, in UTC.
  virtual bool GetNextTaskRunTime(const std::wstring& task_name,
                                  base::Time& next_run_time);
  // True when no task of that name is registered afterwards. With task
  // subfolders, also removes the subfolder and its parent once empty.
  virtual bool DeleteTask(const std::wstring& task_name);
  virtual bool SetTaskEnabled(const std::wstring& task_name, bool enabled);
  virtual bool IsTaskEnabled(const std::wstring& task_name);
  virtual bool IsTaskRunning(const std::wstring& task_name);
  // Appends every task name of the folder, hidden ones included; false only
  // without a folder.
  virtual bool GetTaskNameList(std::vector<std::wstring>& task_names);
  // `prefix` must not be empty.
  virtual std::wstring FindFirstTaskName(const std::wstring& prefix);
  // Replaces `info` only on success.
  virtual bool GetTaskInfo(const std::wstring& task_name, TaskInfo& info);
  virtual bool HasTaskFolder(const std::wstring& folder_name);
  // Registers, or replaces, the task running `command_line` with the
  // triggers of `trigger_types`.
  virtual bool RegisterTask(const std::wstring& task_name,
                            const std::wstring& task_description,
                            const base::CommandLine& command_line,
                            uint32_t trigger_types, bool hidden);
  // True at once when the task runs already.
  virtual bool StartTask(const std::wstring& task_name);
  // "\Norv<System|User>\TarveluneUpdater" with task subfolders, else empty.
  virtual std::wstring GetTaskSubfolderName();
  virtual void ForEachTaskWithPrefix(
      const std::wstring& prefix,
      const base::RepeatingCallback<void(const std::wstring&)>& callback);

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

 protected:
  virtual ~TaskScheduler();

 private:
  TaskScheduler(UpdaterScope scope, bool use_task_subfolders,
                ITaskService* service, ITaskFolder* folder);

  // The registered task of that name, or null.
  Microsoft::WRL::ComPtr<IRegisteredTask> FindTask(
      const std::wstring& task_name);
  // The parent folder of the scope's subfolder: "\Norv<System|User>".
  std::wstring GetTaskSubfolderParentName() const;
  bool DeleteFolderIfEmpty(const std::wstring& path);
  bool SetUpTaskDefinition(ITaskDefinition* task, const std::wstring& user,
                           const std::wstring& task_description,
                           const base::CommandLine& command_line,
                           uint32_t trigger_types, bool hidden);
  bool AddTrigger(ITriggerCollection* triggers, uint32_t trigger_type,
                  const std::wstring& user);
  void GrantUserAccess(ITaskFolder* folder, IRegisteredTask* task);

  const UpdaterScope scope_;
  const int32_t use_task_subfolders_;
  // Owned references; the service is never null.
  ITaskService* const task_service_;
  ITaskFolder* const task_folder_;
  mutable base::AtomicRefCount ref_count_;
};

// The system the scheduler uses: `TaskScheduler::OwnSystem()`, from a file
// of its own (task_scheduler_system.cc) that test programs replace at link
// time.
const TaskScheduler::System& GetTaskSchedulerSystem();

}  // namespace updater

#endif  // UPDATER_WIN_TASK_SCHEDULER_H_
