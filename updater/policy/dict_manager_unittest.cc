/*
 * Tests DictValuePolicyManager through CreateDictValuePolicyManager, mostly for the system scope.
 * Each test builds a policy dictionary, makes a manager and checks what the getters return,
 * covering lower-case lookup, wrong value kinds, the scope-dependent force-install list and the
 * prefix scan that lists apps with policies.
 */
#include "updater/policy/dict_manager.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace updater {
namespace {

base::RefPtr<PolicyManagerInterface> Make(
    base::ValueDict policies, UpdaterScope scope = UpdaterScope::kSystem) {
  return CreateDictValuePolicyManager(std::move(policies), scope);
}

// An empty dictionary gives nullptr, so the expectation is on the pointer itself.
TEST(DictValuePolicyManagerTest, EmptyDictionaryMakesNoManager) {
  EXPECT_FALSE(Make(base::ValueDict()));
}

TEST(DictValuePolicyManagerTest, ReadsEveryPolicyUnderItsLowerCaseName) {
  base::ValueDict policies;
  // 2 is nonzero and therefore reads as true.
  policies.SetInt("cloudpolicyoverridesplatformpolicy", 2);
  policies.SetInt("autoupdatecheckperiodminutes", 90);
  policies.SetInt("updatessuppressedstarthour", 22);
  policies.SetInt("updatessuppressedstartmin", 5);
  policies.SetInt("updatessuppresseddurationmin", 30);
  policies.SetStringView("downloadpreference", "cacheable");
  policies.SetInt("packagecachesizelimit", 100);
  // A negative limit is returned unchanged, since no range is checked.
  policies.SetInt("packagecachelifelimit", -3);
  policies.SetStringView("proxymode", "pac_script");
  policies.SetStringView("proxypacurl", "http://pac");
  policies.SetStringView("proxyserver", "proxy:80");
  policies.SetInt("install{abc}", 7);
  policies.SetInt("update{abc}", 2);
  policies.SetStringView("targetversionprefix{abc}", "12.");
  policies.SetStringView("targetchannel{abc}", "beta");
  policies.SetInt("rollbacktotargetversion{abc}", 1);
  policies.SetInt("majorversionrollout{abc}", 2);
  policies.SetInt("minorversionrollout{abc}", 0);
  base::RefPtr<PolicyManagerInterface> manager = Make(std::move(policies));

  EXPECT_EQ(manager->GetSource(), "DictValuePolicy");
  EXPECT_TRUE(manager->HasActivePolicies());
  EXPECT_EQ(manager->GetCloudPolicyOverridesPlatformPolicy(), true);
  // 90 minutes × 60,000,000 = 5,400,000,000 microseconds.
  EXPECT_EQ(manager->GetLastCheckPeriod()->InMicroseconds(), 5'400'000'000);
  EXPECT_EQ(manager->GetUpdatesSuppressedTimes(),
            (UpdatesSuppressedTimes{22, 5, 30}));
  EXPECT_EQ(manager->GetDownloadPreference(), "cacheable");
  EXPECT_EQ(manager->GetPackageCacheSizeLimit(), 100);
  EXPECT_EQ(manager->GetPackageCacheLifeLimit(), -3);
  EXPECT_EQ(manager->GetProxyMode(), "pac_script");
  EXPECT_EQ(manager->GetProxyPacUrl(), "http://pac");
  EXPECT_EQ(manager->GetProxyServer(), "proxy:80");
  // The app id is lower-cased with the name; no range is checked.
  EXPECT_EQ(manager->GetAppInstallPolicy("{ABC}"), 7);
  EXPECT_EQ(manager->GetAppUpdatePolicy("{ABC}"), 2);
  EXPECT_EQ(manager->GetTargetVersionPrefix("{ABC}"), "12.");
  EXPECT_EQ(manager->GetTargetChannel("{abc}"), "beta");
  EXPECT_EQ(manager->GetRollbackToTargetVersionAllowed("{abc}"), true);
  EXPECT_EQ(manager->GetMajorVersionRollout("{abc}"), 2);
  EXPECT_EQ(manager->GetMinorVersionRollout("{abc}"), 0);
  EXPECT_FALSE(manager->GetAppInstallPolicy("{other}"));
  // "install{abc}" holds 7, not the system force value, so nothing is collected.
  EXPECT_FALSE(manager->GetForceInstallApps());
}

TEST(DictValuePolicyManagerTest, WrongKindsAndMixedCaseKeysCountAsAbsent) {
  base::ValueDict policies;
  // Stored with capitals, so the lower-cased lookup misses it.
  policies.SetInt("AutoUpdateCheckPeriodMinutes", 60);
  // A bool is not an int, so the override reads as absent.
  policies.SetBool("cloudpolicyoverridesplatformpolicy", true);
  policies.SetInt("updatessuppressedstarthour", 1);
  policies.SetInt("updatessuppressedstartmin", 2);
  // A string duration makes the whole suppression window absent even though the hour and minute
  // are ints.
  policies.SetStringView("updatessuppresseddurationmin", "3");
  policies.SetInt("installdefault", 0);
  policies.SetStringView("install{text}", "1");
  policies.SetInt("updatedefault", 3);
  // A double is not a string, so the proxy mode is absent.
  policies.SetDouble("proxymode", 1.0);
  base::RefPtr<PolicyManagerInterface> manager = Make(std::move(policies));
  EXPECT_FALSE(manager->GetLastCheckPeriod());
  EXPECT_FALSE(manager->GetCloudPolicyOverridesPlatformPolicy());
  EXPECT_FALSE(manager->GetUpdatesSuppressedTimes());
  EXPECT_FALSE(manager->GetProxyMode());
  // Falls back to the defaults of every app.
  EXPECT_EQ(manager->GetAppInstallPolicy("{text}"), 0);
  EXPECT_EQ(manager->GetAppUpdatePolicy("{any}"), 3);
}

TEST(DictValuePolicyManagerTest, ForceInstallDependsOnTheScope) {
  base::ValueDict policies;
  policies.SetInt("install{machine}", 5);
  policies.SetInt("install{user}", 6);
  policies.SetInt("InstallABC", 5);  // collected, though never looked up
  // Both keys are skipped: "installdefault" by name and "install" for having no id after the
  // prefix.
  policies.SetInt("installdefault", 5);
  policies.SetInt("install", 5);
  base::RefPtr<PolicyManagerInterface> machine =
      Make(policies.Clone(), UpdaterScope::kSystem);
  base::RefPtr<PolicyManagerInterface> user =
      Make(policies.Clone(), UpdaterScope::kUser);
  // With kSystem, 5 is the force value, so "{machine}" and "ABC" are collected; with kUser it is
  // 6, leaving only "{user}".
  EXPECT_EQ(machine->GetForceInstallApps(),
            (std::vector<std::string>{"ABC", "{machine}"}));
  EXPECT_EQ(user->GetForceInstallApps(), (std::vector<std::string>{"{user}"}));
}

TEST(DictValuePolicyManagerTest, AppsWithPolicyListsEveryPrefixMatch) {
  base::ValueDict policies;
  policies.SetInt("installdefault", 1);
  policies.SetInt("update{x}", 0);
  policies.SetInt("updatessuppressedstarthour", 1);
  policies.SetInt("autoupdatecheckperiodminutes", 1);
  // "installdefault" yields "" and "default" through two prefixes, "update{x}" yields "{x}", the
  // suppression hour is excluded by name, and the check period matches no prefix.
  EXPECT_EQ(Make(std::move(policies))->GetAppsWithPolicy(),
            (std::vector<std::string>{"", "default", "{x}"}));

  base::ValueDict global_only;
  global_only.SetStringView("proxymode", "direct");
  // A dictionary without app keys still returns a present, empty vector.
  EXPECT_EQ(Make(std::move(global_only))->GetAppsWithPolicy(),
            std::vector<std::string>());
}

}  // namespace
}  // namespace updater
