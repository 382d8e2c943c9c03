/*
 * Tests when the periodic check runs its work, using a configurator built from test policies and
 * test persisted data. RunTask wires up work that only records that it ran and answers success at
 * once. Each case sets the check period through policy and sets the last-check time relative to
 * now.
 */
#include "updater/check_for_updates_task.h"

#include <optional>

#include "base/functional/bind.h"
#include "base/task/run_loop.h"
#include "base/time/time.h"
#include "gtest/gtest.h"
#include "updater/service_configurator_test_fixture.h"

namespace updater {
namespace {

class CheckForUpdatesTaskTest : public test::ServiceConfiguratorTest {
 protected:
  // Whether the task ran its work.
  bool RunTask() {
    // The work sets the flag and answers right away, so the run loop ends through the task's
    // `done`.
    bool ran = false;
    auto task = base::MakeRefCounted<CheckForUpdatesTask>(
        MakeConfigurator(), UpdaterScope::kUser, "UpdateAll",
        base::BindOnce(
            [](bool* ran, UpdateService::Callback callback) {
              *ran = true;
              std::move(callback).Run(UpdateService::Result::kSuccess);
            },
            &ran));
    base::RunLoop run_loop;
    task->Run(run_loop.MakeQuitClosure());
    run_loop.Run();
    return ran;
  }
};

TEST_F(CheckForUpdatesTaskTest, RunsOnlyWhenTheCheckIsDue) {
  struct Case {
    const char* name;
    int period_minutes;
    // Relative to now; none: never checked.
    std::optional<base::TimeDelta> last_checked;
    bool runs;
  };
  // With a 5-hour period, the stretched delay is 5 or 6 hours. 4 hours ago is inside both, 7 hours
  // ago is outside both, and a last check 1 hour in the future counts as a clock set back.
  const Case cases[] = {
      {"zero period", 0, std::nullopt, false},
      {"checked within the period", 5 * 60, -base::TimeDelta::FromHours(4),
       false},
      {"period passed even when stretched", 5 * 60,
       -base::TimeDelta::FromHours(7), true},
      {"never checked", 5 * 60, std::nullopt, true},
      {"clock set back", 5 * 60, base::TimeDelta::FromHours(1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constants_->policies.SetInt("autoupdatecheckperiodminutes",
                                c.period_minutes);
    MakeConfigurator();
    // A null time stands for "never checked".
    data().SetLastChecked(c.last_checked
                              ? base::TimeNowFromSystemTime() + *c.last_checked
                              : base::Time());
    EXPECT_EQ(RunTask(), c.runs);
  }
}

TEST_F(CheckForUpdatesTaskTest, SuppressedUpdatesSkipTheWork) {
  const base::ExplodedTime now =
      base::ExplodeTime(base::TimeNowFromSystemTime(), /*is_local=*/true);
  // A 120-minute window that starts at minute 0 of the current local hour always covers now.
  constants_->policies.SetInt("updatessuppressedstarthour", now.hour);
  constants_->policies.SetInt("updatessuppressedstartmin", 0);
  constants_->policies.SetInt("updatessuppresseddurationmin", 120);
  EXPECT_FALSE(RunTask());
}

TEST(CheckDelayTest, OneRunInTenStretchesThePeriod) {
  const base::TimeDelta period = base::TimeDelta::FromHours(5);
  // 0.05 is below 0.1, so 5 hours stretches to 6. 0.1 is not below, so the period is kept. The
  // maximum delay stays the maximum.
  EXPECT_EQ(MakeCheckDelay(period, 0.05), base::TimeDelta::FromHours(6));
  EXPECT_EQ(MakeCheckDelay(period, 0.1), period);
  EXPECT_EQ(MakeCheckDelay(base::TimeDelta::Max(), 0.0),
            base::TimeDelta::Max());
}

}  // namespace
}  // namespace updater
