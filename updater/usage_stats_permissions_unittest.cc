/*
 * Checks which registry values count as usage-stats consent, which keys and hive each scope reads,
 * and when remote event logging is allowed, using values written by the fixture's helpers. Each
 * test writes its values first and then queries the functions.
 */
#include "updater/usage_stats_permissions.h"

#include <windows.h>

#include "gtest/gtest.h"
#include "updater/persisted_state_test_util.h"
#include "updater/util/registry_util.h"

namespace updater {
namespace {

class UsageStatsTest : public test::PersistedStateTest {};

// Only a DWORD of exactly 1 counts. The string "1" under {text}, the DWORD 2 under {two} and the
// updater's own value all leave the answer false, and a user-hive value is not seen in system
// scope.
TEST_F(UsageStatsTest, UserScopeCountsOnlyTheNumberOne) {
  const HKEY root = HKEY_CURRENT_USER;
  EXPECT_FALSE(AnyAppEnablesUsageStats(UpdaterScope::kUser));
  test::WriteString(root, GetAppClientStateKey(L"{text}"), L"usagestats", L"1");
  test::WriteDword(root, GetAppClientStateKey(L"{two}"), L"usagestats", 2);
  // The updater's own consent does not count.
  test::WriteDword(root, GetAppClientStateKeyUtf8(kUpdaterAppId), L"usagestats",
                   1);
  EXPECT_FALSE(AnyAppEnablesUsageStats(UpdaterScope::kUser));
  test::WriteDword(root, GetAppClientStateKey(L"{app}"), L"usagestats", 1);
  EXPECT_TRUE(AnyAppEnablesUsageStats(UpdaterScope::kUser));
  EXPECT_TRUE(AppEnablesUsageStats(UpdaterScope::kUser, "{app}"));
  EXPECT_FALSE(AnyAppEnablesUsageStats(UpdaterScope::kSystem));
}

// A ClientStateMedium value under HKEY_LOCAL_MACHINE counts in system scope, while the user-scope
// query for the same app reads the user hive and finds nothing.
TEST_F(UsageStatsTest, SystemScopeAlsoReadsClientStateMedium) {
  test::WriteDword(HKEY_LOCAL_MACHINE, GetAppClientStateMediumKey("{m}"),
                   L"usagestats", 1);
  EXPECT_TRUE(AnyAppEnablesUsageStats(UpdaterScope::kSystem));
  EXPECT_TRUE(AppEnablesUsageStats(UpdaterScope::kSystem, "{m}"));
  EXPECT_FALSE(AppEnablesUsageStats(UpdaterScope::kUser, "{m}"));
}

TEST_F(UsageStatsTest, RemoteEventLoggingNeedsASoleConsentingProvider) {
  test::WriteDword(HKEY_CURRENT_USER, GetAppClientStateKey(L"{prov}"),
                   L"usagestats", 1);
  struct Case {
    const char* name;
    std::vector<std::string> apps;
    std::optional<std::string> provider;
    bool permitted;
  };
  // Only {prov} has consent. The updater's id is ignored and the provider matches regardless of
  // case, while a second app, a missing provider or a provider with no value each deny.
  const Case cases[] = {
      {"sole provider", {kUpdaterAppId, "{prov}"}, "{prov}", true},
      {"provider in other case", {"{PROV}"}, "{prov}", true},
      {"no provider", {"{prov}"}, std::nullopt, false},
      {"another app", {"{prov}", "{other}"}, "{prov}", false},
      {"provider without consent", {"{quiet}"}, "{quiet}", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        IsRemoteEventLoggingPermitted(UpdaterScope::kUser, c.apps, c.provider),
        c.permitted)
        << c.name;
  }
}

}  // namespace
}  // namespace updater
