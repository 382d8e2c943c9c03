/*
 * Registers this version's wake task with the scheduler as a work item that can be rolled back,
 * finds and deletes it on removal, and adds or removes the user's run-at-startup value. The task's
 * name is the version's task name followed by a fresh GUID. Every lookup finds the task by that
 * name plus an opening brace.
 */
#include "updater/win/setup/wake_task.h"

#include <windows.h>

#include <objbase.h>

#include "base/logging.h"
#include "base/memory/ref_ptr.h"
#include "base/utf_string_conversions.h"
#include "installer/util/registry_work_items.h"
#include "updater/updater_version.h"
#include "updater/util/registry_util.h"
#include "updater/util/util.h"
#include "updater/win/task_scheduler.h"

namespace updater {
namespace {

constexpr wchar_t kRunKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

base::RefPtr<TaskScheduler> MakeScheduler(UpdaterScope scope) {
  base::RefPtr<TaskScheduler> scheduler = TaskScheduler::Create(scope, true);
  if (!scheduler) LOG(ERROR) << "Can't create a TaskScheduler instance.";
  return scheduler;
}

std::wstring FindWakeTaskName(TaskScheduler& scheduler, UpdaterScope scope) {
  // Only names that continue with a brace after this version's task name match; the first match is
  // used.
  return scheduler.FindFirstTaskName(GetTaskName(scope, GetUpdaterVersion()) +
                                     L"{");
}

}  // namespace

RegisterWakeTaskWorkItem::RegisterWakeTaskWorkItem(
    const base::CommandLine& run_command, UpdaterScope scope)
    : run_command_(run_command), scope_(scope) {}

RegisterWakeTaskWorkItem::~RegisterWakeTaskWorkItem() = default;

bool RegisterWakeTaskWorkItem::DoImpl() {
  base::RefPtr<TaskScheduler> scheduler = MakeScheduler(scope_);
  if (!scheduler) return false;
  // An existing task counts as success and is not recorded, so rollback leaves it alone.
  if (!FindWakeTaskName(*scheduler, scope_).empty()) return true;

  GUID guid = {};
  if (FAILED(::CoCreateGuid(&guid))) {
    LOG(ERROR) << "Unexpected empty task name.";
    return false;
  }
  const std::wstring task_name =
      GetTaskName(scope_, GetUpdaterVersion()) + StringFromGuid(guid);
  if (task_name.empty()) {
    LOG(ERROR) << "Unexpected empty task name.";
    return false;
  }
  // A name that already exists fails the item rather than replacing that task.
  if (scheduler->IsTaskRegistered(task_name)) {
    LOG(ERROR) << "Unexpected task name found. " << base::WideToUtf8(task_name);
    return false;
  }
  // Runs the wake command at logon and every hour.
  if (!scheduler->RegisterTask(
          task_name, GetTaskDisplayName(scope_, GetUpdaterVersion()),
          run_command_,
          TaskScheduler::kTriggerLogon | TaskScheduler::kTriggerHourly, true)) {
    return false;
  }
  // Recorded only after registration succeeds, so rollback deletes just the task this item
  // created.
  task_name_ = task_name;
  return true;
}

void RegisterWakeTaskWorkItem::RollbackImpl() {
  if (task_name_.empty()) return;
  base::RefPtr<TaskScheduler> scheduler = MakeScheduler(scope_);
  if (!scheduler) return;
  scheduler->DeleteTask(task_name_);
}

// Like the lookup above, but without logging a scheduler failure; returns empty when no task is
// found.
std::wstring FindRegisteredWakeTaskName(UpdaterScope scope) {
  base::RefPtr<TaskScheduler> scheduler = TaskScheduler::Create(scope, true);
  return scheduler ? FindWakeTaskName(*scheduler, scope) : std::wstring();
}

void UnregisterWakeTask(UpdaterScope scope) {
  base::RefPtr<TaskScheduler> scheduler = MakeScheduler(scope);
  if (!scheduler) return;
  const std::wstring task_name = FindWakeTaskName(*scheduler, scope);
  // When no task is found, nothing is deleted and only an error is logged.
  if (task_name.empty()) {
    LOG(ERROR) << "Empty task name during uninstall.";
    return;
  }
  const bool deleted = scheduler->DeleteTask(task_name);
  VLOG(1) << (deleted ? "UnregisterWakeTask succeeded: "
                      : "UnregisterWakeTask failed: ")
          << base::WideToUtf8(task_name);
}

void RegisterUserRunAtStartup(const std::wstring& run_value_name,
                              const base::CommandLine& command_line,
                              installer::WorkItemList& list) {
  VLOG(1) << "RegisterUserRunAtStartup";
  // The value lives in the current user's Run key and holds the command line as text.
  list.AddSetRegValueWorkItem(HKEY_CURRENT_USER, kRunKey, 0, run_value_name,
                              command_line.ToCommandLineText(), true);
}

bool UnregisterUserRunAtStartup(const std::wstring& run_value_name) {
  VLOG(1) << "UnregisterUserRunAtStartup";
  return installer::DeleteRegistryValue(HKEY_CURRENT_USER, kRunKey, 0,
                                        run_value_name);
}

}  // namespace updater
