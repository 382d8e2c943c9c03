/*
 * Tests the update-apps mode in two layers. The first calls the line builders directly and
 * compares their output with expected strings. The second runs the whole mode through the testing
 * factory, using a fake UpdateService and a print callback that collects the lines. The expected
 * line lists show that app->Run() returns only after the mode has shut down. The last test runs
 * only where the current user does not fit the user scope.
 */
#include "updater/app/app_update_apps.h"

#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/single_thread_executor.h"
#include "gtest/gtest.h"
#include "updater/util/win_util.h"

namespace updater {
namespace {

using State = UpdateService::UpdateState::State;
using Result = UpdateService::Result;

// All other fields keep their defaults, and the expected lines rely on total_bytes and
// install_progress defaulting to -1.
UpdateService::UpdateState MakeState(const std::string& app_id, State state) {
  UpdateService::UpdateState update_state;
  update_state.app_id = app_id;
  update_state.state = state;
  return update_state;
}

TEST(UpdateAppsLinesTest, StatesAndCompletions) {
  UpdateService::UpdateState downloading = MakeState("a", State::kDownloading);
  downloading.downloaded_bytes = 10;
  UpdateService::UpdateState installing = MakeState("a", State::kInstalling);
  // With error code 5 and extra code -2, the line reads "update failed, error code: 5, extra code:
  // -2".
  UpdateService::UpdateState failed = MakeState("a", State::kUpdateError);
  failed.error_code = 5;
  failed.extra_code1 = -2;
  UpdateService::UpdateState updated = MakeState("a", State::kUpdated);
  updated.next_version = "1.2.3";
  const struct {
    UpdateService::UpdateState state;
    const char* line;
  } cases[] = {
      {MakeState("a", State::kCheckingForUpdates),
       "\"a\": checking for updates..."},
      {downloading,
       "\"a\": downloading update, downloaded bytes: 10, "
       "total bytes: -1"},
      {installing, "\"a\": installing update: -1"},
      {MakeState("a", State::kPatching), "\"a\": applying patches..."},
      {updated, "\"a\": updated version: 1.2.3"},
      {MakeState("a", State::kNoUpdate), "\"a\": up-to-date."},
      {failed, "\"a\": update failed, error code: 5, extra code: -2"},
      {MakeState("a", State::kNotStarted), "\"a\": update state: kNotStarted"},
      // Quotes and backslashes in an id are escaped.
      {MakeState("x\"y\\z", State::kNoUpdate), "\"x\\\"y\\\\z\": up-to-date."},
  };
  // The table covers the fixed wordings and the default branch, where kNotStarted has no case of
  // its own and prints its name. It also covers the escaping of an id.
  for (const auto& c : cases) EXPECT_EQ(UpdateAppsStateLine(c.state), c.line);

  EXPECT_EQ(UpdateAppsCompletionLine("a", Result::kSuccess),
            "\"a\": update completed successfully");
  EXPECT_EQ(UpdateAppsCompletionLine("a", Result::kIPCConnectionFailed),
            "\"a\": update failed, result = kIPCConnectionFailed");
  // 99 is no named Result, so ResultName yields nothing and the number is printed.
  EXPECT_EQ(UpdateAppsCompletionLine("a", static_cast<Result>(99)),
            "\"a\": update failed, result = Unknown UpdateService_Result "
            "value: 99");
}

// Answers from a list of apps; each update reports a check, then fails for
// "bad" and succeeds for the others, on a later task.
class FakeUpdateService : public UpdateService {
 public:
  explicit FakeUpdateService(std::vector<std::string> ids)
      : ids_(std::move(ids)) {}

  void GetAppStates(base::OnceCallback<void(const std::vector<AppState>&)>
                        callback) override {
    std::vector<AppState> states;
    // Only the ids are filled in, and the answer is given synchronously.
    for (const std::string& id : ids_) {
      AppState state;
      state.app_id = id;
      states.push_back(state);
    }
    std::move(callback).Run(states);
  }
  void Update(const std::string& app_id, const std::string&, Priority priority,
              PolicySameVersionUpdate, const std::string&,
              StateChangeCallback state_update, Callback callback) override {
    // Checks that the mode asks for foreground updates.
    EXPECT_EQ(priority, Priority::kForeground);
    // The state change is reported at once, and the completion is posted to run on a later task.
    // This ordering makes each app's check line come before its completion line.
    state_update.Run(MakeState(app_id, State::kCheckingForUpdates));
    // Posting the completion keeps UpdateNext from being re-entered inside Update, in the same way
    // as with an asynchronous service.
    base::GetCurrentSequencedTaskRunner()->PostTask(
        FROM_HERE, base::BindOnce(std::move(callback),
                                  app_id == "bad" ? Result::kUpdateCheckFailed
                                                  : Result::kSuccess));
  }

  // Not used by the mode.
  void GetVersion(base::OnceCallback<void(const base::Version&)>) override {}
  void FetchPolicies(int32_t, base::OnceCallback<void(int32_t)>) override {}
  void RegisterApp(const RegistrationRequest&,
                   base::OnceCallback<void(int32_t)>) override {}
  void RunPeriodicTasks(base::OnceClosure) override {}
  void CheckForUpdate(const std::string&, Priority, PolicySameVersionUpdate,
                      const std::string&, StateChangeCallback,
                      Callback) override {}
  void UpdateAll(StateChangeCallback, Callback) override {}
  void Install(const RegistrationRequest&, const std::string&,
               const std::string&, Priority, const std::string&,
               StateChangeCallback, Callback) override {}
  void CancelInstalls(const std::string&) override {}
  void RunInstaller(const std::string&, const base::FilePath&,
                    const std::string&, const std::string&, const std::string&,
                    const std::string&, StateChangeCallback,
                    Callback) override {}
  void GetUpdaterState(
      base::OnceCallback<void(const UpdaterStateSummary&)>) override {}
  void GetPoliciesJson(base::OnceCallback<void(const std::string&)>) override {}

 private:
  ~FakeUpdateService() override = default;
  const std::vector<std::string> ids_;
};

// The default scope is kSystem, which skips the user check. Each call of the client factory builds
// a new fake from its own copy of the bound ids.
std::vector<std::string> RunMode(std::vector<std::string> ids,
                                 int32_t* exit_code,
                                 UpdaterScope scope = UpdaterScope::kSystem) {
  std::vector<std::string> lines;
  base::RefPtr<App> app = MakeAppUpdateAppsForTesting(
      scope,
      base::BindRepeating(
          [](std::vector<std::string> ids, UpdaterScope) {
            return base::RefPtr<UpdateService>(
                base::MakeRefCounted<FakeUpdateService>(ids));
          },
          std::move(ids)),
      base::BindRepeating(
          [](std::vector<std::string>* lines, const std::string& line) {
            // `lines` outlives every call, because app->Run() has returned before RunMode reads
            // it.
            lines->push_back(line);
          },
          &lines));
  *exit_code = app->Run();
  return lines;
}

TEST(AppUpdateAppsTest, UpdatesOneAppAfterAnother) {
  // The executor supplies the current task runner that the mode's tasks and the fake's PostTask
  // run on.
  base::SingleThreadExecutor executor;
  int32_t exit_code = -1;
  // "bad" fails with kUpdateCheckFailed, yet "good" is still updated afterwards, and the run still
  // ends with 0.
  EXPECT_EQ(RunMode({"bad", "good"}, &exit_code),
            (std::vector<std::string>{
                "\"bad\": checking for updates...",
                "\"bad\": update failed, result = kUpdateCheckFailed",
                "\"good\": checking for updates...",
                "\"good\": update completed successfully",
                "Done running `--update-apps`"}));
  EXPECT_EQ(exit_code, 0);

  // With no registered apps, only the "Done" line is printed.
  EXPECT_EQ(RunMode({}, &exit_code),
            std::vector<std::string>{"Done running `--update-apps`"});
  EXPECT_EQ(exit_code, 0);
}

// Only the user scope checks the user: under Wine every process is an
// elevated administrator, which does not fit the user scope.
TEST(AppUpdateAppsTest, AnIncompatibleUserEndsTheUserScopeAtOnce) {
  if (!IsUserIncompatibleWithScope(UpdaterScope::kUser)) {
    GTEST_SKIP() << "the current user fits the user scope";
  }
  base::SingleThreadExecutor executor;
  int32_t exit_code = -1;
  EXPECT_EQ(RunMode({"app"}, &exit_code, UpdaterScope::kUser),
            std::vector<std::string>{
                "The current user is not compatible with the current scope."});
  // The exit code must equal kErrorWrongUser, and no client call is made before it.
  EXPECT_EQ(exit_code, 75042);
}

}  // namespace
}  // namespace updater
