/*
 * Tests RunPeriodicTasks with an observer that records a "start" and an "end" event for each task.
 * The tests check that two runs queue all of their tasks in a fixed order and that the updater's
 * own registration is raised only when it is older. Blocking cleanup is replaced by a no-op, and
 * periodic update checks are turned off by policy, so the tasks touch neither the machine's
 * folders nor a server.
 */
#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "base/task/run_loop.h"
#include "base/time/time.h"
#include "base/version.h"
#include "gtest/gtest.h"
#include "updater/cleanup_task.h"
#include "updater/periodic_tasks.h"
#include "updater/scripted_update_client.h"
#include "updater/service_configurator_test_fixture.h"
#include "updater/test/scoped_blocking_cleanup.h"
#include "updater/update_service_impl_impl.h"
#include "updater/updater_version.h"
#include "updater/util/registry_util.h"

namespace updater {
namespace {

// The order RunPeriodicTasks adds its tasks in, with each name exactly as the observer reports it.
const std::vector<std::string> kTaskOrder = {"inconsistent apps",
                                             "remove uninstalled apps",
                                             "platform",
                                             "fetch policies",
                                             "update all",
                                             "force install",
                                             "auto-run on OS upgrade",
                                             "cleanup"};

class PeriodicTasksTest : public test::ServiceConfiguratorTest {
 protected:
  void SetUp() override {
    ServiceConfiguratorTest::SetUp();
    // The machine's folders are not the test's to clean.
    SetBlockingCleanupForTesting(base::BindRepeating([](UpdaterScope) {}));
    // No update check: the engine has no server here.
    constants_->policies.SetInt("autoupdatecheckperiodminutes", 0);
    // Each observer call appends "start <name>" or "end <name>" to events_, which gives a timeline
    // the tests can compare whole.
    service_ = base::MakeRefCounted<UpdateServiceImplImpl>(
        MakeConfigurator(), base::MakeRefCounted<test::ScriptedUpdateClient>(),
        base::BindRepeating(
            [](std::vector<std::string>* events, const char* name, bool done) {
              events->push_back(std::string(done ? "end " : "start ") + name);
            },
            &events_));
  }
  void TearDown() override {
    // The test cleanup hook is cleared so later tests get the default behaviour.
    SetBlockingCleanupForTesting({});
    service_ = nullptr;
    ServiceConfiguratorTest::TearDown();
  }

  // Returns a closure that appends event to events_ when run, used to mark where each run's
  // callback lands in the timeline.
  base::OnceClosure Record(const std::string& event) {
    return base::BindOnce(
        [](std::vector<std::string>* events, const std::string& event) {
          events->push_back(event);
        },
        &events_, event);
  }

  std::vector<std::string> events_;
  base::RefPtr<UpdateServiceImplImpl> service_;
};

TEST_F(PeriodicTasksTest, TwoRunsQueueTheirTasksOneAfterAnother) {
  const base::Time before = base::TimeNowFromSystemTime();
  base::RunLoop run_loop;
  service_->RunPeriodicTasks(Record("first done"));
  // Recorded before any task starts.
  EXPECT_GE(data().GetLastStarted(), before);
  EXPECT_TRUE(events_.empty());
  service_->RunPeriodicTasks(base::BindOnce(
      [](base::OnceClosure record, base::OnceClosure quit) {
        std::move(record).Run();
        std::move(quit).Run();
      },
      Record("second done"), run_loop.MakeQuitClosure()));
  run_loop.Run();

  std::vector<std::string> expected;
  // Every task of the first run starts and ends before any task of the second, each in kTaskOrder.
  for (const char* run : {"first done", "second done"}) {
    for (const std::string& task : kTaskOrder) {
      expected.push_back("start " + task);
      expected.push_back("end " + task);
    }
    // The caller hears back when the last task reports done.
    expected.push_back(run);
  }
  EXPECT_EQ(events_, expected);
}

TEST_F(PeriodicTasksTest, RegistersTheUpdaterWhenItsVersionIsOlder) {
  struct Case {
    const char* registered;
    std::string expected;
  };
  // The three cases are: no updater registered gets the current version; an older 1.0 is raised to
  // it; a newer 99999.0 is kept.
  const Case cases[] = {
      {nullptr, kUpdaterVersion},
      {"1.0", kUpdaterVersion},
      {"99999.0", "99999.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.registered ? c.registered : "unregistered");
    // Each case starts from no updater registration, so a previous case cannot leak into it.
    data().RemoveApp(kUpdaterAppId);
    if (c.registered) Register(kUpdaterAppId, c.registered);
    base::RunLoop run_loop;
    service_->RunPeriodicTasks(run_loop.MakeQuitClosure());
    run_loop.Run();
    EXPECT_EQ(data().GetProductVersion(kUpdaterAppId).GetString(), c.expected);
  }
}

}  // namespace
}  // namespace updater
