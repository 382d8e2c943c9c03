/*
 * Exercises two layers of the update service. The first test registers one app with an in-process
 * system-scope service whose update URL points at a closed loopback port. It then runs the
 * update-apps mode against that same service and checks the printed lines and that the app's
 * version did not change. The other tests put UpdateServiceProxy in front of ScriptedTransport,
 * which fails a chosen number of calls with RPC_E_DISCONNECTED before it answers, and check the
 * number of transport calls, whether the value or the operation's fallback arrives, and that each
 * attempt's state is forwarded. Outcome, Record and RecordStates reduce every callback to text so
 * one table covers all operations, and each case waits on a RunLoop that the recorded completion
 * quits.
 */
#include "updater/ipc/update_service_proxy.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>

#include "base/files/file_operations.h"
#include "base/files/file_path.h"
#include "base/functional/bind.h"
#include "base/task/run_loop.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/single_thread_executor.h"
#include "gtest/gtest.h"
#include "updater/app/app_update_apps.h"
#include "updater/external_constants.h"
#include "updater/persisted_state_test_util.h"
#include "updater/util/registry_util.h"
#include "updater/util/updater_paths.h"

namespace updater {
namespace {

// Registered through the service, then looked for, in double quotes, at the start of the mode's
// printed lines.
constexpr char kAppId[] = "{7a1c5e60-proxy-test}";

// The shipped configuration with an update URL nothing listens on, so
// every check fails at once, without a wait and without the network.
class ClosedPortConstants final : public DefaultExternalConstants {
 public:
  std::vector<std::string> UpdateUrls() const override {
    return {"http://127.0.0.1:1/update"};
  }
  bool UseCup() const override { return false; }
  base::TimeDelta InitialDelay() const override { return {}; }
  std::optional<bool> ManagedDeviceOverride() const override { return false; }

 private:
  // Private, so the object is only reached through the RefPtr that base::MakeRefCounted returns,
  // and the last reference deletes it.
  ~ClosedPortConstants() override = default;
};

// The service over the system scope's real preference file, removed before
// and after.
class UpdateServiceProxyTest : public test::PersistedStateTest {
 protected:
  // The base fixture is set up first. The preference file is then removed so the single app
  // counted at the end of the test cannot include apps left there by an earlier run.
  void SetUp() override {
    PersistedStateTest::SetUp();
    std::optional<base::FilePath> folder =
        GetInstallDirectory(UpdaterScope::kSystem);
    // Without an install directory the test fails here, before any file is touched.
    ASSERT_TRUE(folder);
    prefs_file_ = folder->AppendComponent(L"prefs.json");
    base::DeleteFileOrEmptyDir(prefs_file_);
  }
  void TearDown() override {
    // Removed again so the registration made by the test does not carry over into later tests or
    // runs.
    base::DeleteFileOrEmptyDir(prefs_file_);
    PersistedStateTest::TearDown();
  }

  // Turns the asynchronous GetAppStates into a blocking call. The reply copies the states into the
  // local vector and quits the loop, and loop.Run returns only after that, so the pointer to
  // states is never used after it goes away.
  static std::vector<UpdateService::AppState> AppStates(
      UpdateService& service) {
    std::vector<UpdateService::AppState> states;
    base::RunLoop loop;
    service.GetAppStates(base::BindOnce(
        [](std::vector<UpdateService::AppState>* out, base::OnceClosure quit,
           const std::vector<UpdateService::AppState>& states) {
          *out = states;
          std::move(quit).Run();
        },
        &states, loop.MakeQuitClosure()));
    loop.Run();
    return states;
  }

  base::FilePath prefs_file_;
};

// The update-apps mode over the service this process makes: the app
// registered through it is the one the mode updates, each state and the
// completion are printed, and a failed check leaves the app as it was.
TEST_F(UpdateServiceProxyTest,
       UpdateAppsModeUpdatesTheRegisteredAppsInProcess) {
  // A service in this process, configured by ClosedPortConstants so its update check fails without
  // reaching the network.
  base::RefPtr<UpdateService> service = MakeInProcessUpdateService(
      UpdaterScope::kSystem, base::MakeRefCounted<ClosedPortConstants>());

  RegistrationRequest request;
  request.app_id = kAppId;
  request.version = "1.0";
  // Starts at -1 so the 0 checked below can only come from the reply.
  int32_t registered = -1;
  {
    base::RunLoop loop;
    service->RegisterApp(
        request, base::BindOnce(
                     [](int32_t* out, base::OnceClosure quit, int32_t result) {
                       *out = result;
                       std::move(quit).Run();
                     },
                     &registered, loop.MakeQuitClosure()));
    loop.Run();
  }
  ASSERT_EQ(registered, 0);

  std::vector<std::string> lines;
  // The first callback stands in for the service factory: it checks that the mode asks for system
  // scope and returns the very service the app was registered with. The second callback collects
  // each printed line in order.
  base::RefPtr<App> app = MakeAppUpdateAppsForTesting(
      UpdaterScope::kSystem,
      base::BindRepeating(
          [](base::RefPtr<UpdateService> service, UpdaterScope scope) {
            EXPECT_EQ(scope, UpdaterScope::kSystem);
            return service;
          },
          service),
      base::BindRepeating(
          [](std::vector<std::string>* lines, const std::string& line) {
            lines->push_back(line);
          },
          &lines));
  // Run returns 0 even though the check fails; the failure shows only in the printed lines.
  EXPECT_EQ(app->Run(), 0);
  app = nullptr;

  // The app id wrapped in double quotes, the prefix of every per-app line.
  const std::string quoted = std::string("\"") + kAppId + "\"";
  // Three lines are enough: the checking line, the failed-state line and the completion line. The
  // failed-state line also starts with the quoted id and "update ", so it can itself be the
  // second-to-last line checked below.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), quoted + ": checking for updates...");
  bool state_failed = false;
  for (const std::string& line : lines) {
    // rfind with start position 0 can only match at index 0, so this is a prefix test.
    if (line.rfind(quoted + ": update failed, error code: ", 0) == 0) {
      state_failed = true;
    }
  }
  EXPECT_TRUE(state_failed);
  EXPECT_EQ(lines[lines.size() - 2].rfind(quoted + ": update ", 0), 0u)
      << lines[lines.size() - 2];
  EXPECT_EQ(lines.back(), "Done running `--update-apps`");

  // Still one app at version 1.0: the failed check changed neither the app list nor the version.
  const std::vector<UpdateService::AppState> states = AppStates(*service);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].app_id, kAppId);
  EXPECT_EQ(states[0].version, "1.0");
}

// A transport that fails its first `failures` calls with a COM error and
// then answers with a value, each answer posted as a real transport posts
// it; every call first reports one state.
class ScriptedTransport final : public UpdateServiceProxyImpl {
 public:
  // failures is the number of answered calls, counted across all methods, that receive an error
  // instead of a value.
  explicit ScriptedTransport(int failures) : failures_(failures) {}

  // Counts every answered call, failed or not; CancelInstalls is counted apart, in cancels().
  int calls() const { return calls_; }
  int cancels() const { return cancels_; }

  void GetVersion(ResultCallback<base::Version> callback) override {
    Answer(std::move(callback), base::Version::ConstructFromString("1.2.3"));
  }
  void FetchPolicies(int32_t, ResultCallback<int32_t> callback) override {
    Answer(std::move(callback), 1);
  }
  void RegisterApp(const RegistrationRequest&,
                   ResultCallback<int32_t> callback) override {
    Answer(std::move(callback), 1);
  }
  void GetAppStates(
      ResultCallback<std::vector<UpdateService::AppState>> callback) override {
    // Two default app states, so the value reads "2 apps" and cannot be mistaken for the empty "0
    // apps" fallback.
    Answer(std::move(callback), std::vector<UpdateService::AppState>(2));
  }
  void RunPeriodicTasks(ResultCallback<int32_t> callback) override {
    Answer(std::move(callback), 0);
  }
  void CheckForUpdate(const std::string&, UpdateService::Priority,
                      UpdateService::PolicySameVersionUpdate,
                      const std::string&, StateChangeCallback state_update,
                      ResultCallback<UpdateService::Result> callback) override {
    AnswerWithState(state_update, std::move(callback));
  }
  void Update(const std::string&, const std::string&, UpdateService::Priority,
              UpdateService::PolicySameVersionUpdate, const std::string&,
              StateChangeCallback state_update,
              ResultCallback<UpdateService::Result> callback) override {
    AnswerWithState(state_update, std::move(callback));
  }
  void UpdateAll(StateChangeCallback state_update,
                 ResultCallback<UpdateService::Result> callback) override {
    AnswerWithState(state_update, std::move(callback));
  }
  void Install(const RegistrationRequest&, const std::string&,
               const std::string&, UpdateService::Priority, const std::string&,
               StateChangeCallback state_update,
               ResultCallback<UpdateService::Result> callback) override {
    AnswerWithState(state_update, std::move(callback));
  }
  // No callback is involved: this only counts the call and does not advance calls_.
  void CancelInstalls(const std::string&) override { ++cancels_; }
  void RunInstaller(const std::string&, const base::FilePath&,
                    const std::string&, const std::string&, const std::string&,
                    const std::string&, StateChangeCallback state_update,
                    ResultCallback<UpdateService::Result> callback) override {
    AnswerWithState(state_update, std::move(callback));
  }
  void GetUpdaterState(ResultCallback<UpdaterStateSummary> callback) override {
    // Active version 9.9 prints as "[9.9]", while a fallback summary prints as "[]".
    Answer(std::move(callback), UpdaterStateSummary("9.9", {}, {}, {}));
  }
  void GetPoliciesJson(ResultCallback<std::string> callback) override {
    Answer(std::move(callback), std::string("{}"));
  }

 private:
  ~ScriptedTransport() override = default;

  // calls_ rises before the comparison, so call n fails exactly when n <= failures_. With
  // failures_ 2, calls 1 and 2 get RPC_E_DISCONNECTED and call 3 gets the value. The result is
  // posted rather than run inline, so the caller sees it only once its RunLoop runs.
  template <typename T>
  void Answer(ResultCallback<T> callback, T value) {
    ++calls_;
    RpcResult<T> result = calls_ <= failures_
                              ? RpcResult<T>::Error(RPC_E_DISCONNECTED)
                              : RpcResult<T>::Value(std::move(value));
    base::GetCurrentSequencedTaskRunner()->PostTask(
        FROM_HERE, base::BindOnce(std::move(callback), std::move(result)));
  }

  // A failure the service itself reports: a value, never retried.
  void AnswerWithState(const StateChangeCallback& state_update,
                       ResultCallback<UpdateService::Result> callback) {
    UpdateService::UpdateState state;
    // calls_ is read before Answer increments it, so the label numbers the call under way; the
    // first attempt's state reads "attempt 1".
    state.app_id = "attempt " + std::to_string(calls_ + 1);
    // Posted before Answer posts the result, so on this single sequence every state arrives ahead
    // of its completion.
    base::GetCurrentSequencedTaskRunner()->PostTask(
        FROM_HERE, base::BindOnce(state_update, state));
    // Even a delivered value is kUpdateCheckFailed, which ResultText prints as the "5" the table
    // expects.
    Answer(std::move(callback), UpdateService::Result::kUpdateCheckFailed);
  }

  const int failures_;
  int calls_ = 0;
  int cancels_ = 0;
};

// What the caller's callback received, as text, and the states it saw.
struct Outcome {
  std::string result;
  std::vector<std::string> states;
};

using Operation =
    std::function<void(UpdateService&, Outcome*, base::OnceClosure done)>;

// Wraps a completion for any result type T, which may be a const reference. The text function
// turns the value into the string kept in outcome, then done quits the case's loop. text is a
// plain function pointer, so only functions or capture-less lambdas fit.
template <typename T>
base::OnceCallback<void(T)> Record(Outcome* outcome, base::OnceClosure done,
                                   std::string (*text)(T)) {
  return base::BindOnce(
      [](Outcome* outcome, base::OnceClosure done, std::string (*text)(T),
         T value) {
        outcome->result = text(value);
        std::move(done).Run();
      },
      outcome, std::move(done), text);
}

// Repeating, because each attempt reports its own state; only the attempt label carried in app_id
// is kept.
UpdateService::StateChangeCallback RecordStates(Outcome* outcome) {
  return base::BindRepeating(
      [](Outcome* outcome, const UpdateService::UpdateState& state) {
        outcome->states.push_back(state.app_id);
      },
      outcome);
}

// The enumerator's integer value as text, which is what the table's value and fallback columns
// hold for Result operations.
std::string ResultText(UpdateService::Result result) {
  return std::to_string(static_cast<int>(result));
}
std::string IntText(int32_t value) { return std::to_string(value); }

// The facade in front of the scripted transport: a value on any attempt is
// delivered once; three failures give the operation's default, after
// exactly three calls. The caller drops the facade at once, which does not
// cancel the call.
TEST(UpdateServiceProxyFacadeTest, RetriesTransportFailuresThenDefaults) {
  base::SingleThreadExecutor executor;
  using Result = UpdateService::Result;
  // For each operation, value is what the completion shows when an attempt succeeds and fallback
  // is what it shows once every attempt failed. has_states marks the operations that take a state
  // callback. RunPeriodicTasks reads "ran" in both cases because its completion carries no value.
  const struct {
    const char* name;
    Operation run;
    std::string value;
    std::string fallback;
    bool has_states;
  } operations[] = {
      {"GetVersion",
       [](UpdateService& s, Outcome* o, base::OnceClosure done) {
         s.GetVersion(Record<const base::Version&>(
             o, std::move(done), [](const base::Version& v) {
               return v.IsValid() ? v.GetString() : std::string("invalid");
             }));
       },
       "1.2.3", "invalid", false},
      {"FetchPolicies",
       [](UpdateService& s, Outcome* o, base::OnceClosure done) {
         s.FetchPolicies(21, Record<int32_t>(o, std::move(done), &IntText));
       },
       "1", "75035", false},
      {"RegisterApp",
       [](UpdateService& s, Outcome* o, base::OnceClosure done) {
         s.RegisterApp(RegistrationRequest(),
                       Record<int32_t>(o, std::move(done), &IntText));
       },
       "1", "75035", false},
      {"GetAppStates",
       [](UpdateService& s, Outcome* o, base::OnceClosure done) {
         s.GetAppStates(Record<const std::vector<UpdateService::AppState>&>(
             o, std::move(done),
             [](const std::vector<UpdateService::AppState>& states) {
               return std::to_string(states.size()) + " apps";
             }));
       },
       "2 apps", "0 apps", false},
      {"RunPeriodicTasks",
       [](UpdateService& s, Outcome* o, base::OnceClosure done) {
         s.RunPeriodicTasks(base::BindOnce(
             [](Outcome* o, base::OnceClosure done) {
               o->result = "ran";
               std::move(done).Run();
             },
             o, std::move(done)));
       },
       "ran", "ran", false},
      {"CheckForUpdate",
       [](UpdateService& s, Outcome* o, base::OnceClosure done) {
         s.CheckForUpdate("app", UpdateService::Priority::kForeground,
                          UpdateService::PolicySameVersionUpdate::kNotAllowed,
                          "en", RecordStates(o),
                          Record<Result>(o, std::move(done), &ResultText));
       },
       "5", "9", true},
      {"Update",
       [](UpdateService& s, Outcome* o, base::OnceClosure done) {
         s.Update("app", "", UpdateService::Priority::kBackground,
                  UpdateService::PolicySameVersionUpdate::kAllowed, "",
                  RecordStates(o),
                  Record<Result>(o, std::move(done), &ResultText));
       },
       "5", "9", true},
      {"UpdateAll",
       [](UpdateService& s, Outcome* o, base::OnceClosure done) {
         s.UpdateAll(RecordStates(o),
                     Record<Result>(o, std::move(done), &ResultText));
       },
       "5", "9", true},
      {"Install",
       [](UpdateService& s, Outcome* o, base::OnceClosure done) {
         s.Install(RegistrationRequest(), "", "",
                   UpdateService::Priority::kForeground, "", RecordStates(o),
                   Record<Result>(o, std::move(done), &ResultText));
       },
       "5", "9", true},
      {"RunInstaller",
       [](UpdateService& s, Outcome* o, base::OnceClosure done) {
         s.RunInstaller("app", base::FilePath(), "", "", "", "",
                        RecordStates(o),
                        Record<Result>(o, std::move(done), &ResultText));
       },
       "5", "9", true},
      {"GetUpdaterState",
       [](UpdateService& s, Outcome* o, base::OnceClosure done) {
         s.GetUpdaterState(Record<const UpdaterStateSummary&>(
             o, std::move(done), [](const UpdaterStateSummary& summary) {
               return "[" + summary.active_version + "]";
             }));
       },
       "[9.9]", "[]", false},
      {"GetPoliciesJson",
       [](UpdateService& s, Outcome* o, base::OnceClosure done) {
         s.GetPoliciesJson(Record<const std::string&>(
             o, std::move(done),
             [](const std::string& json) { return "[" + json + "]"; }));
       },
       "[{}]", "[]", false},
  };
  for (const auto& operation : operations) {
    // With three attempts allowed, 0 failures succeed at once, 2 succeed on the last attempt, and
    // 3 exhaust every attempt.
    for (int failures : {0, 2, 3}) {
      SCOPED_TRACE(std::string(operation.name) + " after " +
                   std::to_string(failures) + " failures");
      // A new transport for each case, so calls() counts only this case's attempts.
      auto transport = base::MakeRefCounted<ScriptedTransport>(failures);
      Outcome outcome;
      base::RunLoop loop;
      // The UpdateServiceProxy temporary is released at the end of this statement, before
      // loop.Run. The posted answers and any retries must therefore complete with no caller-held
      // reference to the facade.
      operation.run(*base::MakeRefCounted<UpdateServiceProxy>(transport),
                    &outcome, loop.MakeQuitClosure());
      loop.Run();
      EXPECT_EQ(outcome.result, failures < kMaxRpcAttempts
                                    ? operation.value
                                    : operation.fallback);
      // For example, failures 2 gives min(3, 3) = 3 calls and failures 3 gives min(4, 3) = 3, so
      // the transport is never called a fourth time.
      EXPECT_EQ(transport->calls(), std::min(failures + 1, kMaxRpcAttempts));
      if (operation.has_states) {
        // The states of every attempt reach the caller.
        EXPECT_EQ(outcome.states.size(),
                  static_cast<size_t>(std::min(failures + 1, kMaxRpcAttempts)));
        EXPECT_EQ(outcome.states.front(), "attempt 1");
      }
    }
  }
}

TEST(UpdateServiceProxyFacadeTest, CancelInstallsIsForwardedOnceWithoutRetry) {
  base::SingleThreadExecutor executor;
  auto transport = base::MakeRefCounted<ScriptedTransport>(3);
  // Three failures are scripted, yet the count is already 1 right after the call, before any loop
  // runs. The cancel is forwarded synchronously and has no result that could fail and be retried.
  base::MakeRefCounted<UpdateServiceProxy>(transport)->CancelInstalls("app");
  EXPECT_EQ(transport->cancels(), 1);
}

}  // namespace
}  // namespace updater
