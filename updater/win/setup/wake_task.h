#ifndef UPDATER_WIN_SETUP_WAKE_TASK_H_
#define UPDATER_WIN_SETUP_WAKE_TASK_H_

// The scheduled task that wakes each installed version hourly and at
// log-on, and the user-scope run value that wakes it at log-on too. The
// task of a version is named by `GetTaskName` of the scope and the running
// version followed by a braced GUID. Every operation blocks on COM or the
// registry; the calling thread is in the multi-threaded apartment.

#include <string>

#include "base/command_line.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"
#include "updater/util/updater_scope.h"

namespace updater {

// Registers the wake task running `run_command`, unless a task of this
// version exists already; rollback deletes only a task this item made.
class RegisterWakeTaskWorkItem : public installer::WorkItem {
 public:
  RegisterWakeTaskWorkItem(const base::CommandLine& run_command,
                           UpdaterScope scope);
  ~RegisterWakeTaskWorkItem() override;

 private:
  bool DoImpl() override;
  void RollbackImpl() override;

  const base::CommandLine run_command_;
  const UpdaterScope scope_;
  // Set only by a successful registration.
  std::wstring task_name_;
};

// The first task of the updater's folder named for the scope and this
// version; empty when none, or when the Task Scheduler cannot be reached.
std::wstring FindRegisteredWakeTaskName(UpdaterScope scope);

// Deletes that task (logged when there is none).
void UnregisterWakeTask(UpdaterScope scope);

// Adds the item that writes the run value `run_value_name` with
// `command_line` under HKEY_CURRENT_USER's Run key.
void RegisterUserRunAtStartup(const std::wstring& run_value_name,
                              const base::CommandLine& command_line,
                              installer::WorkItemList& list);

// Deletes the run value at once; true also when it did not exist.
bool UnregisterUserRunAtStartup(const std::wstring& run_value_name);

}  // namespace updater

#endif  // UPDATER_WIN_SETUP_WAKE_TASK_H_
