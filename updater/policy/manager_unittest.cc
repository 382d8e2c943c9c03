/*
 * Checks the default manager's fixed answers and the window arithmetic of UpdatesSuppressedTimes,
 * including windows that run past midnight and fields far outside their ranges.
 */
#include "updater/policy/manager.h"

#include "gtest/gtest.h"

namespace updater {
namespace {

TEST(DefaultPolicyManagerTest, AnswersTheFourBuiltInPoliciesForEveryApp) {
  base::RefPtr<PolicyManagerInterface> manager = CreateDefaultPolicyManager();
  EXPECT_EQ(manager->GetSource(), "Default");
  EXPECT_TRUE(manager->HasActivePolicies());
  // 270 minutes times 60,000,000 microseconds is 16,200,000,000.
  EXPECT_EQ(manager->GetLastCheckPeriod()->InMicroseconds(), 16'200'000'000);
  // The answers do not depend on the app id, so the empty id and arbitrary ids get the same
  // values.
  for (const std::string app_id : {"", "{APP}", "x"}) {
    EXPECT_EQ(manager->GetAppInstallPolicy(app_id), 1);
    EXPECT_EQ(manager->GetAppUpdatePolicy(app_id), 1);
    EXPECT_EQ(manager->GetRollbackToTargetVersionAllowed(app_id), false);
    EXPECT_FALSE(manager->GetTargetChannel(app_id));
    EXPECT_FALSE(manager->GetMajorVersionRollout(app_id));
  }
  EXPECT_FALSE(manager->GetUpdatesSuppressedTimes());
  EXPECT_FALSE(manager->GetProxyMode());
  EXPECT_FALSE(manager->GetForceInstallApps());
  EXPECT_FALSE(manager->GetAppsWithPolicy());
  EXPECT_FALSE(manager->GetCloudPolicyOverridesPlatformPolicy());
}

TEST(UpdatesSuppressedTimesTest, ValidOnlyWithAllThreeFields) {
  EXPECT_FALSE((UpdatesSuppressedTimes{-1, 0, 0}.IsValid()));
  EXPECT_FALSE((UpdatesSuppressedTimes{0, -1, 0}.IsValid()));
  EXPECT_FALSE((UpdatesSuppressedTimes{0, 0, -1}.IsValid()));
  EXPECT_FALSE(UpdatesSuppressedTimes().IsValid());
  // Zero in every field is valid; only -1 marks a missing part.
  EXPECT_TRUE((UpdatesSuppressedTimes{0, 0, 0}.IsValid()));
  EXPECT_EQ((UpdatesSuppressedTimes{1, 30, 45}.ToText()), "1, 30, 45");
}

TEST(UpdatesSuppressedTimesTest, ContainsWrapsPastMidnight) {
  struct Case {
    UpdatesSuppressedTimes window;
    int hour;
    int minute;
    bool inside;
  } cases[] = {
      {{22, 15, 60}, 22, 14, false},  // 1439 minutes after the start
      {{22, 15, 60}, 22, 15, true},
      {{22, 15, 60}, 23, 14, true},
      {{22, 15, 60}, 23, 15, false},
      {{23, 0, 120}, 23, 30, true},
      {{23, 0, 120}, 0, 30, true},
      {{23, 0, 120}, 1, 0, false},
      {{0, 0, 0}, 0, 0, false},  // zero length contains nothing
      {{5, 0, 1440}, 4, 59, true},
      // Out-of-range fields are outside input: answered, never a crash.
      {{INT32_MIN, INT32_MAX, INT32_MAX}, 12, 0, true},
      {{INT32_MAX, INT32_MIN, 10}, 0, 0, true},
  };
  // For {INT32_MAX, INT32_MIN, 10} at 0:00 the wrapped sum is -2^31 + 60. Adding 1440 leaves it
  // negative, so it is below 10 and counts as inside.
  for (const Case& c : cases) {
    EXPECT_EQ(c.window.Contains(c.hour, c.minute), c.inside)
        << c.window.ToText() << " at " << c.hour << ":" << c.minute;
  }
}

}  // namespace
}  // namespace updater
