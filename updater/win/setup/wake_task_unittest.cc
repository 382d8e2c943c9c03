/*
 * Exercises the wake task and the run value against a fake Task Scheduler system, and once against
 * the machine's real scheduler. Each parameterized test installs the fake system and an
 * error-capturing log handler before building any work item, then reads the fake folder of its
 * scope back. The tests check the task's name shape, its definition, per-version ownership on
 * rollback and unregistration, and that failures leave no task behind. A separate test writes,
 * rolls back and deletes the user-scope run value in the registry.
 */
#include "updater/win/setup/wake_task.h"

#include <windows.h>

#include <taskschd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/logging.h"
#include "base/memory/ref_ptr.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "base/win/scoped_com_initializer.h"
#include "gtest/gtest.h"
#include "installer/util/work_item_list.h"
#include "updater/updater_version.h"
#include "updater/util/util.h"
#include "updater/win/fake_task_service.h"
#include "updater/win/task_scheduler.h"
#include "updater/win/test/scoped_task_scheduler_system.h"

namespace updater {
namespace {

// The user Run key that RegisterUserRunAtStartup writes under HKEY_CURRENT_USER; the test reads
// the value back from here.
constexpr wchar_t kRunKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Points at the running test's errors_ only between SetUp and TearDown; while it is null,
// CaptureErrors records nothing.
std::vector<std::string>* g_errors = nullptr;
bool CaptureErrors(logging::LogSeverity severity, const char*, int, size_t,
                   const std::string& line) {
  // Only error-level lines and above are kept, so the tests can assert on the exact count or on
  // the last error.
  if (g_errors && severity >= logging::LOGGING_ERROR) g_errors->push_back(line);
  return false;
}

// The program path holds blanks, so the exec action gets it quoted, and the arguments alone are
// expected to be "--wake --system".
base::CommandLine WakeCommand() {
  return base::CommandLine::FromString(
      L"\"C:\\Program Files\\Norv\\TarveluneUpdater\\1.0\\updater.exe\" "
      L"--wake --system");
}

class WakeTaskTest : public ::testing::TestWithParam<UpdaterScope> {
 protected:
  void SetUp() override {
    // The fake system must be in place before any TaskScheduler is created by the work items;
    // otherwise they would reach the real scheduler.
    SetTaskSchedulerSystemForTesting(&state_.system);
    g_errors = &errors_;
    logging::InstallLogMessageHandler(&CaptureErrors);
  }
  void TearDown() override {
    // The reverse of SetUp: the handler goes first, so no log line can be written through g_errors
    // once it stops pointing at errors_.
    logging::InstallLogMessageHandler(nullptr);
    g_errors = nullptr;
    SetTaskSchedulerSystemForTesting(nullptr);
  }

  UpdaterScope scope() const { return GetParam(); }
  // Has to match the subfolder that TaskScheduler creates for the scope, or Tasks() would look in
  // an empty folder.
  std::wstring Folder() const {
    return scope() == UpdaterScope::kSystem ? L"\\NorvSystem\\TarveluneUpdater"
                                            : L"\\NorvUser\\TarveluneUpdater";
  }
  std::vector<std::wstring> Tasks() {
    return test::FakeTaskNames(state_, Folder());
  }

  // Declared first, so COM stays initialized in the MTA until state_ and errors_ have been
  // destroyed.
  base::win::ComInitializer com_{base::win::ComInitializer::kMTA};
  test::FakeTaskServiceState state_;
  std::vector<std::string> errors_;
};

// Each TEST_P runs once per scope, once with the user folder and once with the system folder.
INSTANTIATE_TEST_SUITE_P(BothScopes, WakeTaskTest,
                         ::testing::Values(UpdaterScope::kUser,
                                           UpdaterScope::kSystem));

// The first item registers; a second one for the same version finds that
// task, registers nothing and leaves it on rollback.
TEST_P(WakeTaskTest, RegistersOncePerVersionAndRollsBackItsOwn) {
  RegisterWakeTaskWorkItem first(WakeCommand(), scope());
  ASSERT_TRUE(first.Do());
  std::vector<std::wstring> tasks = Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  const std::wstring prefix = GetTaskName(scope(), GetUpdaterVersion());
  // The name starts with the version prefix and then a brace.
  EXPECT_EQ(tasks[0].rfind(prefix + L"{", 0), 0u) << tasks[0];
  // A braced GUID is 38 characters, 36 for the digits and hyphens plus 2 braces, so a prefix of
  // length P gives a name of length P + 38.
  EXPECT_EQ(tasks[0].size(), prefix.size() + 38);
  EXPECT_EQ(tasks[0].find(L' '), std::wstring::npos);
  EXPECT_EQ(FindRegisteredWakeTaskName(scope()), tasks[0]);

  // A scheduler built over the same fake state reads the registered definition back.
  base::RefPtr<TaskScheduler> scheduler = TaskScheduler::Create(scope(), true);
  ASSERT_TRUE(scheduler);
  TaskScheduler::TaskInfo info;
  ASSERT_TRUE(scheduler->GetTaskInfo(tasks[0], info));
  EXPECT_EQ(info.description, GetTaskDisplayName(scope(), GetUpdaterVersion()));
  EXPECT_EQ(info.trigger_types,
            TaskScheduler::kTriggerLogon | TaskScheduler::kTriggerHourly);
  ASSERT_EQ(info.exec_actions.size(), 1u);
  EXPECT_EQ(info.exec_actions[0].arguments, L"--wake --system");

  RegisterWakeTaskWorkItem second(WakeCommand(), scope());
  ASSERT_TRUE(second.Do());
  // The second item found this version's task, so nothing new was added.
  EXPECT_EQ(Tasks(), tasks);
  // Rollback of an item that registered nothing keeps the first item's task.
  second.Rollback();
  EXPECT_EQ(Tasks(), tasks);

  first.Rollback();
  EXPECT_TRUE(Tasks().empty());
}

// A scheduler that cannot be reached fails the item; marked best effort in
// a list, as setup adds it, the list still succeeds.
TEST_P(WakeTaskTest, UnreachableSchedulerFailsTheItemOnly) {
  // Every attempt to create the service fails, so TaskScheduler::Create returns null.
  state_.system.create_service = [](ITaskService**) { return E_ACCESSDENIED; };
  RegisterWakeTaskWorkItem item(WakeCommand(), scope());
  EXPECT_FALSE(item.Do());
  ASSERT_FALSE(errors_.empty());
  EXPECT_NE(errors_.back().find("Can't create a TaskScheduler instance."),
            std::string::npos);
  EXPECT_EQ(FindRegisteredWakeTaskName(scope()), L"");

  installer::WorkItemList list;
  list.AddWorkItem(
      std::make_unique<RegisterWakeTaskWorkItem>(WakeCommand(), scope()));
  // Best effort lets the list report success even though its only item fails.
  list.SetBestEffort(true);
  EXPECT_TRUE(list.Do());
}

TEST_P(WakeTaskTest, RegistrationFailureLeavesNoTask) {
  // The fake fails the run-level call, so the definition is abandoned before anything is
  // registered.
  state_.failures["Principal.put_RunLevel"] = E_NOTIMPL;
  RegisterWakeTaskWorkItem item(WakeCommand(), scope());
  EXPECT_FALSE(item.Do());
  EXPECT_TRUE(Tasks().empty());
}

// Only this version's task goes; another version's stays.
TEST_P(WakeTaskTest, UnregisterDeletesThisVersionsTaskOnly) {
  // A task of another version, with a fixed GUID, in the same folder.
  const std::wstring other =
      GetTaskName(scope(), base::Version::ConstructFromString("0.0.1")) +
      L"{00000000-0000-0000-0000-000000000001}";
  test::AddFakeTask(state_, Folder(), other);

  // No task of this version exists yet, so exactly one error is expected.
  UnregisterWakeTask(scope());
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_NE(errors_[0].find("Empty task name during uninstall."),
            std::string::npos);

  RegisterWakeTaskWorkItem item(WakeCommand(), scope());
  ASSERT_TRUE(item.Do());
  ASSERT_EQ(Tasks().size(), 2u);
  UnregisterWakeTask(scope());
  // Only the other version's task survives the second unregistration.
  EXPECT_EQ(Tasks(), std::vector<std::wstring>{other});
}

// The prefix's own Task Scheduler cannot set a run level (E_NOTIMPL): the
// item fails and leaves no task behind.
TEST(RealWakeTaskTest, FailsWithoutLeavingATask) {
  base::win::ComInitializer com(base::win::ComInitializer::kMTA);
  base::RefPtr<TaskScheduler> scheduler =
      TaskScheduler::Create(UpdaterScope::kUser, true);
  // Skipped on machines where no scheduler can be created.
  if (!scheduler) GTEST_SKIP() << "the Task Scheduler cannot be reached";
  RegisterWakeTaskWorkItem item(WakeCommand(), UpdaterScope::kUser);
  const bool registered = item.Do();
  EXPECT_FALSE(registered);
  // Rolls back only on an unexpected success, so the machine is not left with a task.
  if (registered) item.Rollback();
  EXPECT_EQ(FindRegisteredWakeTaskName(UpdaterScope::kUser), L"");
}

TEST(RunAtStartupTest, WritesRollsBackAndDeletesTheRunValue) {
  // A run value name built for version 0.0.2.
  const std::wstring name = GetTaskName(
      UpdaterScope::kUser, base::Version::ConstructFromString("0.0.2"));
  const base::CommandLine command_line = WakeCommand();
  {
    installer::WorkItemList list;
    RegisterUserRunAtStartup(name, command_line, list);
    ASSERT_TRUE(list.Do());
    std::wstring value;
    base::win::RegistryKey key(HKEY_CURRENT_USER, kRunKey, KEY_QUERY_VALUE);
    ASSERT_EQ(key.ReadValue(name.c_str(), &value), ERROR_SUCCESS);
    EXPECT_EQ(value, command_line.ToCommandLineText());
    // Rolling the list back removes the value it wrote.
    list.Rollback();
    EXPECT_FALSE(key.HasValue(name.c_str()));
  }

  installer::WorkItemList list;
  RegisterUserRunAtStartup(name, command_line, list);
  ASSERT_TRUE(list.Do());
  EXPECT_TRUE(UnregisterUserRunAtStartup(name));
  base::win::RegistryKey key(HKEY_CURRENT_USER, kRunKey, KEY_QUERY_VALUE);
  EXPECT_FALSE(key.HasValue(name.c_str()));
  // Deleting an absent value still returns true.
  EXPECT_TRUE(UnregisterUserRunAtStartup(name));
}

}  // namespace
}  // namespace updater
