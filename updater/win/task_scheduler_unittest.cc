/*
 * Tests TaskScheduler two ways: against a fake Task Scheduler installed through
 * SetTaskSchedulerSystemForTesting, and against the machine's own Schedule service. The fake tests
 * do three things. They read back the definitions the fake stores. They make chosen steps fail by
 * name through state_.failures and count calls through state_.calls. They capture ERROR-level log
 * lines, so a test can check how many errors a path logged. Both fixtures enter the multi-threaded
 * apartment before any scheduler exists, as TaskScheduler requires. The real-service fixture
 * starts the service first and skips its test when no connection can be made.
 */
#include "updater/win/task_scheduler.h"

#include <windows.h>

#include <taskschd.h>
#include <wrl/client.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/time/time.h"
#include "base/win/access_token.h"
#include "base/win/scoped_bstr.h"
#include "base/win/scoped_com_initializer.h"
#include "base/win/scoped_variant.h"
#include "gtest/gtest.h"
#include "updater/util/test/scoped_security_queries.h"
#include "updater/util/win_util.h"
#include "updater/win/fake_task_service.h"
#include "updater/win/test/scoped_task_scheduler_system.h"

namespace updater {
namespace {

using Microsoft::WRL::ComPtr;
using test::FakeTaskServiceState;
using test::FakeTaskView;

// The user-scope subfolder path that GetTaskSubfolderName returns when task subfolders are on. The
// tests look up fake tasks and folders by this full path.
constexpr wchar_t kUserFolder[] = L"\\NorvUser\\TarveluneUpdater";

// Reads a BSTR property through any getter of the form HRESULT Getter(BSTR*) and expects S_OK.
// Taking a member pointer lets one helper serve the principal, registration info, logon trigger,
// repetition pattern and trigger alike.
template <typename Interface>
std::wstring Read(Interface* object,
                  HRESULT (STDMETHODCALLTYPE Interface::*getter)(BSTR*)) {
  base::win::OwnedBstr value;
  EXPECT_EQ((object->*getter)(value.Receive()), S_OK);
  // Builds the string from the stored length, and turns a null BSTR into an empty string rather
  // than dereferencing it.
  return value.Get() ? std::wstring(value.Get(), value.Length())
                     : std::wstring();
}

// Where CaptureErrors stores lines. It is null outside a test body, so a message logged after
// TearDown is never pushed into a destroyed vector.
std::vector<std::string>* g_errors = nullptr;
// Records each message of ERROR severity or above while a fixture has g_errors set.
bool CaptureErrors(logging::LogSeverity severity, const char*, int, size_t,
                   const std::string& line) {
  if (g_errors && severity >= logging::LOGGING_ERROR) g_errors->push_back(line);
  return false;
}

// Fixture for the fake-service tests. SetUp routes scheduler creation to the fake and starts
// capturing errors; TearDown undoes both in reverse order.
class TaskSchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed before any test body runs, so every TaskScheduler::Create in the test reaches the
    // fake's service and user name.
    SetTaskSchedulerSystemForTesting(&state_.system);
    g_errors = &errors_;
    // From here on, ERROR lines land in errors_, which tests check for emptiness or for an exact
    // count.
    logging::InstallLogMessageHandler(&CaptureErrors);
  }
  void TearDown() override {
    // Reverse of SetUp: capturing stops before the vector pointer is cleared, and only then is the
    // test system removed.
    logging::InstallLogMessageHandler(nullptr);
    g_errors = nullptr;
    SetTaskSchedulerSystemForTesting(nullptr);
  }

  // A quoted program path containing blanks, followed by two switches. RegisterTask splits this
  // into the action's path and arguments, which GetTaskInfo later reads back.
  base::CommandLine WakeCommand() {
    return base::CommandLine::FromString(
        L"\"C:\\Program Files\\Norv\\updater.exe\" --wake --system");
  }

  // Declared first so that, with members destroyed in reverse order, COM is still initialised
  // while the fake state and its COM objects are torn down.
  base::win::ComInitializer com_{base::win::ComInitializer::kMTA};
  FakeTaskServiceState state_;
  std::vector<std::string> errors_;
};

// User scope with subfolders. Create makes the folder, RegisterTask writes the full definition,
// and GetTaskInfo reads it back. A second registration replaces the first, and deleting the last
// task removes the subfolder and its parent.
TEST_F(TaskSchedulerTest, UserScopeRegistersInItsSubfolderAndCleansUp) {
  base::RefPtr<TaskScheduler> scheduler =
      TaskScheduler::Create(UpdaterScope::kUser, true);
  ASSERT_TRUE(scheduler);
  EXPECT_EQ(scheduler->GetTaskSubfolderName(), kUserFolder);
  EXPECT_TRUE(scheduler->HasTaskFolder(kUserFolder));

  // Taken before registration so the trigger's start boundary can be bounded from both sides.
  const base::Time before = base::TimeNow();
  ASSERT_TRUE(scheduler->RegisterTask(
      L"NorvWake", L"Keeps apps up to date", WakeCommand(),
      TaskScheduler::kTriggerLogon | TaskScheduler::kTriggerHourly, true));
  std::optional<FakeTaskView> task =
      test::FindFakeTask(state_, kUserFolder, L"NorvWake");
  ASSERT_TRUE(task);
  // A user task is registered with the interactive token under the name the fake's user_name
  // supplies.
  EXPECT_EQ(task->registered_logon_type(), TASK_LOGON_INTERACTIVE_TOKEN);
  EXPECT_EQ(task->registered_user(), L"TESTDOMAIN\\tester");

  ITaskDefinition* definition = task->definition();
  ComPtr<IPrincipal> principal;
  ASSERT_EQ(definition->get_Principal(&principal), S_OK);
  EXPECT_EQ(Read(principal.Get(), &IPrincipal::get_UserId),
            L"TESTDOMAIN\\tester");
  TASK_RUNLEVEL_TYPE run_level = TASK_RUNLEVEL_HIGHEST;
  principal->get_RunLevel(&run_level);
  // User tasks run at the limited level; SystemScopeRunsAsSystem checks that system tasks get the
  // highest.
  EXPECT_EQ(run_level, TASK_RUNLEVEL_LUA);

  ComPtr<IRegistrationInfo> registration;
  ASSERT_EQ(definition->get_RegistrationInfo(&registration), S_OK);
  EXPECT_EQ(Read(registration.Get(), &IRegistrationInfo::get_Author),
            L"TESTDOMAIN\\tester");

  ComPtr<ITaskSettings> settings;
  ASSERT_EQ(definition->get_Settings(&settings), S_OK);
  VARIANT_BOOL flag = VARIANT_FALSE;
  settings->get_StartWhenAvailable(&flag);
  EXPECT_EQ(flag, VARIANT_TRUE);
  settings->get_DisallowStartIfOnBatteries(&flag);
  EXPECT_EQ(flag, VARIANT_FALSE);
  settings->get_StopIfGoingOnBatteries(&flag);
  EXPECT_EQ(flag, VARIANT_FALSE);
  settings->get_Hidden(&flag);
  // True because this registration passed hidden = true; the system-scope test shows Hidden is not
  // written at all otherwise.
  EXPECT_EQ(flag, VARIANT_TRUE);
  ComPtr<IIdleSettings> idle;
  ASSERT_EQ(settings->get_IdleSettings(&idle), S_OK);
  idle->get_StopOnIdleEnd(&flag);
  EXPECT_EQ(flag, VARIANT_FALSE);

  ComPtr<ITriggerCollection> triggers;
  ASSERT_EQ(definition->get_Triggers(&triggers), S_OK);
  LONG count = 0;
  triggers->get_Count(&count);
  // One trigger per bit of kTriggerLogon | kTriggerHourly.
  ASSERT_EQ(count, 2);
  ComPtr<ITrigger> trigger;
  // Task Scheduler collections are indexed from 1. The logon trigger comes first, then the daily
  // one.
  ASSERT_EQ(triggers->get_Item(1, &trigger), S_OK);
  ComPtr<ILogonTrigger> logon;
  ASSERT_EQ(trigger.As(&logon), S_OK);
  // The logon trigger is limited to the registering user, so it fires only for that user's logon.
  EXPECT_EQ(Read(logon.Get(), &ILogonTrigger::get_UserId),
            L"TESTDOMAIN\\tester");
  ASSERT_EQ(triggers->get_Item(2, &trigger), S_OK);
  ComPtr<IDailyTrigger> daily;
  ASSERT_EQ(trigger.As(&daily), S_OK);
  short days = 0;
  daily->get_DaysInterval(&days);
  // kTriggerHourly is a daily trigger for every day, repeated at a one-hour interval (PT1H) for
  // one day (P1D). Together these cover the day around the clock.
  EXPECT_EQ(days, 1);
  ComPtr<IRepetitionPattern> repetition;
  ASSERT_EQ(trigger->get_Repetition(&repetition), S_OK);
  EXPECT_EQ(Read(repetition.Get(), &IRepetitionPattern::get_Interval), L"PT1H");
  EXPECT_EQ(Read(repetition.Get(), &IRepetitionPattern::get_Duration), L"P1D");
  // Five minutes after registration, in UTC, to the second.
  const std::wstring start = Read(trigger.Get(), &ITrigger::get_StartBoundary);
  // "YYYY-MM-DDTHH:MM:SSZ" is exactly 20 characters, so this also rules out fractional seconds or
  // a time-zone offset.
  ASSERT_EQ(start.size(), 20u) << start;
  base::ExplodedTime exploded;
  ASSERT_EQ(swscanf(start.c_str(), L"%4d-%2d-%2dT%2d:%2d:%2dZ", &exploded.year,
                    &exploded.month, &exploded.day_of_month, &exploded.hour,
                    &exploded.minute, &exploded.second),
            6);
  base::Time boundary;
  ASSERT_TRUE(base::BuildTimeFromExploded(false, exploded, &boundary));
  // The boundary is held to whole seconds, so each side allows one second of slack around the
  // five-minute offset. For example, registering at 12:00:00.7 gives 12:05:00, which is at least
  // before + 299 s (12:04:59.7) and at most now + 301 s.
  EXPECT_GE(boundary, before + base::TimeDelta::FromSeconds(299));
  EXPECT_LE(boundary, base::TimeNow() + base::TimeDelta::FromSeconds(301));

  TaskScheduler::TaskInfo info;
  // The lookup ignores case, yet info.name keeps the spelling the caller passed, not the
  // registered one.
  ASSERT_TRUE(scheduler->GetTaskInfo(L"norvwake", info));
  EXPECT_EQ(info.name, L"norvwake");
  EXPECT_EQ(info.description, L"Keeps apps up to date");
  EXPECT_EQ(info.user_id, L"TESTDOMAIN\\tester");
  EXPECT_EQ(info.logon_type, TaskScheduler::kLogonInteractive);
  EXPECT_EQ(info.trigger_types,
            TaskScheduler::kTriggerLogon | TaskScheduler::kTriggerHourly);
  ASSERT_EQ(info.exec_actions.size(), 1u);
  // The program path keeps its quotes because it holds blanks. The system-scope test shows a path
  // without blanks stays unquoted.
  EXPECT_EQ(info.exec_actions[0].application_path.value(),
            L"\"C:\\Program Files\\Norv\\updater.exe\"");
  EXPECT_EQ(info.exec_actions[0].arguments, L"--wake --system");
  // No working directory is taken from a command line.
  EXPECT_TRUE(info.exec_actions[0].working_dir.empty());

  // Registering again replaces the task.
  ASSERT_TRUE(scheduler->RegisterTask(L"NorvWake", L"Again", WakeCommand(),
                                      TaskScheduler::kTriggerRegistration,
                                      false));
  // After the second registration, with other triggers and no hidden flag, only one task of that
  // name remains.
  EXPECT_EQ(test::FakeTaskNames(state_, kUserFolder),
            std::vector<std::wstring>{L"NorvWake"});

  // The last task gone, the subfolder and its parent go too.
  EXPECT_TRUE(scheduler->DeleteTask(L"NorvWake"));
  // Deleting the folder's last task removes the subfolder and then its now-empty parent.
  EXPECT_FALSE(test::FindFakeFolder(state_, kUserFolder));
  EXPECT_FALSE(test::FindFakeFolder(state_, L"\\NorvUser"));
  // No step of this test may log an error.
  EXPECT_TRUE(errors_.empty());
}

// System scope without subfolders. Tasks go to the root folder and run as the service account at
// the highest level, and the per-user settings are never written.
TEST_F(TaskSchedulerTest, SystemScopeRunsAsSystem) {
  base::RefPtr<TaskScheduler> scheduler =
      TaskScheduler::Create(UpdaterScope::kSystem, false);
  ASSERT_TRUE(scheduler);
  EXPECT_TRUE(scheduler->GetTaskSubfolderName().empty());
  ASSERT_TRUE(scheduler->RegisterTask(
      L"NorvSystemWake", L"d",
      base::CommandLine::FromString(L"C:\\Norv\\updater.exe --wake"),
      TaskScheduler::kTriggerLogon | TaskScheduler::kTriggerHourly, false));
  std::optional<FakeTaskView> task =
      test::FindFakeTask(state_, L"\\", L"NorvSystemWake");
  ASSERT_TRUE(task);
  // A system task is registered with the service-account logon under the local SYSTEM account
  // name.
  EXPECT_EQ(task->registered_logon_type(), TASK_LOGON_SERVICE_ACCOUNT);
  EXPECT_EQ(task->registered_user(), L"NT AUTHORITY\\SYSTEM");
  ComPtr<IPrincipal> principal;
  ASSERT_EQ(task->definition()->get_Principal(&principal), S_OK);
  TASK_RUNLEVEL_TYPE run_level = TASK_RUNLEVEL_LUA;
  principal->get_RunLevel(&run_level);
  EXPECT_EQ(run_level, TASK_RUNLEVEL_HIGHEST);
  // The call counters prove that the principal's logon type and the trigger's user id are never
  // set for system scope.
  EXPECT_EQ(state_.calls["Principal.put_LogonType"], 0);
  EXPECT_EQ(state_.calls["Trigger.put_UserId"], 0);
  // Hidden is left as it is unless asked for.
  EXPECT_EQ(state_.calls["Settings.put_Hidden"], 0);
  // No quotes for a path without blanks.
  TaskScheduler::TaskInfo info;
  ASSERT_TRUE(scheduler->GetTaskInfo(L"NorvSystemWake", info));
  EXPECT_EQ(info.exec_actions[0].application_path.value(),
            L"C:\\Norv\\updater.exe");

  // kTriggerRegistration | kTriggerEveryFiveHours round-trips through GetTaskInfo as the same two
  // bits.
  ASSERT_TRUE(scheduler->RegisterTask(L"Other", L"d", WakeCommand(),
                                      TaskScheduler::kTriggerRegistration |
                                          TaskScheduler::kTriggerEveryFiveHours,
                                      false));
  ASSERT_TRUE(scheduler->GetTaskInfo(L"Other", info));
  EXPECT_EQ(info.trigger_types, TaskScheduler::kTriggerRegistration |
                                    TaskScheduler::kTriggerEveryFiveHours);
  EXPECT_TRUE(errors_.empty());
}

// Fails each listed RegisterTask step in turn. Each time, registration must return false, leave no
// task behind and log exactly one error. Last, it checks that an unreadable user name fails
// registration.
TEST_F(TaskSchedulerTest, RegisterTaskStopsAtTheFirstFailure) {
  // Step names the fake accepts for failure injection. This registration is user-scope, hidden,
  // logon plus hourly, and each step must be reached on it, since otherwise RegisterTask would
  // succeed.
  const char* const kSteps[] = {
      "Service.NewTask",
      "Definition.get_Principal",
      "Principal.put_UserId",
      "Principal.put_RunLevel",
      "Principal.put_LogonType",
      "Definition.get_RegistrationInfo",
      "RegistrationInfo.put_Author",
      "RegistrationInfo.put_Description",
      "Definition.get_Settings",
      "Settings.put_StartWhenAvailable",
      "Settings.put_DisallowStartIfOnBatteries",
      "Settings.put_StopIfGoingOnBatteries",
      "Settings.put_Hidden",
      "Settings.get_IdleSettings",
      "IdleSettings.put_StopOnIdleEnd",
      "Definition.get_Triggers",
      "Triggers.Create",
      "Trigger.put_UserId",
      "Trigger.put_DaysInterval",
      "Trigger.get_Repetition",
      "Repetition.put_Interval",
      "Repetition.put_Duration",
      "Trigger.put_StartBoundary",
      "Definition.get_Actions",
      "Actions.Create",
      "Action.put_Path",
      "Action.put_Arguments",
      "Folder.RegisterTaskDefinition",
  };
  for (const char* step : kSteps) {
    SCOPED_TRACE(step);
    // Only this one step fails; assigning the map drops the previous round's entry.
    state_.failures = {{step, E_ACCESSDENIED}};
    errors_.clear();
    // Create still succeeds with each of these steps failing, so none of them is reached before
    // registration.
    base::RefPtr<TaskScheduler> scheduler =
        TaskScheduler::Create(UpdaterScope::kUser, false);
    ASSERT_TRUE(scheduler);
    EXPECT_FALSE(scheduler->RegisterTask(
        L"Wake", L"d", WakeCommand(),
        TaskScheduler::kTriggerLogon | TaskScheduler::kTriggerHourly, true));
    EXPECT_FALSE(test::FindFakeTask(state_, L"\\", L"Wake"));
    // One error line per failed registration.
    EXPECT_EQ(errors_.size(), 1u);
  }

  // The user's name unreadable at registration.
  state_.failures.clear();
  base::RefPtr<TaskScheduler> scheduler =
      TaskScheduler::Create(UpdaterScope::kUser, false);
  ASSERT_TRUE(scheduler);
  // The fake's user name is cleared only after Create has succeeded, so the name lookup during
  // RegisterTask is what fails.
  state_.user_name.reset();
  EXPECT_FALSE(scheduler->RegisterTask(L"Wake", L"d", WakeCommand(),
                                       TaskScheduler::kTriggerLogon, true));
}

// Fixed answers for the two queries SecurityQueries holds, used as administrator or
// non-administrator with UAC on.
bool AnswerAdmin() { return true; }
bool AnswerNotAdmin() { return false; }
bool AnswerUacOn() { return true; }

// For a user-scope task, an administrator with UAC on gets the current user's SID written into
// both the task's and the folder's security descriptors. A non-administrator leaves the task's
// descriptor at "D:" and the folder's empty.
TEST_F(TaskSchedulerTest, AdministratorWidensUserTaskAccess) {
  const SecurityQueries admin = {&AnswerAdmin, &AnswerUacOn};
  const SecurityQueries not_admin = {&AnswerNotAdmin, &AnswerUacOn};
  std::optional<base::win::SecurityToken> token =
      base::win::SecurityToken::FromCurrentProcess();
  ASSERT_TRUE(token);
  // The process user's SID string, which is searched for inside the resulting SDDL text.
  const std::wstring user = *token->User().ToStringSid();

  SetSecurityQueriesForTesting(&not_admin);
  base::RefPtr<TaskScheduler> scheduler =
      TaskScheduler::Create(UpdaterScope::kUser, false);
  ASSERT_TRUE(scheduler);
  // A trigger mask of 0 registers a task with no triggers, which is enough to test access.
  ASSERT_TRUE(scheduler->RegisterTask(L"A", L"d", WakeCommand(), 0, false));
  EXPECT_EQ(test::FindFakeTask(state_, L"\\", L"A")->sddl(), L"D:");
  EXPECT_EQ(test::FakeFolderSddl(state_, L"\\"), L"");

  SetSecurityQueriesForTesting(&admin);
  ASSERT_TRUE(scheduler->RegisterTask(L"B", L"d", WakeCommand(), 0, false));
  EXPECT_NE(test::FindFakeTask(state_, L"\\", L"B")->sddl().find(user),
            std::wstring::npos);
  EXPECT_NE(test::FakeFolderSddl(state_, L"\\").find(user), std::wstring::npos);

  // Failing to widen does not fail the registration.
  state_.failures = {{"Folder.GetSecurityDescriptor", E_FAIL},
                     {"Task.SetSecurityDescriptor", E_FAIL}};
  // Reading the folder's descriptor and writing the task's both fail, yet RegisterTask still
  // returns true.
  EXPECT_TRUE(scheduler->RegisterTask(L"C", L"d", WakeCommand(), 0, false));
  // Clears the override before the test ends, so it cannot leak into later tests.
  SetSecurityQueriesForTesting(nullptr);
}

// Name lookups ignore case, prefix matches respect it, and name lists come back in the order the
// tasks were added.
TEST_F(TaskSchedulerTest, FindsTasksByNameAndPrefix) {
  test::AddFakeTask(state_, L"\\", L"NorvUpdateTaskA");
  test::AddFakeTask(state_, L"\\", L"norvupdatetaskB");
  test::AddFakeTask(state_, L"\\", L"Other");
  base::RefPtr<TaskScheduler> scheduler =
      TaskScheduler::Create(UpdaterScope::kSystem, false);
  ASSERT_TRUE(scheduler);

  EXPECT_TRUE(scheduler->IsTaskRegistered(L"NORVUPDATETASKA"));
  // A prefix of a registered name does not count as the name itself.
  EXPECT_FALSE(scheduler->IsTaskRegistered(L"NorvUpdateTask"));
  EXPECT_EQ(scheduler->FindFirstTaskName(L"Norv"), L"NorvUpdateTaskA");
  // The match is case-sensitive, so the lower-case prefix skips the first task and finds the
  // second.
  EXPECT_EQ(scheduler->FindFirstTaskName(L"norv"), L"norvupdatetaskB");
  // No match gives an empty string.
  EXPECT_EQ(scheduler->FindFirstTaskName(L"x"), L"");
  std::vector<std::wstring> seen;
  scheduler->ForEachTaskWithPrefix(
      L"Norv", base::BindRepeating(
                   [](std::vector<std::wstring>* seen,
                      const std::wstring& name) { seen->push_back(name); },
                   &seen));
  // Only the task whose name starts with the prefix in the same case is reported, once.
  EXPECT_EQ(seen, std::vector<std::wstring>{L"NorvUpdateTaskA"});
  std::vector<std::wstring> names = {L"kept"};
  // Appends rather than replaces, so "kept" stays first.
  EXPECT_TRUE(scheduler->GetTaskNameList(names));
  EXPECT_EQ(names, (std::vector<std::wstring>{L"kept", L"NorvUpdateTaskA",
                                              L"norvupdatetaskB", L"Other"}));

  // A folder without tasks answers "not found": no tasks, no error.
  state_.failures = {
      {"Folder.GetTasks", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)}};
  names.clear();
  EXPECT_TRUE(scheduler->GetTaskNameList(names));
  EXPECT_TRUE(names.empty());
  EXPECT_TRUE(errors_.empty());
  // Unreadable names are skipped.
  state_.failures = {{"Task.get_Name", E_FAIL}};
  // A task whose name cannot be read is left out but logged, and the call still succeeds.
  EXPECT_TRUE(scheduler->GetTaskNameList(names));
  EXPECT_TRUE(names.empty());
  EXPECT_FALSE(errors_.empty());

  // An empty prefix breaks FindFirstTaskName's precondition and ends the process.
  EXPECT_DEATH(scheduler->FindFirstTaskName(L""), "");
}

// Covers the enabled state, starting a task and the running check, then each related COM call
// failing in turn.
TEST_F(TaskSchedulerTest, EnablesStartsAndSeesRunningTasks) {
  FakeTaskView task = test::AddFakeTask(state_, L"\\", L"Wake");
  base::RefPtr<TaskScheduler> scheduler =
      TaskScheduler::Create(UpdaterScope::kSystem, false);
  ASSERT_TRUE(scheduler);

  EXPECT_TRUE(scheduler->IsTaskEnabled(L"Wake"));
  // This lookup ignores case too, and the change reaches the fake task itself.
  EXPECT_TRUE(scheduler->SetTaskEnabled(L"wake", false));
  EXPECT_FALSE(task.enabled());
  EXPECT_FALSE(scheduler->IsTaskEnabled(L"Wake"));
  // An unknown task cannot be enabled, so the call returns false.
  EXPECT_FALSE(scheduler->SetTaskEnabled(L"Missing", true));

  EXPECT_FALSE(scheduler->IsTaskRunning(L"Wake"));
  EXPECT_TRUE(scheduler->StartTask(L"Wake"));
  // The first start runs the task once.
  EXPECT_EQ(task.run_count(), 1);
  task.set_instances(1);
  EXPECT_TRUE(scheduler->IsTaskRunning(L"Wake"));
  // With one instance already running, StartTask reports success without starting another run.
  EXPECT_TRUE(scheduler->StartTask(L"Wake"));
  EXPECT_EQ(task.run_count(), 1);
  task.set_instances(0);
  EXPECT_FALSE(scheduler->StartTask(L"Missing"));

  for (const char* failure :
       {"Task.Run", "Task.GetInstances", "Task.put_Enabled", "Task.get_Enabled",
        "RunningTasks.get_Count"}) {
    SCOPED_TRACE(failure);
    state_.failures = {{failure, E_FAIL}};
    // One instance is present for the running check, then cleared so that StartTask has to call
    // Run.
    task.set_instances(1);
    const bool running = scheduler->IsTaskRunning(L"Wake");
    task.set_instances(0);
    const bool started = scheduler->StartTask(L"Wake");
    const bool enabled_set = scheduler->SetTaskEnabled(L"Wake", true);
    const bool enabled = scheduler->IsTaskEnabled(L"Wake");
    const std::string name = failure;
    // IsTaskRunning answers "not running" when either the instance list or its count cannot be
    // read.
    EXPECT_EQ(running, name == "Task.Run" || name == "Task.put_Enabled" ||
                           name == "Task.get_Enabled");
    // StartTask fails only when Run itself fails; an unreadable instance list does not stop it
    // from running the task.
    EXPECT_EQ(started, name != "Task.Run");
    EXPECT_EQ(enabled_set, name != "Task.put_Enabled");
    // A failed read of the enabled flag reports the task as disabled.
    EXPECT_EQ(enabled, name != "Task.get_Enabled");
  }
}

// DeleteTask with subfolders: absent tasks, folders still in use, retried failures and the final
// cleanup.
TEST_F(TaskSchedulerTest, DeleteTask) {
  base::RefPtr<TaskScheduler> scheduler =
      TaskScheduler::Create(UpdaterScope::kUser, true);
  ASSERT_TRUE(scheduler);
  test::AddFakeTask(state_, kUserFolder, L"A");
  test::AddFakeTask(state_, kUserFolder, L"B");
  // Deleting a task that does not exist counts as success and logs nothing.
  EXPECT_TRUE(scheduler->DeleteTask(L"Missing"));
  EXPECT_TRUE(errors_.empty());

  // A folder that still holds a task is kept.
  EXPECT_TRUE(scheduler->DeleteTask(L"a"));
  EXPECT_TRUE(test::FindFakeFolder(state_, kUserFolder));

  // A transaction error is tried three times in all.
  state_.failures = {{"Folder.DeleteTask", HRESULT_FROM_WIN32(6701)}};
  // The transaction error keeps failing through every attempt, so DeleteTask gives up and the task
  // remains.
  EXPECT_FALSE(scheduler->DeleteTask(L"B"));
  // The counter runs across the whole test: one call each for "Missing" and "a", then three
  // attempts for "B".
  EXPECT_EQ(state_.calls["Folder.DeleteTask"], 2 + 3);  // after two earlier
  EXPECT_TRUE(test::FindFakeTask(state_, kUserFolder, L"B"));

  state_.failures = {{"Folder.DeleteTask", E_ACCESSDENIED}};
  // Other errors also fail the delete, and the task stays.
  EXPECT_FALSE(scheduler->DeleteTask(L"B"));
  state_.failures.clear();
  // With B gone the subfolder is empty, so it and its parent are removed.
  EXPECT_TRUE(scheduler->DeleteTask(L"B"));
  EXPECT_FALSE(test::FindFakeFolder(state_, L"\\NorvUser"));
}

// Shows how GetTaskInfo maps logon types to bits and trigger shapes to trigger types, and that
// info is left as it was on every failure.
TEST_F(TaskSchedulerTest, TaskInfoFailuresAndLogonTypes) {
  FakeTaskView task = test::AddFakeTask(state_, L"\\", L"T");
  base::RefPtr<TaskScheduler> scheduler =
      TaskScheduler::Create(UpdaterScope::kSystem, false);
  ASSERT_TRUE(scheduler);
  ComPtr<IPrincipal> principal;
  ASSERT_EQ(task.definition()->get_Principal(&principal), S_OK);

  // Each TASK_LOGON_TYPE maps to a set of TaskInfo logon bits. For example, S4U sets both
  // kLogonService and kLogonS4U (2 | 4 = 6), while TASK_LOGON_NONE sets none.
  const struct {
    TASK_LOGON_TYPE type;
    uint32_t bits;
  } kLogonTypes[] = {
      {TASK_LOGON_INTERACTIVE_TOKEN, TaskScheduler::kLogonInteractive},
      {TASK_LOGON_S4U, TaskScheduler::kLogonService | TaskScheduler::kLogonS4U},
      {TASK_LOGON_INTERACTIVE_TOKEN_OR_PASSWORD,
       TaskScheduler::kLogonInteractive | TaskScheduler::kLogonService},
      {TASK_LOGON_PASSWORD, TaskScheduler::kLogonService},
      {TASK_LOGON_GROUP, TaskScheduler::kLogonService},
      {TASK_LOGON_SERVICE_ACCOUNT, TaskScheduler::kLogonService},
      {TASK_LOGON_NONE, 0},
  };
  for (const auto& c : kLogonTypes) {
    // Written straight into the fake's stored definition, which GetTaskInfo reads anew on each
    // call.
    principal->put_LogonType(c.type);
    TaskScheduler::TaskInfo info;
    ASSERT_TRUE(scheduler->GetTaskInfo(L"T", info));
    EXPECT_EQ(info.logon_type, c.bits) << c.type;
  }

  // Actions of other kinds are skipped; an interval in lower case counts.
  ComPtr<IActionCollection> actions;
  ASSERT_EQ(task.definition()->get_Actions(&actions), S_OK);
  ComPtr<IAction> action;
  // A message action is not an exec action, so GetTaskInfo skips it and exec_actions stays empty.
  ASSERT_EQ(actions->Create(TASK_ACTION_SHOW_MESSAGE, &action), S_OK);
  ComPtr<ITriggerCollection> triggers;
  ASSERT_EQ(task.definition()->get_Triggers(&triggers), S_OK);
  ComPtr<ITrigger> daily;
  ASSERT_EQ(triggers->Create(TASK_TRIGGER_DAILY, &daily), S_OK);
  ComPtr<IRepetitionPattern> repetition;
  ASSERT_EQ(daily->get_Repetition(&repetition), S_OK);
  // The interval is compared without regard to case, so "pt5h" counts as every five hours.
  repetition->put_Interval(base::win::OwnedBstr(L"pt5h").Get());
  TaskScheduler::TaskInfo info;
  ASSERT_TRUE(scheduler->GetTaskInfo(L"T", info));
  EXPECT_TRUE(info.exec_actions.empty());
  EXPECT_EQ(info.trigger_types, TaskScheduler::kTriggerEveryFiveHours);

  // Every two hours is not a trigger of this system; nor is a boot trigger.
  info.description = L"untouched";
  repetition->put_Interval(base::win::OwnedBstr(L"PT2H").Get());
  // An interval of no known trigger type makes the whole read fail, and info keeps its old
  // contents.
  EXPECT_FALSE(scheduler->GetTaskInfo(L"T", info));
  EXPECT_EQ(info.description, L"untouched");
  repetition->put_Interval(base::win::OwnedBstr(L"PT1H").Get());
  ComPtr<ITrigger> boot;
  ASSERT_EQ(triggers->Create(TASK_TRIGGER_BOOT, &boot), S_OK);
  // Back at one hour the daily trigger is known again, but the boot trigger has no TriggerType and
  // fails the read.
  EXPECT_FALSE(scheduler->GetTaskInfo(L"T", info));

  EXPECT_FALSE(scheduler->GetTaskInfo(L"Missing", info));
  // A failure of any one of these reads fails GetTaskInfo.
  for (const char* failure :
       {"Task.get_Definition", "RegistrationInfo.get_Description",
        "Actions.get_Item", "Principal.get_LogonType", "Principal.get_UserId",
        "Triggers.get_Count"}) {
    state_.failures = {{failure, E_FAIL}};
    EXPECT_FALSE(scheduler->GetTaskInfo(L"T", info)) << failure;
  }
  // None of the failed calls wrote to info.
  EXPECT_EQ(info.description, L"untouched");
}

// GetNextTaskRunTime reads the run times the fake returns; with none queued it returns false.
TEST_F(TaskSchedulerTest, NextRunTime) {
  test::AddFakeTask(state_, L"\\", L"T");
  base::RefPtr<TaskScheduler> scheduler =
      TaskScheduler::Create(UpdaterScope::kSystem, false);
  ASSERT_TRUE(scheduler);
  base::Time next;
  EXPECT_FALSE(scheduler->GetNextTaskRunTime(L"T", next));

  // Two hours ahead falls inside the 24-hour window.
  const base::Time expected = base::TimeNow() + base::TimeDelta::FromHours(2);
  // The run time is handed over as local clock fields, so matching expected checks the scheduler's
  // conversion back to UTC.
  const base::ExplodedTime local = base::ExplodeTime(expected, true);
  SYSTEMTIME run = {};
  run.wYear = static_cast<WORD>(local.year);
  run.wMonth = static_cast<WORD>(local.month);
  run.wDay = static_cast<WORD>(local.day_of_month);
  run.wHour = static_cast<WORD>(local.hour);
  run.wMinute = static_cast<WORD>(local.minute);
  run.wSecond = static_cast<WORD>(local.second);
  state_.run_times = {run, run};
  ASSERT_TRUE(scheduler->GetNextTaskRunTime(L"T", next));
  // Allows one second, because the SYSTEMTIME built here carries no milliseconds.
  EXPECT_LE(std::abs((next - expected).InMicroseconds()), 1000000);

  state_.failures = {{"Task.GetRunTimes", E_FAIL}};
  EXPECT_FALSE(scheduler->GetNextTaskRunTime(L"T", next));
  EXPECT_FALSE(scheduler->GetNextTaskRunTime(L"Missing", next));
}

TEST_F(TaskSchedulerTest, CreateFailures) {
  // Columns: the step made to fail, whether the user name is known, whether Create returns an
  // object, and whether that object has a folder. Failures up to Connect, or an unknown user name,
  // give no object. From GetFolder on, the object exists but has no folder.
  const struct {
    const char* failure;
    bool user_known;
    bool made;
    bool has_folder;
  } kCases[] = {
      {"CoCreateInstance", true, false, false},
      {nullptr, false, false, false},
      {"Service.Connect", true, false, false},
      {"Service.GetFolder", true, true, false},
      {"Folder.GetFolder", true, true, false},
      {"Folder.CreateFolder", true, true, false},
  };
  for (const auto& c : kCases) {
    for (UpdaterScope scope : {UpdaterScope::kUser, UpdaterScope::kSystem}) {
      SCOPED_TRACE(c.failure ? c.failure : "no user name");
      state_.failures.clear();
      // Only that one step fails, with E_ACCESSDENIED.
      if (c.failure) state_.failures[c.failure] = E_ACCESSDENIED;
      state_.user_name =
          c.user_known ? std::optional<std::wstring>(L"D\\u") : std::nullopt;
      base::RefPtr<TaskScheduler> scheduler =
          TaskScheduler::Create(scope, true);
      ASSERT_EQ(static_cast<bool>(scheduler), c.made);
      if (!scheduler) continue;
      std::vector<std::wstring> names;
      // GetTaskNameList returns false only without a folder, so it shows whether Create got one.
      EXPECT_EQ(scheduler->GetTaskNameList(names), c.has_folder);
      EXPECT_FALSE(
          scheduler->RegisterTask(L"T", L"d", WakeCommand(), 0, false));
      EXPECT_FALSE(scheduler->IsTaskRegistered(L"T"));
      // DeleteTask fails here even though a missing task otherwise counts as success, because
      // there is no folder to look in.
      EXPECT_FALSE(scheduler->DeleteTask(L"T"));
      // The subfolder name is still reported even though the folder was never reached.
      EXPECT_FALSE(scheduler->GetTaskSubfolderName().empty());
    }
  }
}

// Against the prefix's own Task Scheduler: the calls it serves.
class RealTaskSchedulerTest : public ::testing::Test {
 protected:
  // Starts the Schedule service and checks for a connection, up to three tries one second apart.
  // If neither works, the test is skipped rather than failed.
  void SetUp() override {
    // A fresh prefix's first start of the service may not come up: try a
    // few times before giving up on the machine.
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (StartScheduleService() && CanConnect()) return;
      ::Sleep(1000);
    }
    GTEST_SKIP() << "the Task Scheduler service cannot be reached";
  }

  // Connects with empty VARIANTs, which the Task Scheduler takes as the local machine and the
  // current user.
  static bool CanConnect() {
    ComPtr<ITaskService> service;
    const base::win::OwnedVariant empty;
    return SUCCEEDED(::CoCreateInstance(CLSID_TaskScheduler, nullptr,
                                        CLSCTX_INPROC_SERVER,
                                        IID_PPV_ARGS(&service))) &&
           SUCCEEDED(service->Connect(empty.get(), empty.get(), empty.get(),
                                      empty.get()));
  }

  // Polls the service state up to 50 times, 100 ms apart (about five seconds), and starts the
  // service whenever it is reported stopped. Returns true once it is running.
  static bool StartScheduleService() {
    SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return false;
    SC_HANDLE service = ::OpenServiceW(manager, L"Schedule",
                                       SERVICE_START | SERVICE_QUERY_STATUS);
    bool running = false;
    // The loop is skipped when the service cannot be opened, so running stays false.
    for (int attempt = 0; service && attempt < 50 && !running; ++attempt) {
      SERVICE_STATUS status = {};
      if (::QueryServiceStatus(service, &status) &&
          status.dwCurrentState == SERVICE_RUNNING) {
        running = true;
        break;
      }
      // status stays zeroed when the query fails, which is not SERVICE_STOPPED, so no start is
      // tried in that case.
      if (status.dwCurrentState == SERVICE_STOPPED)
        ::StartServiceW(service, 0, nullptr);
      ::Sleep(100);
    }
    if (service) ::CloseServiceHandle(service);
    ::CloseServiceHandle(manager);
    return running;
  }

  // Like the fake-service fixture, this enters the multi-threaded apartment the scheduler
  // requires.
  base::win::ComInitializer com_{base::win::ComInitializer::kMTA};
};

// Against the real service: Create makes the user subfolder, HasTaskFolder sees it, and DeleteTask
// removes a task registered directly through COM.
TEST_F(RealTaskSchedulerTest, ConnectsMakesFoldersAndDeletesTasks) {
  base::RefPtr<TaskScheduler> scheduler =
      TaskScheduler::Create(UpdaterScope::kUser, true);
  ASSERT_TRUE(scheduler);
  EXPECT_TRUE(scheduler->HasTaskFolder(L"\\"));
  EXPECT_TRUE(scheduler->HasTaskFolder(kUserFolder));
  EXPECT_FALSE(scheduler->HasTaskFolder(L"\\NorvNoSuchFolder"));

  // A task registered beside the scheduler, then deleted through it.
  ComPtr<ITaskService> service;
  // A separate connection, so the task is made without going through TaskScheduler.
  ASSERT_EQ(::CoCreateInstance(CLSID_TaskScheduler, nullptr,
                               CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&service)),
            S_OK);
  const base::win::OwnedVariant empty;
  ASSERT_EQ(
      service->Connect(empty.get(), empty.get(), empty.get(), empty.get()),
      S_OK);
  ComPtr<ITaskFolder> folder;
  ASSERT_EQ(
      service->GetFolder(base::win::OwnedBstr(kUserFolder).Get(), &folder),
      S_OK);
  ComPtr<ITaskDefinition> definition;
  ASSERT_EQ(service->NewTask(0, &definition), S_OK);
  ComPtr<IActionCollection> actions;
  ASSERT_EQ(definition->get_Actions(&actions), S_OK);
  ComPtr<IAction> action;
  ASSERT_EQ(actions->Create(TASK_ACTION_EXEC, &action), S_OK);
  ComPtr<IExecAction> exec;
  ASSERT_EQ(action.As(&exec), S_OK);
  // A task needs at least one action to register, and any executable path will do.
  exec->put_Path(base::win::OwnedBstr(L"C:\\windows\\system32\\cmd.exe").Get());
  const base::win::OwnedBstr name(L"NorvRealTaskSchedulerTest");
  ComPtr<IRegisteredTask> registered;
  ASSERT_EQ(
      folder->RegisterTaskDefinition(
          name.Get(), definition.Get(), TASK_CREATE_OR_UPDATE, empty.get(),
          empty.get(), TASK_LOGON_INTERACTIVE_TOKEN, empty.get(), &registered),
      S_OK);
  // Confirms the task exists before the scheduler deletes it; the reference is dropped at once.
  ComPtr<IRegisteredTask> found;
  ASSERT_EQ(folder->GetTask(name.Get(), &found), S_OK);
  found.Reset();

  EXPECT_TRUE(scheduler->DeleteTask(L"NorvRealTaskSchedulerTest"));
  // Once deleted, the task is reported as not found through the other connection.
  EXPECT_EQ(folder->GetTask(name.Get(), &found),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));

  // Leave the prefix as it was.
  ComPtr<ITaskFolder> root;
  ASSERT_EQ(service->GetFolder(base::win::OwnedBstr(L"\\").Get(), &root), S_OK);
  // The subfolder goes first, since its parent must be empty before it can be deleted; results are
  // not checked.
  root->DeleteFolder(base::win::OwnedBstr(kUserFolder).Get(), 0);
  root->DeleteFolder(base::win::OwnedBstr(L"\\NorvUser").Get(), 0);
  // Through its own connection, the scheduler sees that the parent folder is gone.
  EXPECT_FALSE(scheduler->HasTaskFolder(L"\\NorvUser"));
}

}  // namespace
}  // namespace updater
