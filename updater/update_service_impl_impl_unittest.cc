/*
 * Unit tests for UpdateServiceImplImpl, run against ScriptedUpdateClient, a fake engine whose
 * sessions replay scripted states and errors on later tasks. The fixture builds a configurator
 * over borrowed prefs and the test constants, then the engine, the service and an
 * UpdateServiceImpl front that the licence-gate tests call. The Outcome, States, Done and Wait
 * helpers collect the states and results of one asynchronous call. Register and AppStates block on
 * a RunLoop. The tests cover registration checks and pings, queries, component building, error
 * mapping, policy and licence refusals, history records, install data, concurrent requests and
 * cancels, the companion install, and the serialization of periodic tasks.
 */
#include "updater/update_service_impl_impl.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/json/json_reader.h"
#include "base/string_split.h"
#include "base/task/run_loop.h"
#include "base/task/thread_pool/thread_pool_instance.h"
#include "base/test/run_until_idle.h"
#include "base/values.h"
#include "components/update_client/component.h"
#include "components/update_client/protocol_definition.h"
#include "gtest/gtest.h"
#include "updater/configurator.h"
#include "updater/event_history.h"
#include "updater/policy/policy_fetcher.h"
#include "updater/service_test_fixture.h"
#include "updater/update_service_components.h"
#include "updater/update_service_impl.h"
#include "updater/util/registry_util.h"

namespace updater {
namespace {

using base::test::RunUntilIdle;

using update_client::ComponentState;
using update_client::CrxComponent;
using update_client::Error;
using Priority = UpdateService::Priority;
using Result = UpdateService::Result;
using State = UpdateService::UpdateState::State;
using SameVersion = UpdateService::PolicySameVersionUpdate;

constexpr char kApp[] = "{c0ffee00-0000-4000-8000-000000000001}";
constexpr char kApp2[] = "{c0ffee00-0000-4000-8000-000000000002}";

// The engine with its network and installer steps scripted: each session
// asks the service for its components, reports the scripted states of
// every app and completes with the scripted error, on later tasks. A held
// session completes only when cancelled or released. Like the engine, a
// session refuses an app that a running session holds.
class ScriptedUpdateClient : public update_client::UpdateClient {
 public:
  // One record per engine call. done holds the completion until Complete moves it into a posted
  // task, so an empty done marks a finished session; IsUpdating and Cancel rely on this.
  struct Session {
    std::string kind;
    std::vector<std::string> ids;
    bool is_foreground = false;
    // Filled by OnComponents. It stays empty until the service has answered the data callback, and
    // the concurrency test waits on exactly that.
    std::vector<std::optional<CrxComponent>> components;
    update_client::CompletionCallback done;
    CrxStateChangeCallback state_callback;
    // Counts every Cancel call, including calls made after the session finished.
    int cancels = 0;
  };

  void AddObserver(Observer*) override {}
  void RemoveObserver(Observer*) override {}

  // Only install sessions can be cancelled. The returned closure holds the engine by RefPtr and
  // cancels the session at this index.
  base::RepeatingClosure Install(const std::string& id,
                                 update_client::CrxDataCallback data,
                                 CrxStateChangeCallback states,
                                 Callback callback) override {
    const size_t index = Start("install", {id}, true, std::move(data),
                               std::move(states), std::move(callback));
    return base::BindRepeating(&ScriptedUpdateClient::Cancel,
                               base::RefPtr<ScriptedUpdateClient>(this), index);
  }
  void CheckForUpdate(const std::string& id,
                      update_client::CrxDataCallback data,
                      CrxStateChangeCallback states, bool is_foreground,
                      Callback callback) override {
    Start("check", {id}, is_foreground, std::move(data), std::move(states),
          std::move(callback));
  }
  void Update(const std::vector<std::string>& ids,
              update_client::CrxDataCallback data,
              CrxStateChangeCallback states, bool is_foreground,
              Callback callback) override {
    Start("update", ids, is_foreground, std::move(data), std::move(states),
          std::move(callback));
  }
  // Records the ping and always reports success on a later task, never inside the call.
  void SendPing(const CrxComponent& component,
                const update_client::PingEventParams& params,
                Callback callback) override {
    pings.push_back({component, params});
    base::GetCurrentSequencedTaskRunner()->PostTask(
        FROM_HERE, base::BindOnce(std::move(callback), Error::NONE));
  }
  bool GetComponentSnapshot(const std::string&,
                            update_client::ComponentSnapshot&) const override {
    return false;
  }
  // An app counts as busy while any unfinished session lists it.
  bool IsUpdating(const std::string& id) const override {
    for (const Session& session : sessions) {
      if (!session.done) continue;
      for (const std::string& held : session.ids) {
        if (held == id) return true;
      }
    }
    return false;
  }
  void Stop() override {}
  void CleanupStaleDownloads(base::Time, base::OnceClosure callback) override {
    std::move(callback).Run();
  }

  // Completes every held session with `error`.
  void ReleaseAll(Error error) {
    for (size_t i = 0; i < sessions.size(); ++i) Complete(i, error);
  }

  // By default each app goes through checking and then updated. Tests replace this list to script
  // other paths.
  std::vector<ComponentState> states = {ComponentState::kChecking,
                                        ComponentState::kUpdated};
  Error error = Error::NONE;
  // When set, sessions report their states but stay open until they are cancelled or ReleaseAll is
  // called.
  bool hold = false;
  std::vector<Session> sessions;
  std::vector<std::pair<CrxComponent, update_client::PingEventParams>> pings;

 private:
  ~ScriptedUpdateClient() override = default;

  // Busy is decided before the new session is added, so it never sees itself. A busy session is
  // still recorded and counted, then completes with UPDATE_IN_PROGRESS without asking for
  // components. Example: a second UpdateAll while a held UpdateAll covers kApp ends as
  // kUpdateInProgress.
  size_t Start(std::string kind, std::vector<std::string> ids,
               bool is_foreground, update_client::CrxDataCallback data,
               CrxStateChangeCallback state_callback, Callback callback) {
    bool busy = false;
    for (const std::string& id : ids) busy = busy || IsUpdating(id);
    const size_t index = sessions.size();
    Session session;
    session.kind = std::move(kind);
    session.ids = ids;
    session.is_foreground = is_foreground;
    session.done = std::move(callback);
    sessions.push_back(std::move(session));
    if (busy) {
      Complete(index, Error::UPDATE_IN_PROGRESS);
      return index;
    }
    // One copy of the state callback is kept so that Cancel can report errors, and the other is
    // handed to OnComponents.
    sessions[index].state_callback = state_callback;
    data.Run(ids, base::BindOnce(&ScriptedUpdateClient::OnComponents,
                                 base::RefPtr<ScriptedUpdateClient>(this),
                                 index, std::move(state_callback)));
    return index;
  }

  // For each id and each scripted state, it reports one snapshot with next version 2.0. Two ids
  // and two states give four reports. Error states carry the install category with code 9.
  void OnComponents(size_t index, CrxStateChangeCallback state_callback,
                    const std::vector<std::optional<CrxComponent>>& made) {
    Session& session = sessions[index];
    session.components = made;
    if (!session.done) return;  // Cancelled while the components were made.
    for (const std::string& id : session.ids) {
      for (ComponentState state : states) {
        update_client::ComponentSnapshot snapshot;
        snapshot.id = id;
        snapshot.state = state;
        snapshot.next_version = base::Version::ConstructFromString("2.0");
        if (state == ComponentState::kUpdateError) {
          snapshot.error_category = update_client::ErrorCategory::kInstall;
          snapshot.error_code = 9;
        }
        state_callback.Run(snapshot);
      }
    }
    if (!hold) Complete(index, error);
  }

  // Like the engine, a cancelled session ends its apps in an error.
  void Cancel(size_t index) {
    // The count grows even for a finished session. That lets a test show that no cancel reached
    // the engine by comparing counts.
    Session& session = sessions[index];
    ++session.cancels;
    if (!session.done) return;
    for (const std::string& id : session.ids) {
      update_client::ComponentSnapshot snapshot;
      snapshot.id = id;
      snapshot.state = ComponentState::kUpdateError;
      snapshot.error_category = update_client::ErrorCategory::kService;
      snapshot.error_code = static_cast<int32_t>(Error::UPDATE_CANCELED);
      // Each app in the session receives a service-category error with the cancel code before the
      // completion is posted.
      session.state_callback.Run(snapshot);
    }
    Complete(index, Error::UPDATE_CANCELED);
  }

  // Moving done into a posted task makes completion arrive on a later task and empties done. A
  // second Complete on the same session then does nothing.
  void Complete(size_t index, Error error) {
    if (!sessions[index].done) return;
    base::GetCurrentSequencedTaskRunner()->PostTask(
        FROM_HERE, base::BindOnce(std::move(sessions[index].done), error));
  }
};

class UpdateServiceImplImplTest : public test::ServiceTestBase {
 protected:
  void SetUp() override {
    ServiceTestBase::SetUp();
    MakeService();
  }
  void TearDown() override {
    // front_ is released first because it was built around impl_. The engine goes last, after the
    // service that calls it.
    front_ = nullptr;
    impl_ = nullptr;
    engine_ = nullptr;
    ServiceTestBase::TearDown();
  }

  // A fresh configurator over the same preferences, after the test set
  // policies on the constants.
  void MakeService() {
    // data_ is replaced along with the configurator, so tests read the persisted data the new
    // service uses. The engine is new too, which resets sessions and pings.
    config_ = base::MakeRefCounted<Configurator>(
        base::MakeRefCounted<test::BorrowedPrefs>(service_.get()), constants_,
        UpdaterScope::kUser);
    data_ = config_->GetPersistedData();
    engine_ = base::MakeRefCounted<ScriptedUpdateClient>();
    impl_ = base::MakeRefCounted<UpdateServiceImplImpl>(config_, engine_,
                                                        PeriodicTaskObserver());
    front_ =
        base::MakeRefCounted<UpdateServiceImpl>(UpdaterScope::kUser, impl_);
  }

  // The policy key is the name followed by kApp; for example, "update" with 0 gives the update
  // policy for kApp the value 0.
  void SetPolicy(const std::string& name, int32_t value) {
    constants_->policies.SetInt(name + kApp, value);
    MakeService();
  }

  // The states and the one result of an operation.
  struct Outcome {
    std::vector<UpdateService::UpdateState> states;
    std::vector<Result> results;
    // quit is set only while Wait runs. A result that arrives before then is simply stored.
    base::RepeatingClosure quit;
  };
  UpdateService::StateChangeCallback States(Outcome& outcome) {
    return base::BindRepeating(
        [](Outcome* outcome, const UpdateService::UpdateState& state) {
          outcome->states.push_back(state);
        },
        &outcome);
  }
  UpdateService::Callback Done(Outcome& outcome) {
    return base::BindOnce(
        [](Outcome* outcome, Result result) {
          outcome->results.push_back(result);
          if (outcome->quit) outcome->quit.Run();
        },
        &outcome);
  }
  // Returns at once when a result is already present, which covers refusals answered inside the
  // call. Otherwise it spins a loop that Done quits.
  void Wait(Outcome& outcome) {
    if (!outcome.results.empty()) return;
    base::RunLoop loop;
    outcome.quit = loop.MakeQuitClosure();
    loop.Run();
    outcome.quit.Reset();
  }
  int32_t Register(const RegistrationRequest& request) {
    // -1 marks "no answer". In the cases below, the service answers 0 for an accepted registration
    // and 1 for a refused one.
    int32_t result = -1;
    base::RunLoop loop;
    impl_->RegisterApp(
        request, base::BindOnce(
                     [](int32_t* out, base::OnceClosure quit, int32_t result) {
                       *out = result;
                       std::move(quit).Run();
                     },
                     &result, loop.MakeQuitClosure()));
    loop.Run();
    return result;
  }
  static RegistrationRequest Request(const std::string& app_id,
                                     const std::string& version) {
    RegistrationRequest request;
    request.app_id = app_id;
    request.version = version;
    return request;
  }

  std::vector<UpdateService::AppState> AppStates() {
    std::vector<UpdateService::AppState> states;
    base::RunLoop loop;
    impl_->GetAppStates(base::BindOnce(
        [](std::vector<UpdateService::AppState>* out, base::OnceClosure quit,
           const std::vector<UpdateService::AppState>& states) {
          *out = states;
          std::move(quit).Run();
        },
        &states, loop.MakeQuitClosure()));
    loop.Run();
    return states;
  }

  base::RefPtr<UpdateServiceImpl> front_;
  base::RefPtr<UpdateServiceImplImpl> impl_;
  base::RefPtr<ScriptedUpdateClient> engine_;
};

TEST_F(UpdateServiceImplImplTest,
       RegistrationStoresSafeRequestsAndPingsNewApps) {
  struct Case {
    const char* name;
    RegistrationRequest request;
    bool eula_required;
    int32_t result;
    bool pinged;
    bool listed;
  };
  // The path climbs out of its folder through "..", so the registration must be refused.
  RegistrationRequest climbing_ecp = Request(kApp, "1.0");
  climbing_ecp.existence_checker_path =
      base::FilePath(L"C:\\Apps\\App\\..\\..\\Other\\app.exe");
  RegistrationRequest climbing_ap_path = Request(kApp, "1.0");
  climbing_ap_path.ap_path = base::FilePath(L"..\\ap.txt");
  RegistrationRequest plain_paths = Request(kApp, "1.0");
  // "App.." is a folder name that contains dots, not a parent reference, so this path is accepted.
  plain_paths.existence_checker_path =
      base::FilePath(L"C:\\Apps\\App..\\app.exe");
  const Case cases[] = {
      {"new app", Request(kApp, "1.0"), false, 0, true, true},
      {"before the licence", Request(kApp, "1.0"), true, 0, false, true},
      {"version zero", Request(kApp, "0.0.0.0"), false, 0, false, true},
      {"unparsable version", Request(kApp, "abc"), false, 0, false, false},
      {"companion in capitals",
       Request("{D6ACC642-8982-441D-949B-312D5CCB559F}", "1.0"), false, 0,
       false, true},
      {"dots in a folder name", plain_paths, false, 0, true, true},
      {"empty id", Request("", "1.0"), false, 1, false, false},
      {"backslash in the id", Request("{a}\\..\\{b}", "1.0"), false, 1, false,
       false},
      {"slash in the id", Request("a/b", "1.0"), false, 1, false, false},
      {"control character in the id", Request("a\nb", "1.0"), false, 1, false,
       false},
      {"parent id", Request("..", "1.0"), false, 1, false, false},
      {"climbing existence checker", climbing_ecp, false, 1, false, false},
      {"climbing ap path", climbing_ap_path, false, 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts with no registered apps, so each one is a first registration.
    for (const std::string& id : data_->GetAppIds()) data_->RemoveApp(id);
    data_->SetEulaRequired(c.eula_required);
    engine_->pings.clear();
    EXPECT_EQ(Register(c.request), c.result);
    EXPECT_EQ(engine_->pings.size(), c.pinged ? 1u : 0u);
    EXPECT_EQ(data_->GetProductVersion(c.request.app_id).IsValid(), c.listed);
    if (c.pinged) {
      EXPECT_EQ(engine_->pings[0].first.app_id, c.request.app_id);
      EXPECT_EQ(engine_->pings[0].second.event_type,
                update_client::kEventInstall);
      EXPECT_EQ(engine_->pings[0].second.result,
                update_client::kEventResultSuccess);
      // A second registration of the same app sends nothing.
      EXPECT_EQ(Register(c.request), 0);
      EXPECT_EQ(engine_->pings.size(), 1u);
    }
  }
}

TEST_F(UpdateServiceImplImplTest, OnlyOtherAppsSetHadApps) {
  // Registering the updater's own id does not set HadApps, and any other app does.
  EXPECT_EQ(Register(Request(kUpdaterAppId, "1.0")), 0);
  EXPECT_FALSE(data_->GetHadApps());
  EXPECT_EQ(Register(Request(kApp, "1.0")), 0);
  EXPECT_TRUE(data_->GetHadApps());
}

TEST_F(UpdateServiceImplImplTest, AppStatesListRegisteredVersions) {
  EXPECT_TRUE(AppStates().empty());
  RegistrationRequest request = Request(kApp, "1.2");
  request.ap = "beta";
  request.brand_code = "BRND";
  Register(request);
  // A version that cannot be parsed leaves kApp2 out of the listed states, so only kApp is listed.
  Register(Request(kApp2, "not a version"));
  const std::vector<UpdateService::AppState> states = AppStates();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].app_id, kApp);
  EXPECT_EQ(states[0].version, "1.2");
  EXPECT_EQ(states[0].ap, "beta");
  EXPECT_EQ(states[0].brand_code, "BRND");
  // The registration fills the path, key and cohort fields of the state even though the request
  // did not give them.
  EXPECT_TRUE(states[0].ap_path && states[0].ap_key && states[0].version_path &&
              states[0].version_key && states[0].cohort);
}

TEST_F(UpdateServiceImplImplTest, QueriesAnswer) {
  base::RunLoop loop;
  base::RepeatingClosure quit = loop.MakeQuitClosure();
  int answers = 0;
  // Three asynchronous answers are expected. The loop quits when the third arrives, in whatever
  // order they come.
  auto count = [&answers, &quit] {
    if (++answers == 3) quit.Run();
  };
  impl_->GetVersion(base::BindOnce(
      [](decltype(count)* count, const base::Version& version) {
        EXPECT_TRUE(version.IsValid());
        (*count)();
      },
      &count));
  data_->SetLastChecked(base::Time::FromDeltaSinceWindowsEpoch(
      base::TimeDelta::FromSeconds(1000)));
  impl_->GetUpdaterState(base::BindOnce(
      [](decltype(count)* count, const UpdaterStateSummary& summary) {
        EXPECT_FALSE(summary.active_version.empty());
        EXPECT_EQ(summary.last_checked,
                  base::Time::FromDeltaSinceWindowsEpoch(
                      base::TimeDelta::FromSeconds(1000)));
        (*count)();
      },
      &count));
  impl_->GetPoliciesJson(base::BindOnce(
      [](decltype(count)* count, const std::string& json) {
        EXPECT_NE(json.find("\"policiesByName\""), std::string::npos);
        // The policies JSON must contain its top-level name and must fit on a single line.
        EXPECT_EQ(json.find('\n'), std::string::npos);
        (*count)();
      },
      &count));
  loop.Run();
  // A user-scope updater fetches nothing and answers inside the call.
  int32_t fetched = -1;
  impl_->FetchPolicies(
      21, base::BindOnce([](int32_t* out, int32_t result) { *out = result; },
                         &fetched));
  EXPECT_EQ(fetched, 0);
}

// In system scope the answer is not given inside the call. It arrives later as 0, with no engine
// session started and the companion left unregistered.
TEST_F(UpdateServiceImplImplTest,
       SystemScopeFetchAnswersAfterTheCompanionStep) {
  auto config = base::MakeRefCounted<Configurator>(
      base::MakeRefCounted<test::BorrowedPrefs>(service_.get()), constants_,
      UpdaterScope::kSystem);
  auto impl = base::MakeRefCounted<UpdateServiceImplImpl>(
      config, engine_, PeriodicTaskObserver());
  // Without the companion the device check runs first: the answer comes
  // later, and an unmanaged device installs nothing.
  std::optional<int32_t> fetched;
  base::RunLoop loop;
  impl->FetchPolicies(18, base::BindOnce(
                              [](std::optional<int32_t>* out,
                                 base::OnceClosure quit, int32_t result) {
                                *out = result;
                                std::move(quit).Run();
                              },
                              &fetched, loop.MakeQuitClosure()));
  EXPECT_FALSE(fetched);
  loop.Run();
  EXPECT_EQ(fetched, 0);
  EXPECT_TRUE(engine_->sessions.empty());
  EXPECT_FALSE(config->GetPersistedData()
                   ->GetProductVersion(kEnterpriseCompanionAppId)
                   .IsValid());
}

TEST_F(UpdateServiceImplImplTest, ComponentsFollowIdsAndPolicies) {
  // kApp and kApp2 get different update policy values, which makes kApp2's updates depend on
  // priority below.
  constants_->policies.SetInt(std::string("update") + kApp, 2);
  constants_->policies.SetInt(std::string("update") + kApp2, 3);
  MakeService();
  Register(Request(kApp, "1.0"));
  Register(Request(kApp2, "1.0"));
  struct Case {
    std::vector<std::string> ids;
    Priority priority;
    bool blocked;
    std::vector<bool> updates_allowed;
  } cases[] = {
      {{}, Priority::kForeground, false, {}},
      {{kApp, kApp2, kApp}, Priority::kForeground, false, {true, false, true}},
      {{kApp2, kApp}, Priority::kBackground, false, {true, false}},
      {{"{unknown}"}, Priority::kUnknown, false, {true}},
      {{kApp, kApp2}, Priority::kForeground, true, {false, false}},
  };
  for (const Case& c : cases) {
    std::vector<std::optional<CrxComponent>> made;
    bool answered = false;
    base::RunLoop loop;
    base::RepeatingClosure quit = loop.MakeQuitClosure();
    // kApp gets client data and kApp2 gets the install data index "index". The install source
    // given here passes unchanged into each component.
    MakeComponentsCallback(*config_, {{kApp, "client data"}},
                           {{kApp2, "index"}}, "ondemand", c.priority,
                           c.blocked, SameVersion::kAllowed)
        .Run(c.ids,
             base::BindOnce(
                 [](std::vector<std::optional<CrxComponent>>* out,
                    bool* answered, base::RepeatingClosure quit,
                    const std::vector<std::optional<CrxComponent>>& made) {
                   *out = made;
                   *answered = true;
                   quit.Run();
                 },
                 &made, &answered, quit));
    // The callback may answer inside Run, so the loop is spun only when it has not answered yet.
    if (!answered) loop.Run();
    ASSERT_EQ(made.size(), c.ids.size());
    for (size_t i = 0; i < made.size(); ++i) {
      ASSERT_TRUE(made[i]);
      EXPECT_EQ(made[i]->app_id, c.ids[i]);
      EXPECT_EQ(made[i]->updates_allowed, c.updates_allowed[i]) << i;
      EXPECT_EQ(made[i]->install_source, "ondemand");
      EXPECT_EQ(made[i]->install_data_index, c.ids[i] == kApp2 ? "index" : "");
    }
  }
}

TEST_F(UpdateServiceImplImplTest, CheckAndUpdateReachTheEngine) {
  Register(Request(kApp, "1.0"));
  struct Case {
    bool update;
    Priority priority;
    Error error;
    Result result;
    bool foreground;
  } cases[] = {
      {false, Priority::kForeground, Error::NONE, Result::kSuccess, true},
      {false, Priority::kBackground, Error::UPDATE_CHECK_FAILED,
       Result::kUpdateCheckFailed, false},
      {true, Priority::kForeground, Error::RETRY_LATER, Result::kRetryLater,
       true},
      {true, Priority::kUnknown, Error::BAD_COMPONENT_DATA,
       Result::kInvalidArgument, false},
  };
  for (const Case& c : cases) {
    engine_->sessions.clear();
    engine_->error = c.error;
    Outcome outcome;
    if (c.update) {
      impl_->Update(kApp, "", c.priority, SameVersion::kNotAllowed, "",
                    States(outcome), Done(outcome));
    } else {
      impl_->CheckForUpdate(kApp, c.priority, SameVersion::kNotAllowed, "",
                            States(outcome), Done(outcome));
    }
    Wait(outcome);
    EXPECT_EQ(outcome.results, std::vector<Result>{c.result});
    ASSERT_EQ(engine_->sessions.size(), 1u);
    const ScriptedUpdateClient::Session& session = engine_->sessions[0];
    EXPECT_EQ(session.kind, c.update ? "update" : "check");
    EXPECT_EQ(session.is_foreground, c.foreground);
    ASSERT_TRUE(session.components[0]);
    // Only a foreground request is sent as foreground with the "ondemand" install source.
    // Background and unknown priorities send neither.
    EXPECT_EQ(session.components[0]->install_source,
              c.foreground ? "ondemand" : "");
    // The engine's checking and updated snapshots reach the caller as checking-for-updates and
    // then updated.
    ASSERT_EQ(outcome.states.size(), 2u);
    EXPECT_EQ(outcome.states[0].state, State::kCheckingForUpdates);
    EXPECT_EQ(outcome.states[1].state, State::kUpdated);
  }
}

TEST_F(UpdateServiceImplImplTest, RefusedChecksAndUpdatesNeverReachTheEngine) {
  Register(Request(kApp, "1.0"));
  SetPolicy("update", 0);
  struct Case {
    const char* app_id;
    bool update;
    Result result;
    size_t states;
  } cases[] = {
      {kApp2, false, Result::kInvalidArgument, 0},
      {kApp2, true, Result::kInvalidArgument, 0},
      {kApp, false, Result::kUpdateCheckFailed, 1},
      {kApp, true, Result::kUpdateCheckFailed, 1},
  };
  for (const Case& c : cases) {
    Outcome outcome;
    if (c.update) {
      impl_->Update(c.app_id, "", Priority::kForeground,
                    SameVersion::kNotAllowed, "", States(outcome),
                    Done(outcome));
    } else {
      impl_->CheckForUpdate(c.app_id, Priority::kForeground,
                            SameVersion::kNotAllowed, "", States(outcome),
                            Done(outcome));
    }
    Wait(outcome);
    EXPECT_EQ(outcome.results, std::vector<Result>{c.result});
    ASSERT_EQ(outcome.states.size(), c.states);
    if (c.states) {
      EXPECT_EQ(outcome.states[0].state, State::kUpdateError);
      EXPECT_EQ(outcome.states[0].error_code, static_cast<int32_t>(0x80040813));
    }
  }
  // None of these requests reached the engine.
  EXPECT_TRUE(engine_->sessions.empty());
}

TEST_F(UpdateServiceImplImplTest, UpdateAllRecordsLastCheckedOnSuccessOnly) {
  Register(Request(kUpdaterAppId, "1.0"));
  Register(Request(kApp, "1.0"));
  // The failing run comes first, so a success recorded by an earlier run cannot hide a missing
  // timestamp.
  for (Error error : {Error::UPDATE_CHECK_FAILED, Error::NONE}) {
    data_->SetLastChecked(base::Time());
    engine_->sessions.clear();
    engine_->error = error;
    Outcome outcome;
    impl_->UpdateAll(States(outcome), Done(outcome));
    Wait(outcome);
    EXPECT_EQ(outcome.results.size(), 1u);
    EXPECT_EQ(data_->GetLastChecked().is_null(), error != Error::NONE);
    ASSERT_EQ(engine_->sessions.size(), 1u);
    // A single background session covers both registered ids, the updater's own included. Two ids
    // times two scripted states give four reported states.
    EXPECT_EQ(engine_->sessions[0].ids.size(), 2u);
    EXPECT_FALSE(engine_->sessions[0].is_foreground);
    EXPECT_EQ(outcome.states.size(), 4u);
  }
}

TEST_F(UpdateServiceImplImplTest, UpdatesLeaveMatchingHistoryPairs) {
  const base::FilePath history =
      temp_.GetPath().AppendComponent(L"history.jsonl");
  OpenHistoryLogFile(history, kHistoryFileSizeLimit, UpdaterScope::kUser);
  Register(Request(kUpdaterAppId, "1.0"));
  Register(Request(kApp, "1.0"));
  Register(Request(kApp2, "1.0"));
  // The foreground update of kApp fails, which must leave one error in its END record.
  engine_->states = {ComponentState::kChecking, ComponentState::kUpdateError};
  engine_->error = Error::UPDATE_CHECK_FAILED;
  Outcome update;
  impl_->Update(kApp, "", Priority::kForeground, SameVersion::kNotAllowed, "",
                States(update), Done(update));
  Wait(update);
  engine_->states = {ComponentState::kChecking, ComponentState::kUpdated};
  engine_->error = Error::NONE;
  Outcome all;
  impl_->UpdateAll(States(all), Done(all));
  Wait(all);
  // Waits for the history writes that are done on the thread pool before the file is read.
  base::GetGlobalThreadPool()->FlushForTesting();
  // Closes the file.
  OpenHistoryLogFile(temp_.GetPath().AppendComponent(L"gone\\x.jsonl"), 0,
                     UpdaterScope::kUser);

  std::string text;
  ASSERT_TRUE(base::ReadFileToString(history, &text));
  std::map<std::string, std::vector<base::ValueDict>> pairs;
  for (const std::string& line :
       base::SplitStringByChars(text, "\n", base::WhitespaceMode::Keep,
                                base::SplitResultMode::WantNonEmpty)) {
    std::optional<base::ValueDict> record = base::ReadJsonDict(line);
    ASSERT_TRUE(record);
    const std::string* type = record->FindString("eventType");
    if (!type || *type != "UPDATE") continue;
    // Records are grouped by eventId, so each START is paired with its END.
    pairs[*record->FindString("eventId")].push_back(std::move(*record));
  }
  // One failed foreground update plus a background update for each of the three registered apps
  // gives four pairs.
  ASSERT_EQ(pairs.size(), 4u);
  int foreground = 0;
  std::set<std::string> background_apps;
  for (const auto& [id, records] : pairs) {
    ASSERT_EQ(records.size(), 2u) << id;
    const base::ValueDict& start = records[0];
    const base::ValueDict& end = records[1];
    EXPECT_EQ(*start.FindString("bound"), "START");
    EXPECT_EQ(*end.FindString("bound"), "END");
    ASSERT_TRUE(end.FindList("updateStates"));
    EXPECT_EQ(end.FindList("updateStates")->size(), 2u);
    // The next version of 2.0 comes from the scripted snapshots.
    EXPECT_EQ(*end.FindString("nextVersion"), "2.0");
    ASSERT_TRUE(end.FindString("result"));
    if (*start.FindString("priority") == "FOREGROUND") {
      ++foreground;
      EXPECT_EQ(*start.FindString("appId"), kApp);
      ASSERT_TRUE(end.FindList("errors"));
      EXPECT_EQ(end.FindList("errors")->size(), 1u);
      EXPECT_NE(*end.FindString("result"), "SUCCESS");
    } else {
      EXPECT_EQ(*start.FindString("priority"), "BACKGROUND");
      background_apps.insert(*start.FindString("appId"));
      EXPECT_FALSE(end.FindList("errors"));
    }
  }
  EXPECT_EQ(foreground, 1);
  EXPECT_EQ(background_apps.size(), 3u);
}

TEST_F(UpdateServiceImplImplTest, LicenceGateRefusesUntilInstallAcceptsIt) {
  Register(Request(kApp, "1.0"));
  // From here on, the service requires the licence before it checks or updates.
  data_->SetEulaRequired(true);
  Outcome check, update, all;
  front_->CheckForUpdate(kApp, Priority::kForeground, SameVersion::kNotAllowed,
                         "", States(check), Done(check));
  front_->Update(kApp, "", Priority::kForeground, SameVersion::kNotAllowed, "",
                 States(update), Done(update));
  front_->UpdateAll(States(all), Done(all));
  // Refused inside the calls, with no state and no engine work.
  for (Outcome* outcome : {&check, &update, &all}) {
    EXPECT_EQ(outcome->results,
              std::vector<Result>{Result::kEulaRequiredOrOemMode});
    EXPECT_TRUE(outcome->states.empty());
  }
  EXPECT_TRUE(engine_->sessions.empty());

  Outcome install;
  // An install through the front is allowed and clears the licence requirement. After it,
  // UpdateAll and CheckForUpdate succeed.
  front_->Install(Request(kApp2, "1.0"), "", "", Priority::kForeground, "",
                  States(install), Done(install));
  Wait(install);
  EXPECT_FALSE(data_->GetEulaRequired());
  Outcome after, check_after;
  front_->UpdateAll(States(after), Done(after));
  Wait(after);
  EXPECT_EQ(after.results, std::vector<Result>{Result::kSuccess});
  front_->CheckForUpdate(kApp, Priority::kForeground, SameVersion::kNotAllowed,
                         "", States(check_after), Done(check_after));
  Wait(check_after);
  EXPECT_EQ(check_after.results, std::vector<Result>{Result::kSuccess});
}

// With the licence still required, the periodic run records no start time and starts no session.
// It still removes the app that counts as uninstalled.
TEST_F(UpdateServiceImplImplTest,
       RefusedPeriodicRunOnlyRemovesUninstalledApps) {
  // Registered, but its Clients key is gone: the app counts as uninstalled.
  Register(Request(kApp, "1.0"));
  data_->SetEulaRequired(true);
  base::RunLoop loop;
  front_->RunPeriodicTasks(loop.MakeQuitClosure());
  loop.Run();
  EXPECT_FALSE(data_->GetProductVersion(kApp).IsValid());
  EXPECT_TRUE(data_->GetLastStarted().is_null());
  EXPECT_TRUE(engine_->sessions.empty());
}

TEST_F(UpdateServiceImplImplTest, LicenceAcceptedByAnAppOpensTheGate) {
  Register(Request(kApp, "1.0"));
  data_->SetEulaRequired(true);
  // The key names the same id as kApp. Its eulaaccepted value of 1 is enough to clear the
  // requirement when UpdateAll runs.
  test::WriteDword(HKEY_LOCAL_MACHINE,
                   std::wstring(kClientStateMediumKey) +
                       L"{c0ffee00-0000-4000-8000-000000000001}",
                   L"eulaaccepted", 1);
  Outcome outcome;
  front_->UpdateAll(States(outcome), Done(outcome));
  Wait(outcome);
  EXPECT_EQ(outcome.results, std::vector<Result>{Result::kSuccess});
  EXPECT_FALSE(data_->GetEulaRequired());
}

TEST_F(UpdateServiceImplImplTest, InstallRegistersAndKeepsExistingData) {
  RegistrationRequest existing = Request(kApp, "1.0");
  existing.brand_code = "OLDB";
  existing.ap = "stable";
  Register(existing);

  RegistrationRequest again = Request(kApp, "5.0");
  again.brand_code = "NEWB";
  again.ap = "beta";
  RegistrationRequest fresh = Request(kApp2, "3.0");
  fresh.brand_code = "FRSH";
  // Both requests go through Install, once over the registered kApp and once for the new kApp2.
  for (const RegistrationRequest* request : {&again, &fresh}) {
    engine_->sessions.clear();
    Outcome outcome;
    impl_->Install(*request, "client data", "index", Priority::kForeground,
                   "de", States(outcome), Done(outcome));
    Wait(outcome);
    EXPECT_EQ(outcome.results, std::vector<Result>{Result::kSuccess});
    ASSERT_EQ(engine_->sessions.size(), 1u);
    const std::optional<CrxComponent>& component =
        engine_->sessions[0].components[0];
    ASSERT_TRUE(component);
    // Installs use the "taggedmi" install source and allow an update to the same version.
    EXPECT_EQ(component->install_source, "taggedmi");
    EXPECT_TRUE(component->same_version_update_allowed);
  }
  // Installing over a registered app keeps its version and brand. It takes the new ap and
  // language.
  EXPECT_EQ(data_->GetProductVersion(kApp).GetString(), "1.0");
  EXPECT_EQ(data_->GetBrandCode(kApp), "OLDB");
  EXPECT_EQ(data_->GetAP(kApp), "beta");
  EXPECT_EQ(data_->GetLang(kApp), "de");
  // A new app is registered with the version and brand of its request.
  EXPECT_EQ(data_->GetProductVersion(kApp2).GetString(), "3.0");
  EXPECT_EQ(data_->GetBrandCode(kApp2), "FRSH");
}

TEST_F(UpdateServiceImplImplTest, InstallRefusals) {
  // Unsafe to register: refused before anything is stored.
  Outcome unsafe;
  // The id contains a backslash, so the request is refused before anything is stored or sent to
  // the engine.
  impl_->Install(Request("{a}\\{b}", "1.0"), "", "", Priority::kForeground, "",
                 States(unsafe), Done(unsafe));
  Wait(unsafe);
  EXPECT_EQ(unsafe.results, std::vector<Result>{Result::kInvalidArgument});
  EXPECT_TRUE(data_->GetAppIds().empty());

  // With the install policy at 0, the refusal comes as one error state. No registration is made
  // and no session is started.
  SetPolicy("install", 0);
  Outcome disabled;
  impl_->Install(Request(kApp, "1.0"), "", "", Priority::kForeground, "",
                 States(disabled), Done(disabled));
  Wait(disabled);
  EXPECT_EQ(disabled.results, std::vector<Result>{Result::kUpdateCheckFailed});
  ASSERT_EQ(disabled.states.size(), 1u);
  EXPECT_EQ(disabled.states[0].error_code, static_cast<int32_t>(0x80040812));
  EXPECT_FALSE(data_->GetProductVersion(kApp).IsValid());
  EXPECT_TRUE(engine_->sessions.empty());
}

// Concurrent requests and cancels: every request gets exactly one result,
// and the registrations end consistent.
TEST_F(UpdateServiceImplImplTest, ConcurrentRequestsEndConsistent) {
  // The updater and kApp are registered, so UpdateAll covers kApp, and the install of kApp is an
  // install of a registered app.
  Register(Request(kUpdaterAppId, "1.0"));
  Register(Request(kApp, "1.0"));
  struct Case {
    const char* name;
    // The first request (held by the engine), then what runs while it is.
    enum First { kInstallNew, kInstallRegistered, kUpdateAllFirst } first;
    enum Second {
      kNone,
      kUpdateAll,
      kUpdateSame,
      kCancel,
      kCancelTwice
    } second;
    Result first_result;
    std::optional<Result> second_result;
    bool new_app_registered;
  } cases[] = {
      {"two update-all at once", Case::kUpdateAllFirst, Case::kUpdateAll,
       Result::kSuccess, Result::kUpdateInProgress, false},
      {"update while the install of the same app runs",
       Case::kInstallRegistered, Case::kUpdateSame, Result::kSuccess,
       Result::kUpdateInProgress, false},
      {"cancel a running first install", Case::kInstallNew, Case::kCancel,
       Result::kUpdateCanceled, std::nullopt, false},
      {"cancel twice", Case::kInstallNew, Case::kCancelTwice,
       Result::kUpdateCanceled, std::nullopt, false},
      {"cancel a running install of a registered app", Case::kInstallRegistered,
       Case::kCancel, Result::kUpdateCanceled, std::nullopt, false},
      {"install ends before any cancel", Case::kInstallNew, Case::kNone,
       Result::kSuccess, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    data_->RemoveApp(kApp2);
    engine_->sessions.clear();
    // Held sessions stay open until they are cancelled or ReleaseAll is called, which keeps the
    // first request running while the second acts.
    engine_->hold = true;
    // The scripted states end at updating, so the held session reports progress without finishing.
    engine_->states = {ComponentState::kChecking, ComponentState::kUpdating};
    Outcome first, second;
    if (c.first == Case::kUpdateAllFirst) {
      impl_->UpdateAll(States(first), Done(first));
    } else {
      impl_->Install(
          Request(c.first == Case::kInstallNew ? kApp2 : kApp, "1.0"), "", "",
          Priority::kForeground, "", States(first), Done(first));
    }
    // Let the first request reach the engine and report its states.
    while (engine_->sessions.empty() ||
           !engine_->sessions[0].components.size()) {
      RunUntilIdle();
    }
    switch (c.second) {
      case Case::kUpdateAll:
        impl_->UpdateAll(States(second), Done(second));
        break;
      case Case::kUpdateSame:
        impl_->Update(kApp, "", Priority::kForeground, SameVersion::kNotAllowed,
                      "", States(second), Done(second));
        break;
      case Case::kCancelTwice:
        // The first cancel ends the install. The second still yields only one kUpdateCanceled
        // result for the first request.
        impl_->CancelInstalls(kApp2);
        [[fallthrough]];
      case Case::kCancel:
        impl_->CancelInstalls(c.first == Case::kInstallNew ? kApp2 : kApp);
        break;
      case Case::kNone:
        break;
    }
    // A refused second request answers on its own, before the first request is released.
    if (c.second_result) Wait(second);
    // Releasing finishes any session still open with success. Cancelled and refused sessions have
    // already completed and are skipped.
    engine_->states = {ComponentState::kUpdated};
    engine_->ReleaseAll(Error::NONE);
    Wait(first);
    // Runs the tasks posted after the first result, such as registration and cleanup, before the
    // state is checked.
    RunUntilIdle();
    EXPECT_EQ(first.results, std::vector<Result>{c.first_result});
    if (c.second_result) {
      EXPECT_EQ(second.results, std::vector<Result>{*c.second_result});
    } else {
      EXPECT_TRUE(second.results.empty());
    }
    // A cancelled first install leaves no registration; others stay.
    EXPECT_EQ(data_->GetProductVersion(kApp2).IsValid(), c.new_app_registered);
    // kApp stays at 1.0 in every case, including a reinstall or cancel of that registered app.
    EXPECT_EQ(data_->GetProductVersion(kApp).GetString(), "1.0");
    // A finished install has left the cancellation table.
    const size_t sessions = engine_->sessions.size();
    // Cancels are counted before and after cancelling both apps. Equal counts show that no
    // finished install could still be reached.
    int cancels_before = 0;
    for (const auto& session : engine_->sessions)
      cancels_before += session.cancels;
    impl_->CancelInstalls(kApp);
    impl_->CancelInstalls(kApp2);
    int cancels_after = 0;
    for (const auto& session : engine_->sessions)
      cancels_after += session.cancels;
    EXPECT_EQ(cancels_after, cancels_before);
    // The extra cancels also started no new engine session.
    EXPECT_EQ(engine_->sessions.size(), sessions);
  }
}

TEST_F(UpdateServiceImplImplTest, CancelReachesEveryRunningInstallOfTheApp) {
  engine_->hold = true;
  Outcome first, second;
  impl_->Install(Request(kApp, "1.0"), "", "", Priority::kForeground, "",
                 States(first), Done(first));
  impl_->Install(Request(kApp2, "1.0"), "", "", Priority::kForeground, "",
                 States(second), Done(second));
  while (engine_->sessions.size() < 2) RunUntilIdle();
  // Only the session holding kApp sees the cancel. The other install stays held until it is
  // released and then succeeds.
  impl_->CancelInstalls(kApp);
  Wait(first);
  EXPECT_EQ(first.results, std::vector<Result>{Result::kUpdateCanceled});
  EXPECT_EQ(engine_->sessions[0].cancels, 1);
  EXPECT_EQ(engine_->sessions[1].cancels, 0);
  engine_->ReleaseAll(Error::NONE);
  Wait(second);
  EXPECT_EQ(second.results, std::vector<Result>{Result::kSuccess});
}

TEST_F(UpdateServiceImplImplTest, CompanionInstallRunsTheContinuationAnyway) {
  // Not asked: the continuation runs later, nothing is registered.
  bool ran = false;
  // Not asked to install: the continuation is posted for a later task and not run inside the call.
  impl_->MaybeInstallEnterpriseCompanionAppOTA(
      base::BindOnce([](bool* ran) { *ran = true; }, &ran), false);
  EXPECT_FALSE(ran);
  RunUntilIdle();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(engine_->sessions.empty());

  // A failing install still reaches the continuation, and the companion
  // stays registered at 0.0.0.0.
  engine_->error = Error::SERVICE_FAILED;
  base::RunLoop loop;
  impl_->MaybeInstallEnterpriseCompanionAppOTA(loop.MakeQuitClosure(), true);
  loop.Run();
  EXPECT_EQ(data_->GetProductVersion(kEnterpriseCompanionAppId).GetString(),
            "0.0.0.0");
  ASSERT_EQ(engine_->sessions.size(), 1u);
  EXPECT_EQ(engine_->sessions[0].kind, "install");
  ASSERT_TRUE(engine_->sessions[0].components[0]);
  EXPECT_EQ(engine_->sessions[0].components[0]->install_source, "policy");
  EXPECT_TRUE(engine_->pings.empty());
}

TEST_F(UpdateServiceImplImplTest, PeriodicTasksRunOneAtATime) {
  std::vector<std::string> log;
  base::RunLoop loop;
  base::RepeatingClosure quit = loop.MakeQuitClosure();
  // Each task logs its start and then finishes on a later task by calling TaskDone. Only the task
  // built with last set quits the loop.
  auto task = [&](std::string name, bool last) {
    return base::BindOnce(
        [](std::vector<std::string>* log, UpdateServiceImplImpl* service,
           std::string name, bool last, base::RepeatingClosure quit) {
          log->push_back(name + " start");
          // Finishes on a later task; the next must wait for it.
          base::GetCurrentSequencedTaskRunner()->PostTask(
              FROM_HERE,
              base::BindOnce(
                  [](std::vector<std::string>* log,
                     UpdateServiceImplImpl* service, std::string name,
                     bool last, base::RepeatingClosure quit) {
                    log->push_back(name + " done");
                    service->TaskDone();
                    if (last) quit.Run();
                  },
                  log, service, name, last, quit));
        },
        &log, impl_.get(), std::move(name), last, quit);
  };
  std::vector<base::OnceClosure> first;
  first.push_back(task("a", false));
  first.push_back(task("b", false));
  impl_->AddPeriodicTasks(std::move(first));
  std::vector<base::OnceClosure> second;
  second.push_back(task("c", true));
  // A second batch added while the first is running is queued behind it.
  impl_->AddPeriodicTasks(std::move(second));
  loop.Run();
  // Each task must finish before the next starts, across both batches.
  EXPECT_EQ(log, (std::vector<std::string>{"a start", "a done", "b start",
                                           "b done", "c start", "c done"}));
}

}  // namespace
}  // namespace updater
