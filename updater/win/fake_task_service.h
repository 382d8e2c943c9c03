#ifndef UPDATER_WIN_FAKE_TASK_SERVICE_H_
#define UPDATER_WIN_FAKE_TASK_SERVICE_H_

// An in-memory Task Scheduler 2.0 for tests: a service, its folders, task
// definitions with principal, settings, triggers and actions, and
// registered tasks. Every call the updater makes can be made to fail by
// naming it ("Principal.put_RunLevel") in `FakeTaskServiceState::failures`;
// `calls` counts the calls by the same names. Calls the updater never makes
// answer E_NOTIMPL.

#include <windows.h>

#include <taskschd.h>
#include <wrl/client.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "updater/win/task_scheduler.h"

namespace updater::test {

class FakeTaskFolder;
class FakeRegisteredTask;
class FakeTaskDefinition;

struct FakeTaskServiceState {
  FakeTaskServiceState();
  ~FakeTaskServiceState();

  // The HRESULT to answer for a named call; S_OK for none.
  HRESULT Call(const std::string& name);

  std::map<std::string, HRESULT> failures;
  std::map<std::string, int> calls;
  std::optional<std::wstring> user_name = L"TESTDOMAIN\\tester";
  // Answered by every task's GetRunTimes, in local time.
  std::vector<SYSTEMTIME> run_times;
  // Folders by lower-case path ("\\" is the root, always present).
  std::map<std::wstring, Microsoft::WRL::ComPtr<FakeTaskFolder>> folders;

  // The hooks that hand this state's service to `TaskScheduler::Create`.
  TaskScheduler::System system;
};

// What a test reads back or changes of a registered task.
struct FakeTaskView {
  FakeRegisteredTask* task = nullptr;
  bool enabled() const;
  int run_count() const;
  void set_instances(int count);
  std::wstring sddl() const;
  TASK_LOGON_TYPE registered_logon_type() const;
  std::wstring registered_user() const;
  ITaskDefinition* definition() const;
};

// Null when the folder or task does not exist.
FakeTaskFolder* FindFakeFolder(FakeTaskServiceState& state,
                               const std::wstring& path);
std::optional<FakeTaskView> FindFakeTask(FakeTaskServiceState& state,
                                         const std::wstring& folder_path,
                                         const std::wstring& name);
std::vector<std::wstring> FakeTaskNames(FakeTaskServiceState& state,
                                        const std::wstring& folder_path);
std::wstring FakeFolderSddl(FakeTaskServiceState& state,
                            const std::wstring& folder_path);
// Registers a task straight into a folder (made when missing).
FakeTaskView AddFakeTask(FakeTaskServiceState& state,
                         const std::wstring& folder_path,
                         const std::wstring& name);
// A new, empty definition as the service's NewTask makes one.
Microsoft::WRL::ComPtr<ITaskDefinition> NewFakeDefinition(
    FakeTaskServiceState& state);

}  // namespace updater::test

#endif  // UPDATER_WIN_FAKE_TASK_SERVICE_H_
