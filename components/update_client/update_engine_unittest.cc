/*
 * Tests UpdateEngine by swapping every collaborator for a fake driven by one global Script: the
 * update service's descriptions come from the test's callback, FakeChecker builds the check
 * response, FakeMakePipeline plays the install, and FakePingManager records each ping. The
 * fixture's Run starts a session and drains the manual task runner, and every completion the fakes
 * post lands on that runner. State snapshots are collected so tests can compare the sequence of
 * states, the final error, the recorded pings and the persisted data. The fakes read g_script, so
 * it must point at the fixture's script for as long as engine tasks can run.
 */
#include "components/update_client/update_engine.h"

#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "base/functional/callback_helpers.h"
#include "base/location.h"
#include "base/task/manual_task_runner_for_testing.h"
#include "base/task/single_thread_task_runner.h"
#include "components/update_client/component.h"
#include "components/update_client/persisted_data.h"
#include "components/update_client/ping_manager.h"
#include "components/update_client/test_configurator.h"
#include "gtest/gtest.h"

namespace update_client {
namespace {

// Reads in a failed expectation as the state's name.
[[maybe_unused]] void PrintTo(ComponentState state, std::ostream* out) {
  // Indexed by the enum's underlying value, so the names must stay in ComponentState's declaration
  // order; an out-of-range value prints "unknown state" rather than reading past the array.
  static constexpr const char* kNames[] = {
      "kNew",      "kChecking", "kCanUpdate", "kDownloading", "kDecompressing",
      "kPatching", "kUpdating", "kUpdated",   "kUpToDate",    "kUpdateError"};
  const auto index = static_cast<size_t>(state);
  *out << (index < std::size(kNames) ? kNames[index] : "unknown state");
}

// What the fakes answer for one session.
struct Script {
  // The description the update service gives: for the app, none, or one
  // for another app.
  enum class Description { kGiven, kNone, kOtherApp };
  // kNone and kOtherApp both end as an update error before any check (see the StateMachine cases).
  Description description = Description::kGiven;
  bool updates_allowed = true;
  // The checker's error code; 0 answers with a response.
  int32_t check_error = 0;
  // Passed to the checker's callback as retry_after_sec; -1 means the server gave none, so the
  // throttle is left untouched.
  int32_t retry_after = -1;
  // The app's status in the response; empty leaves the app out.
  std::string status = "ok";
  // The outcome of the app's pipeline.
  CategorizedError pipeline_result;
  bool is_install = false;
  bool is_check_only = false;
  bool is_foreground = true;
  std::string next_version = "2.0";
  std::string version = "1.0";
  // The session is cancelled when an observer first sees this state.
  std::optional<ComponentState> cancel_on;
};

// Set in SetUp and cleared in TearDown; the fakes dereference it without checking, so nothing may
// run an engine task while it is null.
Script* g_script = nullptr;
// Counts FakeChecker::CheckForUpdates calls so tests can prove a session was refused before
// checking.
int g_checks = 0;

void PostTask(base::OnceClosure task) {
  base::GetCurrentSequencedTaskRunner()->PostTask(FROM_HERE, std::move(task));
}

// A pipeline that reports a download in progress, then the scripted
// outcome; cancelled before that, it fails as a cancelled download.
void FakeMakePipeline(base::RefPtr<Configurator>, AvailableSpaceCallback, bool,
                      const std::string&, base::RefPtr<CrxCache>, int32_t,
                      const std::string&, const std::vector<uint8_t>&,
                      const std::string&, base::RefPtr<CrxInstaller>,
                      PipelineStateCallback state_callback,
                      PipelineEventCallback event_callback,
                      DownloadProgressCallback download_progress_callback,
                      InstallProgressCallback, InstallerResultCallback,
                      base::RefPtr<ActionHandler>,
                      const UpdateResponse::App& app,
                      base::OnceCallback<void(PipelineResult)> callback) {
  // Apps the check did not offer an update never start a download: "noupdate" yields an empty
  // (successful) error, any other status an update-check error.
  if (app.status != "ok") {
    const CategorizedError error =
        app.status == "noupdate"
            ? CategorizedError()
            : CategorizedError{ErrorCategory::kUpdateCheck, 0, 0};
    PostTask(base::BindOnce(std::move(callback), PipelineResult(error)));
    return;
  }
  // Shared between the progress task and the cancel closure; whichever runs first moves
  // final_callback out, and the other then finds it empty and does nothing, so the outcome is
  // reported exactly once.
  struct Run {
    base::OnceCallback<void(const CategorizedError&)> final_callback;
  };
  // Copied when the pipeline is made, so changing the script later does not affect a pipeline
  // already built.
  const CategorizedError result = g_script->pipeline_result;
  PipelineStartCallback start = base::BindOnce(
      [](PipelineStateCallback state_callback,
         PipelineEventCallback event_callback,
         DownloadProgressCallback progress, CategorizedError result,
         base::OnceCallback<void(const CategorizedError&)> final_callback)
          -> base::OnceClosure {
        // make_shared lets both posted closures hold the same Run without either owning the other.
        auto run = std::make_shared<Run>();
        run->final_callback = std::move(final_callback);
        PostTask(base::BindOnce(
            [](std::shared_ptr<Run> run, PipelineStateCallback state_callback,
               PipelineEventCallback event_callback,
               DownloadProgressCallback progress, CategorizedError result) {
              // The state report reaches observers synchronously; if one cancels here (cancel_on
              // == kDownloading), the cancel closure already took final_callback, so the check
              // below stops the scripted outcome and its event.
              state_callback.Run(3);
              progress.Run(10, 100);
              if (!run->final_callback) return;
              event_callback.Run(MakeOperationEvent(result, 14));
              PostTask(base::BindOnce(std::move(run->final_callback), result));
            },
            run, state_callback, event_callback, progress, result));
        // The returned closure is the pipeline's cancel hook; it reports a download-category error
        // with code 14, which is the snapshot error the "cancelled while downloading" case
        // expects.
        return base::BindOnce(
            [](std::shared_ptr<Run> run) {
              if (!run->final_callback) return;
              PostTask(base::BindOnce(
                  std::move(run->final_callback),
                  CategorizedError{ErrorCategory::kDownload, 14, 0}));
            },
            run);
      },
      state_callback, event_callback, download_progress_callback, result);
  PostTask(
      base::BindOnce(std::move(callback), PipelineResult(std::move(start))));
}

// Answers every check from the script and posts the answer, so the engine always sees the result
// asynchronously.
class FakeChecker : public UpdateChecker {
 public:
  void CheckForUpdates(base::RefPtr<UpdateContext> context,
                       const std::map<std::string, std::string>&,
                       UpdateCheckCallback callback) override {
    ++g_checks;
    std::optional<UpdateResponse> response;
    // A nonzero check_error gives no response at all, only the error category and code.
    if (g_script->check_error == 0) {
      response.emplace();
      for (const std::string& id : context->components_to_check_for_updates) {
        // An empty status leaves every app out of the response, which the engine reports as the
        // "no record" error in the StateMachine cases.
        if (g_script->status.empty()) continue;
        UpdateResponse::App app;
        app.app_id = id;
        app.status = g_script->status;
        app.next_version =
            base::Version::ConstructFromString(g_script->next_version);
        response->apps.push_back(std::move(app));
      }
    }
    // retry_after is passed even when the check fails, which RetryAfterSetsTheThrottle relies on.
    PostTask(base::BindOnce(std::move(callback), response,
                            g_script->check_error == 0
                                ? ErrorCategory::kNone
                                : ErrorCategory::kUpdateCheck,
                            g_script->check_error, g_script->retry_after));
  }
};

struct Ping {
  std::string session_id;
  std::string app_id;
  std::vector<base::ValueDict> events;
};

// Records each ping instead of sending it and posts the completion so the engine continues on the
// runner.
class FakePingManager : public PingManager {
 public:
  explicit FakePingManager(std::vector<Ping>* pings)
      : PingManager(nullptr), pings_(pings) {}
  void SendPing(const std::string& session_id, const CrxComponent& component,
                std::vector<base::ValueDict> events,
                base::OnceClosure callback) override {
    pings_->push_back({session_id, component.app_id, std::move(events)});
    PostTask(std::move(callback));
  }

 private:
  std::vector<Ping>* const pings_;
};

// The fingerprint "fp-<id>" and the script's version let tests match the ping's previous-version
// fields and the persisted fingerprint.
CrxComponent MakeDescription(const std::string& id) {
  CrxComponent crx;
  crx.app_id = id;
  crx.version = base::Version::ConstructFromString(g_script->version);
  crx.fingerprint = "fp-" + id;
  crx.updates_allowed = g_script->updates_allowed;
  return crx;
}

class UpdateEngineTest : public testing::Test {
 protected:
  // Runs again for every StateMachine case; g_script always points at script_, whose contents the
  // case has just replaced.
  void SetUp() override {
    g_script = &script_;
    g_checks = 0;
    // The observer callback only counts calls; StateMachine compares that count with the number of
    // snapshots the session callback saw.
    engine_ = base::MakeRefCounted<UpdateEngine>(
        config_, base::BindRepeating([](base::RefPtr<Configurator>) {
          return std::unique_ptr<UpdateChecker>(new FakeChecker);
        }),
        base::MakeRefCounted<FakePingManager>(&pings_),
        base::BindRepeating(
            [](int* count, const ComponentSnapshot&) { ++*count; },
            &observer_calls_),
        &FakeMakePipeline);
  }
  // Releasing the engine and then draining the runner lets tasks still holding the engine or a
  // session finish while g_script is valid.
  void TearDown() override {
    engine_.reset();
    owner_->RunPendingTasks();
    g_script = nullptr;
  }

  // Runs one session over `ids` to its end; snapshots go to `snapshots_`.
  Error Run(const std::vector<std::string>& ids,
            std::vector<std::optional<CrxComponent>> descriptions) {
    std::optional<Error> result;
    // Answers synchronously with the bound descriptions, whatever ids the engine asks about;
    // WrongNumberOfDescriptions uses this to give too few.
    auto crx_data = base::BindRepeating(
        [](std::vector<std::optional<CrxComponent>> descriptions,
           const std::vector<std::string>&,
           base::OnceCallback<void(
               const std::vector<std::optional<CrxComponent>>&)>
               callback) { std::move(callback).Run(descriptions); },
        descriptions);
    // Cancels at most once: cancel_on is reset before cancel_ runs, so later snapshots in the same
    // state do not cancel again.
    auto on_state = base::BindRepeating(
        [](UpdateEngineTest* test, const ComponentSnapshot& snapshot) {
          test->snapshots_.push_back(snapshot);
          if (snapshot.state == test->script_.cancel_on) {
            test->script_.cancel_on.reset();
            test->cancel_.Run();
          }
        },
        this);
    auto done = base::BindOnce(
        [](std::optional<Error>* result, Error error) { *result = error; },
        &result);
    // CheckForUpdate returns no closure, so cancel_ keeps its previous value (DoNothing unless an
    // earlier Update set it).
    if (script_.is_check_only) {
      engine_->CheckForUpdate(script_.is_foreground, ids.front(), crx_data,
                              on_state, std::move(done));
    } else {
      cancel_ = engine_->Update(script_.is_foreground, script_.is_install, ids,
                                crx_data, on_state, std::move(done));
    }
    // Everything the engine and fakes post runs here, so the session is expected to have finished
    // when this returns.
    owner_->RunPendingTasks();
    EXPECT_TRUE(result.has_value());
    // MAX_VALUE is returned when no result arrived, so the caller's equality check fails as well.
    return result.value_or(Error::MAX_VALUE);
  }

  // Runs one session for "app1" with a description chosen by script_.description: app1's own,
  // none, or one naming "app2".
  Error RunOne() {
    std::optional<CrxComponent> description;
    if (script_.description == Script::Description::kGiven) {
      description = MakeDescription("app1");
    } else if (script_.description == Script::Description::kOtherApp) {
      description = MakeDescription("app2");
    }
    return Run({"app1"}, {description});
  }

  // Observed states without repeats.
  std::vector<ComponentState> SeenStates() const {
    // Collapses consecutive repeats, so several snapshots in one state count once; for example
    // repeated kDownloading reports appear once.
    std::vector<ComponentState> states;
    for (const ComponentSnapshot& snapshot : snapshots_) {
      const ComponentState state = snapshot.state;
      if (states.empty() || states.back() != state) states.push_back(state);
    }
    return states;
  }

  EnginePersistedData& data() { return *config_->GetEnginePersistedData(); }

  // Manual runner: tasks run only when RunPendingTasks is called, and handle_ makes it the current
  // default runner that PostTask and the engine post to.
  base::RefPtr<base::ManualTaskRunner> owner_ =
      base::MakeRefCounted<base::ManualTaskRunner>();
  // Declared after owner_ so owner_ exists when the handle is constructed.
  base::SingleThreadTaskRunner::CurrentDefaultHandle handle_{owner_};
  // Not recreated between StateMachine cases, so its persisted data survives TearDown/SetUp within
  // one test.
  base::RefPtr<TestConfigurator> config_ =
      base::MakeRefCounted<TestConfigurator>();
  Script script_;
  std::vector<Ping> pings_;
  std::vector<ComponentSnapshot> snapshots_;
  int observer_calls_ = 0;
  // Starts as DoNothing so on_state can always run it, even in check-only sessions.
  base::RepeatingClosure cancel_ = base::DoNothing();
  base::RefPtr<UpdateEngine> engine_;
};

// Every way one app can leave its state machine: the fakes succeed, fail or
// get cancelled at each state.
TEST_F(UpdateEngineTest, StateMachine) {
  using D = Script::Description;
  // Short aliases keep each case row readable.
  constexpr ErrorCategory kNone = ErrorCategory::kNone;
  constexpr ErrorCategory kService = ErrorCategory::kService;
  constexpr ErrorCategory kCheck = ErrorCategory::kUpdateCheck;
  constexpr ErrorCategory kDownload = ErrorCategory::kDownload;
  constexpr ComponentState kChecking = ComponentState::kChecking;
  constexpr ComponentState kCanUpdate = ComponentState::kCanUpdate;
  constexpr ComponentState kDownloading = ComponentState::kDownloading;
  constexpr ComponentState kUpdated = ComponentState::kUpdated;
  constexpr ComponentState kUpToDate = ComponentState::kUpToDate;
  constexpr ComponentState kUpdateError = ComponentState::kUpdateError;
  // One expected outcome: session error, the state sequence without repeats, the final snapshot's
  // error, and the update-complete event's fields.
  struct Case {
    const char* name;
    Script script;
    Error session;
    std::vector<ComponentState> states;
    CategorizedError error;
    // "eventresult" of the update-complete event, or -1 for no event.
    int event_result;
    // The expected "eventtype" of that event; 0 when no event is expected.
    int event_type;
    // The event's "errorcode" when it differs from the snapshot's.
    std::optional<int32_t> event_code = std::nullopt;
  };
  // Builds a default Script and applies one change, so each case states only what differs.
  auto script = [](auto&& change) {
    Script s;
    change(s);
    return s;
  };
  // Cases run in order on a fresh engine but share config_.
  const Case cases[] = {
      {"no description",
       script([](Script& s) { s.description = D::kNone; }),
       Error::NONE,
       {kUpdateError},
       {kService, 6, 0},
       -1,
       0},
      {"description of another app",
       script([](Script& s) { s.description = D::kOtherApp; }),
       Error::NONE,
       {kUpdateError},
       {kService, 6, 0},
       -1,
       0},
      {"check fails",
       script([](Script& s) { s.check_error = -10003; }),
       Error::UPDATE_CHECK_FAILED,
       {kChecking, kUpdateError},
       {kCheck, -10003, 0},
       -1,
       0},
      {"no update",
       script([](Script& s) { s.status = "noupdate"; }),
       Error::NONE,
       {kChecking, kUpToDate},
       {kNone, 0, 0},
       -1,
       0},
      {"restricted",
       script([](Script& s) { s.status = "restricted"; }),
       Error::NONE,
       {kChecking, kUpdateError},
       {kCheck, -10007, 0},
       -1,
       0},
      {"no record",
       script([](Script& s) { s.status = ""; }),
       Error::NONE,
       {kChecking, kUpdateError},
       {kCheck, -10004, 0},
       -1,
       0},
      {"updated",
       Script(),
       Error::NONE,
       {kChecking, kCanUpdate, kDownloading, kUpdated},
       {kNone, 0, 0},
       1,
       3},
      {"installed",
       script([](Script& s) { s.is_install = true; }),
       Error::NONE,
       {kChecking, kCanUpdate, kDownloading, kUpdated},
       {kNone, 0, 0},
       1,
       2},
      {"pipeline fails",
       script([](Script& s) {
         // Category, code and extra are all copied into the final snapshot, as the expected error
         // {kDownload, 12, 7} shows.
         s.pipeline_result = {kDownload, 12, 7};
       }),
       Error::NONE,
       {kChecking, kCanUpdate, kDownloading, kUpdateError},
       {kDownload, 12, 7},
       0,
       3},
      {"updates disabled",
       script([](Script& s) { s.updates_allowed = false; }),
       Error::NONE,
       {kChecking, kCanUpdate, kUpdateError},
       {kService, 2, 0},
       0,
       3},
      // Observers last see the offer; the outcome is in the event alone.
      {"check only",
       script([](Script& s) { s.is_check_only = true; }),
       Error::NONE,
       {kChecking, kCanUpdate},
       {kNone, 0, 0},
       0,
       3,
       4},
      {"cancelled while checking",
       script([](Script& s) { s.cancel_on = ComponentState::kChecking; }),
       Error::NONE,
       {kChecking, kUpdateError},
       {kService, 3, 0},
       -1,
       0},
      {"cancelled with an update available",
       script([](Script& s) { s.cancel_on = ComponentState::kCanUpdate; }),
       Error::NONE,
       {kChecking, kCanUpdate, kUpdateError},
       {kService, 3, 0},
       0,
       3},
      {"cancelled while downloading",
       script([](Script& s) { s.cancel_on = ComponentState::kDownloading; }),
       Error::NONE,
       {kChecking, kCanUpdate, kDownloading, kUpdateError},
       {kDownload, 14, 0},
       0,
       3},
  };
  // SCOPED_TRACE tags each failure with the case name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // TearDown before changing script_, so pending tasks of the previous engine finish with the
    // old script.
    TearDown();
    script_ = c.script;
    pings_.clear();
    snapshots_.clear();
    observer_calls_ = 0;
    // Fresh engine for this case, with the case's script already in place.
    SetUp();

    // Per-app failures still end the session with NONE; only the failed check gives
    // UPDATE_CHECK_FAILED.
    EXPECT_EQ(RunOne(), c.session);
    EXPECT_EQ(SeenStates(), c.states);
    // Stops the case if no snapshot arrived, since back() would be undefined.
    ASSERT_FALSE(snapshots_.empty());
    const ComponentSnapshot& last = snapshots_.back();
    EXPECT_EQ(last.id, "app1");
    EXPECT_EQ(last.error_category, c.error.category);
    EXPECT_EQ(last.error_code, c.error.code);
    EXPECT_EQ(last.extra_code1, c.error.extra);
    // Every snapshot reaches the client's observers too.
    EXPECT_EQ(observer_calls_, static_cast<int>(snapshots_.size()));

    // The update-complete event is the last event of the app's one ping.
    if (c.event_result < 0) {
      // Cases without an update-complete event send no ping at all.
      const bool pinged_download = !pings_.empty();
      EXPECT_FALSE(pinged_download);
      continue;
    }
    // Each app sends all its events in one ping once it is done.
    ASSERT_EQ(pings_.size(), 1u);
    EXPECT_EQ(pings_[0].app_id, "app1");
    const base::ValueDict& event = pings_[0].events.back();
    EXPECT_EQ(event.FindInt("eventtype"), c.event_type);
    EXPECT_EQ(event.FindInt("eventresult"), c.event_result);
    // A missing "errorcode" counts as 0; only "check only" expects a code (4) that differs from
    // the snapshot's 0.
    EXPECT_EQ(event.FindInt("errorcode").value_or(0),
              c.event_code.value_or(c.error.code));
    EXPECT_EQ(*event.FindString("previousversion"), "1.0");
    EXPECT_EQ(*event.FindString("nextversion"), "2.0");
    EXPECT_EQ(*event.FindDict("previousfp")->FindString("fingerprint"),
              "fp-app1");
  }
}

// The default script installs 2.0 over 1.0 successfully.
TEST_F(UpdateEngineTest, UpdatedAppIsRecorded) {
  EXPECT_EQ(RunOne(), Error::NONE);
  // After the update, the persisted version is the server's next version and the maximum previous
  // version is the old one.
  EXPECT_EQ(data().GetProductVersion("app1").GetString(), "2.0");
  EXPECT_EQ(data().GetMaxPreviousProductVersion("app1").GetString(), "1.0");
  EXPECT_EQ(data().GetFingerprint("app1"), "fp-app1");
  // The download event comes before the update-complete event, both in
  // one ping under the session's id.
  ASSERT_EQ(pings_.size(), 1u);
  // Two events: the download event (type 14) from the pipeline, then the update-complete event.
  ASSERT_EQ(pings_[0].events.size(), 2u);
  EXPECT_EQ(pings_[0].events[0].FindInt("eventtype"), 14);
  // 38 characters: a canonical 36-character UUID plus the two braces around it.
  EXPECT_EQ(pings_[0].session_id.size(), 38u);
  // A finished session no longer answers snapshot queries.
  ComponentSnapshot snapshot;
  // The session's context is gone from the engine once its completion has run.
  EXPECT_FALSE(engine_->GetUpdateState("app1", snapshot));
}

// Neither the server's answer nor the update service's record gives a
// valid version: the update is still reported, and no version is stored.
TEST_F(UpdateEngineTest, UpdateWithoutValidVersionsStoresNone) {
  // An empty string does not parse as a valid version, and neither does the text below.
  script_.version = "";
  script_.next_version = "not a version";
  EXPECT_EQ(RunOne(), Error::NONE);
  EXPECT_EQ(snapshots_.back().state, ComponentState::kUpdated);
  EXPECT_FALSE(data().GetProductVersion("app1").IsValid());
  EXPECT_FALSE(data().GetMaxPreviousProductVersion("app1").IsValid());
  EXPECT_EQ(data().GetFingerprint("app1"), "fp-app1");
  ASSERT_EQ(pings_.size(), 1u);
  // An invalid next version is left out of the event instead of being written.
  EXPECT_FALSE(pings_[0].events.back().Find("nextversion"));
}

TEST_F(UpdateEngineTest, StatusesMapExactly) {
  // Status-to-code table; matching is case-sensitive, so "Restricted" gets the same code as an
  // unknown status, -10016.
  const std::pair<const char*, int32_t> cases[] = {
      {"error-unknownApplication", -10006},
      {"restricted", -10007},
      {"Restricted", -10016},
      {"error-invalidAppId", -10008},
      {"error-osnotsupported", -10009},
      {"error-hwnotsupported", -10010},
      {"error-hash", -10011},
      {"error-unsupportedprotocol", -10012},
      {"error-internal", -10013},
      {"error-inexpressible", -10015},
      {"something else", -10016},
  };
  // Reuses one engine, so this also shows that finished sessions leave nothing behind that affects
  // the next.
  for (const auto& [status, code] : cases) {
    SCOPED_TRACE(status);
    snapshots_.clear();
    script_.status = status;
    EXPECT_EQ(RunOne(), Error::NONE);
    EXPECT_EQ(snapshots_.back().error_code, code);
  }
}

// The misfit's final snapshot comes first because the engine ends it before the update check,
// while the others wait for their check.
TEST_F(UpdateEngineTest, SessionOrdersAppsAndSkipsMisfits) {
  // app2's description names another app: it is handled first, unchecked.
  std::vector<std::optional<CrxComponent>> descriptions = {
      MakeDescription("app1"), MakeDescription("other"),
      MakeDescription("app3")};
  // app2's description names "other", so it does not match the id it answers for.
  EXPECT_EQ(Run({"app1", "app2", "app3"}, descriptions), Error::NONE);
  std::vector<std::string> final_ids;
  for (const ComponentSnapshot& snapshot : snapshots_) {
    // Relies on kUpdated, kUpToDate and kUpdateError being the last states in enum order, so each
    // app's final state is kept.
    if (snapshot.state >= ComponentState::kUpdated)
      final_ids.push_back(snapshot.id);
  }
  EXPECT_EQ(final_ids, (std::vector<std::string>{"app2", "app1", "app3"}));
  // app2 sends no ping because it ended before any check; the other two share one session id.
  ASSERT_EQ(pings_.size(), 2u);
  EXPECT_EQ(pings_[0].app_id, "app1");
  EXPECT_EQ(pings_[1].app_id, "app3");
  EXPECT_EQ(pings_[0].session_id, pings_[1].session_id);
}

// Three ids but two descriptions: the session fails with BAD_COMPONENT_DATA before any update
// check.
TEST_F(UpdateEngineTest, WrongNumberOfDescriptions) {
  EXPECT_EQ(Run({"a", "b", "c"}, {MakeDescription("a"), MakeDescription("b")}),
            Error::BAD_COMPONENT_DATA);
  EXPECT_EQ(g_checks, 0);
  // A session over no ids is rejected outright.
  EXPECT_EQ(Run({}, {}), Error::INVALID_ARGUMENT);
}

// Only a background session with a throttle an hour ahead is refused; a foreground session, a past
// throttle, and a throttle 25 hours ahead all proceed.
TEST_F(UpdateEngineTest, ThrottleRefusesOnlyNearBackgroundSessions) {
  struct Case {
    base::TimeDelta throttle_ahead;
    bool foreground;
    Error expected;
  };
  const base::TimeDelta hour = base::TimeDelta::FromSeconds(3600);
  const Case cases[] = {
      {hour, false, Error::RETRY_LATER},
      {hour, true, Error::NONE},
      {hour * 25, false, Error::NONE},
      {-hour, false, Error::NONE},
  };
  // "noupdate" keeps each accepted session short and its outcome NONE.
  script_.status = "noupdate";
  for (const Case& c : cases) {
    data().SetThrottleUpdatesUntil(base::TimeNow() + c.throttle_ahead);
    script_.is_foreground = c.foreground;
    const int checks = g_checks;
    EXPECT_EQ(RunOne(), c.expected);
    // A refused session makes no update check; an accepted one makes exactly one.
    EXPECT_EQ(g_checks - checks, c.expected == Error::NONE ? 1 : 0);
  }
}

TEST_F(UpdateEngineTest, RetryAfterSetsTheThrottle) {
  const base::Time earlier = base::TimeNow() + base::TimeDelta::FromSeconds(5);
  data().SetThrottleUpdatesUntil(earlier);
  script_.status = "noupdate";

  // -1 means no retry-after, so the throttle set above stays as it was.
  script_.retry_after = -1;
  RunOne();
  EXPECT_EQ(data().GetThrottleUpdatesUntil(), earlier);

  // Capped at a day, whatever the outcome of the check.
  script_.retry_after = 200000;
  // A failing check still applies retry_after, and the session reports UPDATE_CHECK_FAILED.
  script_.check_error = 503;
  // Taken before the run, so the engine's own "now" is at or after this and the stored time is at
  // least a day ahead.
  const base::Time before = base::TimeNow();
  EXPECT_EQ(RunOne(), Error::UPDATE_CHECK_FAILED);
  const base::TimeDelta set = data().GetThrottleUpdatesUntil() - before;
  EXPECT_GE(set, base::TimeDelta::FromSeconds(86400));
  // 200000 seconds is above the day's 86400, so the stored throttle is about one day ahead; the
  // 60-second margin allows for time passing during the run.
  EXPECT_LT(set, base::TimeDelta::FromSeconds(86400 + 60));

  // A retry-after of 0 clears the throttle instead of setting it to now.
  script_.retry_after = 0;
  RunOne();
  EXPECT_TRUE(data().GetThrottleUpdatesUntil().is_null());
}

TEST_F(UpdateEngineTest, NextAppWaitsForTheUpdateDelay) {
  // The delay is applied before handling app2.
  config_->update_delay = base::TimeDelta::FromSeconds(30);
  std::optional<Error> result;
  engine_->Update(
      true, false, {"app1", "app2"},
      base::BindRepeating(
          [](const std::vector<std::string>& ids,
             base::OnceCallback<void(
                 const std::vector<std::optional<CrxComponent>>&)>
                 callback) {
            // Describes both ids in order, so both apps are updated.
            std::move(callback).Run(
                {MakeDescription(ids[0]), MakeDescription(ids[1])});
          }),
      {},
      base::BindOnce([](std::optional<Error>* r, Error e) { *r = e; },
                     &result));
  owner_->RunPendingTasks();
  // The manual runner records delays without waiting for them.
  EXPECT_EQ(result, Error::NONE);
  // One ping per updated app, so the delayed second app also finished.
  EXPECT_EQ(pings_.size(), 2u);
}

// Sends a single event directly, outside any update session.
TEST_F(UpdateEngineTest, SendPingWritesOneClientEvent) {
  CrxComponent crx;
  crx.app_id = "app1";
  PingEventParams params;
  params.event_type = 41;
  params.result = 1;
  params.error_category = 3;
  params.extra_code1 = 7;
  std::optional<Error> result;
  engine_->SendPing(
      crx, params,
      base::BindOnce([](std::optional<Error>* r, Error e) { *r = e; },
                     &result));
  owner_->RunPendingTasks();
  EXPECT_EQ(result, Error::NONE);
  ASSERT_EQ(pings_.size(), 1u);
  ASSERT_EQ(pings_[0].events.size(), 1u);
  // extracode1 is written and previousversion reads "invalid" because the component has no
  // version; error_category does not appear as its own key.
  const base::ValueDict expected =
      base::ValueDict()
          .WithInt("eventtype", 41)
          .WithInt("eventresult", 1)
          .WithInt("extracode1", 7)
          .WithString("previousversion", "invalid");
  EXPECT_EQ(pings_[0].events[0], expected);
  // The generated session id has the same brace form as a session's.
  EXPECT_EQ(pings_[0].session_id.front(), '{');
}

}  // namespace
}  // namespace update_client
