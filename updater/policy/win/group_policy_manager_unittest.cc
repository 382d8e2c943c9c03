/*
 * Tests the group-policy loader and manager against a per-process key under HKCU, so no machine
 * policy is needed. Each test starts a global thread pool, because the loader posts its
 * critical-section task when the machine counts as managed. The tests write well-formed and
 * malformed values, then check what is kept, how it is converted, and how a missing key behaves.
 */
#include "updater/policy/win/group_policy_manager.h"

#include <windows.h>

#include <string>

#include "base/task/thread_pool/thread_pool_impl.h"
#include "base/task/thread_pool/thread_pool_instance.h"
#include "base/win/registry.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

// A policy key of the test's own under HKCU, removed afterwards. The
// thread pool holds the group-policy section on a domain member, which the
// test prefix reports itself to be.
class GroupPolicyManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::CreateGlobalThreadPool("GroupPolicy");
    // Two workers, so the section-holding task can run alongside other pool work.
    base::GetGlobalThreadPool()->Start(base::ThreadPoolInitParams(2), nullptr);
    // The process id keeps parallel runs apart. The trailing backslash matches the form of
    // kGroupPolicyKey.
    key_path_ = L"Software\\NorvPolicyTest\\GroupPolicy" +
                std::to_wstring(::GetCurrentProcessId()) + L"\\Update\\";
    ASSERT_EQ(key_.Create(HKEY_CURRENT_USER, key_path_.c_str(),
                          KEY_SET_VALUE | KEY_QUERY_VALUE),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    key_.Close();
    // Removes the whole test root, including the subkey this test created.
    base::win::RegistryKey(HKEY_CURRENT_USER, L"Software", KEY_ALL_ACCESS)
        .DeleteKey(L"NorvPolicyTest", /*recursive=*/true);
    // Joins first, so a section-holding task has finished before the pool is dropped.
    base::GetGlobalThreadPool()->JoinForTesting();
    base::SetGlobalThreadPool(nullptr);
  }

  // Type and size are independent of the data, so malformed values can be written.
  void WriteRaw(const wchar_t* name, DWORD type, const void* data, DWORD size) {
    ASSERT_EQ(key_.WriteValueRaw(name, data, size, type), ERROR_SUCCESS);
  }

  std::wstring key_path_;
  base::win::RegistryKey key_;
};

TEST_F(GroupPolicyManagerTest, ReadsDwordsAndStringsOnly) {
  ASSERT_EQ(key_.WriteValueDW(L"AutoUpdateCheckPeriodMinutes", 45),
            ERROR_SUCCESS);
  ASSERT_EQ(key_.WriteValueDW(L"Update{APP}", 0xffffffff), ERROR_SUCCESS);
  ASSERT_EQ(key_.WriteValue(L"ProxyMode", L"fixed_servers"), ERROR_SUCCESS);
  // Text up to its first NUL.
  const wchar_t server[] = L"proxy:80\0tail";
  // The size covers both halves and the final terminator.
  WriteRaw(L"ProxyServer", REG_SZ, server, sizeof(server));
  const wchar_t expand[] = L"%TEMP%";
  WriteRaw(L"ProxyPacUrl", REG_EXPAND_SZ, expand, sizeof(expand));
  const uint64_t qword = 7;
  WriteRaw(L"PackageCacheSizeLimit", REG_QWORD, &qword, sizeof(qword));
  WriteRaw(L"PackageCacheLifeLimit", REG_BINARY, "\x01\0\0\0", 4);
  // A DWORD value too short to hold one is skipped.
  WriteRaw(L"InstallDefault", REG_DWORD, "\x01", 1);

  base::ValueDict policies =
      LoadGroupPolicies(HKEY_CURRENT_USER, key_path_.c_str());
  EXPECT_EQ(policies.FindInt("autoupdatecheckperiodminutes"), 45);
  EXPECT_EQ(policies.FindInt("update{app}"), -1);
  ASSERT_TRUE(policies.FindString("proxymode"));
  EXPECT_EQ(*policies.FindString("proxymode"), "fixed_servers");
  ASSERT_TRUE(policies.FindString("proxyserver"));
  EXPECT_EQ(*policies.FindString("proxyserver"), "proxy:80");
  // Four entries: two DWORDs and two REG_SZ values. The expand-string, QWORD, binary and short
  // DWORD values are dropped.
  EXPECT_EQ(policies.size(), 4u);

  base::RefPtr<PolicyManagerInterface> manager = CreateGroupPolicyManager(
      true, UpdaterScope::kSystem, HKEY_CURRENT_USER, key_path_.c_str());
  EXPECT_EQ(manager->GetSource(), "Group Policy");
  EXPECT_TRUE(manager->HasActivePolicies());
  // 45 minutes is 2,700 s, which is 2,700,000,000 µs.
  EXPECT_EQ(manager->GetLastCheckPeriod()->InMicroseconds(), 2'700'000'000);
  EXPECT_EQ(manager->GetAppUpdatePolicy("{app}"), -1);
  EXPECT_EQ(manager->GetProxyServer(), "proxy:80");
  // The REG_EXPAND_SZ value was skipped by the loader, so no PAC URL is set.
  EXPECT_FALSE(manager->GetProxyPacUrl());
  EXPECT_FALSE(manager->GetPackageCacheSizeLimit());
}

TEST_F(GroupPolicyManagerTest, MissingKeyGivesAManagerWithoutValues) {
  // This subkey is never created, so the loader returns an empty dictionary.
  const std::wstring missing = key_path_ + L"Missing\\";
  base::RefPtr<PolicyManagerInterface> manager = CreateGroupPolicyManager(
      false, UpdaterScope::kUser, HKEY_CURRENT_USER, missing.c_str());
  ASSERT_TRUE(manager);
  // The `false` override makes the policies inactive.
  EXPECT_FALSE(manager->HasActivePolicies());
  EXPECT_FALSE(manager->GetLastCheckPeriod());
  EXPECT_FALSE(manager->GetAppInstallPolicy("{app}"));
  EXPECT_EQ(manager->GetAppsWithPolicy(), std::vector<std::string>());
}

}  // namespace
}  // namespace updater
