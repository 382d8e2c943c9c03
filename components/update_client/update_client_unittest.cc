/*
 * Tests UpdateClientImpl's scheduling on a manual task runner, so work the client posts runs only
 * when a test calls RunPendingTasks. The crx data callback parks each session in sessions_ until
 * Finish answers it with one empty description, which lets the test decide when each task ends.
 * NeverChecker fails the test if an update check is ever requested, and HeldPingManager keeps ping
 * completions. Record appends each caller's result with a label, so results_ shows the order in
 * which tasks completed.
 */
#include "components/update_client/update_client.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/task/manual_task_runner_for_testing.h"
#include "base/task/single_thread_task_runner.h"
#include "components/update_client/ping_manager.h"
#include "components/update_client/test_configurator.h"
#include "components/update_client/update_client_impl.h"
#include "gtest/gtest.h"

namespace update_client {
namespace {

using Descriptions = std::vector<std::optional<CrxComponent>>;

// Keeps every ping's completion until the test releases it.
class HeldPingManager : public PingManager {
 public:
  // The base gets a null configurator; only SendPing is overridden.
  explicit HeldPingManager(std::vector<base::OnceClosure>* held)
      : PingManager(nullptr), held_(held) {}
  void SendPing(const std::string&, const CrxComponent&,
                std::vector<base::ValueDict>,
                base::OnceClosure callback) override {
    // The completion is not run here; the test runs it later from held_pings_.
    held_->push_back(std::move(callback));
  }

 private:
  std::vector<base::OnceClosure>* const held_;
};

class NeverChecker : public UpdateChecker {
 public:
  void CheckForUpdates(base::RefPtr<UpdateContext>,
                       const std::map<std::string, std::string>&,
                       UpdateCheckCallback) override {
    // Finish always answers with no description, so the engine should never reach an update check
    // in these tests.
    ADD_FAILURE() << "no app has a description";
  }
};

class RecordingObserver : public UpdateClient::Observer {
 public:
  void OnComponentChange(const ComponentSnapshot& snapshot) override {
    // Records the id of each snapshot in the order the snapshots arrive.
    ids.push_back(snapshot.id);
  }
  std::vector<std::string> ids;
};

// Sessions wait for their descriptions until the test answers them, so the
// test decides when each task ends.
class UpdateClientTest : public testing::Test {
 protected:
  void SetUp() override {
    // The checker factory ignores the configurator it is given.
    client_ = base::MakeRefCounted<UpdateClientImpl>(
        config_, base::MakeRefCounted<HeldPingManager>(&held_pings_),
        base::BindRepeating([](base::RefPtr<Configurator>) {
          return std::unique_ptr<UpdateChecker>(new NeverChecker);
        }));
  }
  void TearDown() override {
    // Sessions still waiting end without descriptions.
    while (!sessions_.empty()) Finish(sessions_.front().first);
    // Stop cancels whatever is left. Pending work is run both before and after the client
    // reference is released, so nothing posted is left for the runner.
    client_->Stop();
    owner_->RunPendingTasks();
    client_.reset();
    owner_->RunPendingTasks();
  }

  UpdateClient::CrxDataCallback CrxData() {
    return base::BindRepeating(
        [](UpdateClientTest* test, const std::vector<std::string>& ids,
           base::OnceCallback<void(const Descriptions&)> callback) {
          // Only the first id is kept, so sessions are named by the first app they ask about.
          test->sessions_.emplace_back(ids.front(), std::move(callback));
        },
        this);
  }
  UpdateClient::Callback Record(const std::string& label) {
    return base::BindOnce(
        [](UpdateClientTest* test, std::string label, Error error) {
          test->results_.emplace_back(label, error);
        },
        this, label);
  }
  // The first ids of the sessions that have started and wait.
  std::vector<std::string> Started() {
    // Pending work runs first, so posted Run calls and the data requests they make have happened.
    owner_->RunPendingTasks();
    std::vector<std::string> ids;
    for (const auto& [id, callback] : sessions_) ids.push_back(id);
    return ids;
  }
  // Answers the session whose first id is `id` with no description.
  void Finish(const std::string& id) {
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->first != id) continue;
      // The entry is erased before anything runs, so `it` is never used after later sessions are
      // appended during RunPendingTasks.
      auto callback = std::move(it->second);
      sessions_.erase(it);
      // Descriptions(1) is one empty entry, matching a one-id session; the engine then handles the
      // app without data and without an update check.
      std::move(callback).Run(Descriptions(1));
      owner_->RunPendingTasks();
      return;
    }
    ADD_FAILURE() << "no session for " << id;
  }
  void Update(const std::string& id) {
    // A background update with no state callback.
    client_->Update({id}, CrxData(), {}, false, Record(id));
  }

  base::RefPtr<base::ManualTaskRunner> owner_ =
      base::MakeRefCounted<base::ManualTaskRunner>();
  // Installs owner_ as the current thread's default runner for the fixture's lifetime. It must be
  // declared after owner_, which it is built from.
  base::SingleThreadTaskRunner::CurrentDefaultHandle handle_{owner_};
  base::RefPtr<TestConfigurator> config_ =
      base::MakeRefCounted<TestConfigurator>();
  std::vector<base::OnceClosure> held_pings_;
  std::vector<
      std::pair<std::string, base::OnceCallback<void(const Descriptions&)>>>
      sessions_;
  std::vector<std::pair<std::string, Error>> results_;
  base::RefPtr<UpdateClient> client_;
};

using Results = std::vector<std::pair<std::string, Error>>;

// Only the first of three submissions starts; the check waits even though it is foreground, and
// IsUpdating matches ids exactly.
TEST_F(UpdateClientTest, UpdatesRunOneAtATimeInArrivalOrder) {
  Update("a");
  client_->CheckForUpdate("b", CrxData(), {}, true, Record("b"));
  Update("c");
  EXPECT_EQ(Started(), std::vector<std::string>{"a"});
  EXPECT_TRUE(client_->IsUpdating("b"));
  EXPECT_FALSE(client_->IsUpdating("B"));

  // Finishing a starts b alone, and c waits for b.
  Finish("a");
  EXPECT_EQ(Started(), std::vector<std::string>{"b"});
  Finish("b");
  Finish("c");
  EXPECT_EQ(
      results_,
      (Results{{"a", Error::NONE}, {"b", Error::NONE}, {"c", Error::NONE}}));
  EXPECT_FALSE(client_->IsUpdating("c"));
}

TEST_F(UpdateClientTest, InstallsStartAtOnceButHoldTheQueue) {
  Update("a");
  // The install starts alongside the running update.
  client_->Install("x", CrxData(), {}, Record("x"));
  EXPECT_EQ(Started(), (std::vector<std::string>{"a", "x"}));

  Finish("a");
  Update("b");
  // Only the install runs, and the update waits for it.
  EXPECT_EQ(Started(), std::vector<std::string>{"x"});
  Finish("x");
  EXPECT_EQ(Started(), std::vector<std::string>{"b"});
  Finish("b");
  EXPECT_EQ(
      results_,
      (Results{{"a", Error::NONE}, {"x", Error::NONE}, {"b", Error::NONE}}));
}

// The queued check already holds c, so the install is refused and no install session ever starts.
TEST_F(UpdateClientTest, InstallOfAnAppAlreadyHeldIsRefused) {
  Update("a");
  client_->CheckForUpdate("c", CrxData(), {}, true, Record("check c"));
  client_->Install("c", CrxData(), {}, Record("install c"));
  EXPECT_EQ(Started(), std::vector<std::string>{"a"});
  EXPECT_EQ(results_, (Results{{"install c", Error::UPDATE_IN_PROGRESS}}));
}

// An empty id list is expected to end with INVALID_ARGUMENT. Cancelling the install before its
// posted Run executes ends it with UPDATE_CANCELED and no session.
TEST_F(UpdateClientTest, EmptyIdsAndCancelledInstall) {
  client_->Update({}, CrxData(), {}, true, Record("empty"));
  owner_->RunPendingTasks();
  base::RepeatingClosure cancel =
      client_->Install("x", CrxData(), {}, Record("x"));
  cancel.Run();
  EXPECT_TRUE(Started().empty());
  EXPECT_EQ(results_, (Results{{"empty", Error::INVALID_ARGUMENT},
                               {"x", Error::UPDATE_CANCELED}}));
}

TEST_F(UpdateClientTest, StopCancelsQueuedWorkAndLetsRunningWorkEnd) {
  Update("a");
  client_->CheckForUpdate("c", CrxData(), {}, true, Record("c"));
  Update("d");
  EXPECT_EQ(Started(), std::vector<std::string>{"a"});

  // Stop cancels the queued check and update as well as the running update.
  client_->Stop();
  owner_->RunPendingTasks();
  // The queued check answers; the queued update is dropped unanswered.
  EXPECT_EQ(results_, (Results{{"c", Error::UPDATE_CANCELED}}));
  // The running session was cancelled and ends with its own result.
  Finish("a");
  EXPECT_EQ(results_.back(), std::make_pair(std::string("a"), Error::NONE));
  EXPECT_TRUE(Started().empty());

  // Nothing queued starts after Stop, but a new update starts when idle.
  Update("e");
  EXPECT_EQ(Started(), std::vector<std::string>{"e"});
}

// The ping stays held in HeldPingManager when Stop cancels it; running the held completion
// afterwards must not produce a second result.
TEST_F(UpdateClientTest, StopDuringAPingAnswersOnce) {
  CrxComponent crx;
  crx.app_id = "p";
  client_->SendPing(crx, PingEventParams(), Record("ping"));
  owner_->RunPendingTasks();
  ASSERT_EQ(held_pings_.size(), 1u);
  client_->Stop();
  owner_->RunPendingTasks();
  std::move(held_pings_.front()).Run();
  owner_->RunPendingTasks();
  EXPECT_EQ(results_, (Results{{"ping", Error::UPDATE_CANCELED}}));

  // A ping whose component has an empty app id is expected to be rejected with INVALID_ARGUMENT.
  crx.app_id.clear();
  client_->SendPing(crx, PingEventParams(), Record("no id"));
  owner_->RunPendingTasks();
  EXPECT_EQ(results_.back(),
            std::make_pair(std::string("no id"), Error::INVALID_ARGUMENT));
}

// With an update running, cleanup skips its sweep yet still posts the callback.
TEST_F(UpdateClientTest, CleanupWhileBusyStillCompletes) {
  Update("a");
  bool done = false;
  client_->CleanupStaleDownloads(
      base::TimeNow(), base::BindOnce([](bool* done) { *done = true; }, &done));
  owner_->RunPendingTasks();
  EXPECT_TRUE(done);
}

// While a waits for data its snapshot is kNew. Finishing reports one change to the observer and
// unregisters the session, so no snapshot remains.
TEST_F(UpdateClientTest, ObserversAndSnapshots) {
  RecordingObserver observer;
  client_->AddObserver(&observer);
  Update("a");
  EXPECT_EQ(Started(), std::vector<std::string>{"a"});
  ComponentSnapshot snapshot;
  ASSERT_TRUE(client_->GetComponentSnapshot("a", snapshot));
  EXPECT_EQ(snapshot.state, ComponentState::kNew);
  Finish("a");
  EXPECT_EQ(observer.ids, std::vector<std::string>{"a"});
  EXPECT_FALSE(client_->GetComponentSnapshot("a", snapshot));
  client_->RemoveObserver(&observer);
}

}  // namespace
}  // namespace update_client
