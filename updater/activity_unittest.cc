/*
 * Tests ActivityStore against the real registry of the user running the tests. The fixture wipes
 * the protected-mode tree before and after each test, and TearDown also removes a subtree under
 * the .Default hive. Run makes a fresh store, sends one request and spins a RunLoop until the
 * reply hands back the set. The cases cover which value forms count as active, reading and
 * clearing both per-user places without creating keys, and system scope finding flags in a hive
 * other than the current user's.
 */
#include "updater/activity.h"

#include <windows.h>

#include <set>
#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "base/task/run_loop.h"
#include "gtest/gtest.h"
#include "updater/persisted_state_test_util.h"
#include "updater/util/named_lock.h"
#include "updater/util/registry_util.h"

namespace updater {
namespace {

// Ends in a backslash so that ProtectedKey can append the SID directly.
constexpr wchar_t kProtectedModeUserKey[] =
    L"Software\\Microsoft\\Internet "
    L"Explorer\\InternetRegistry\\REGISTRY\\USER\\";

class ActivityTest : public test::PersistedStateTest {
 protected:
  void SetUp() override {
    PersistedStateTest::SetUp();
    // ProtectedKey needs the SID, so the test stops here if it cannot be read.
    ASSERT_EQ(GetCurrentProcessUser(nullptr, nullptr, &sid_), S_OK);
    // Also deleted at setup, so leftovers from an interrupted earlier run cannot make ids look
    // active.
    DeleteProtectedModeKeys();
  }
  void TearDown() override {
    DeleteProtectedModeKeys();
    // Recursive delete, so nothing the system-scope test writes under .Default's Software\\Norv
    // survives into the next test.
    base::win::RegistryKey(HKEY_USERS, L".Default\\Software",
                           KEY_ALL_ACCESS | KEY_WOW64_32KEY)
        .DeleteKey(L"Norv", /*recursive=*/true);
    PersistedStateTest::TearDown();
  }
  void DeleteProtectedModeKeys() {
    base::win::RegistryKey(HKEY_CURRENT_USER, L"Software\\Microsoft",
                           KEY_ALL_ACCESS | KEY_WOW64_32KEY)
        .DeleteKey(L"Internet Explorer\\InternetRegistry", true);
  }

  // The key of the protected-mode place of the current user.
  std::wstring ProtectedKey(const std::wstring& id) const {
    return kProtectedModeUserKey + sid_ + L"\\" + GetAppClientStateKey(id);
  }

  // Blocks the test thread on the RunLoop until the store's reply copies the set into `result` and
  // quits; if no reply ever comes, the test hangs.
  std::set<std::string> Run(UpdaterScope scope,
                            const std::vector<std::string>& ids, bool clear) {
    ActivityStore store(scope);
    std::set<std::string> result;
    base::RunLoop loop;
    auto reply = base::BindOnce(
        [](std::set<std::string>* result, base::RepeatingClosure quit,
           const std::set<std::string>& ids) {
          *result = ids;
          quit.Run();
        },
        &result, loop.MakeQuitClosure());
    if (clear) {
      store.GetAndClearActiveBits(ids, std::move(reply));
    } else {
      store.GetActiveBits(ids, std::move(reply));
    }
    loop.Run();
    return result;
  }

  std::wstring sid_;
};

// Active forms are string "1", DWORD 1 and a 4-byte binary 1; "0", "true", DWORD 2, a key without
// "dr" and a missing key are not. The repeated "{s1}" appears once in the sorted result.
TEST_F(ActivityTest, WhatCountsAsActive) {
  const HKEY root = HKEY_CURRENT_USER;
  test::WriteString(root, GetAppClientStateKey(L"{s1}"), L"dr", L"1");
  test::WriteDword(root, GetAppClientStateKey(L"{n1}"), L"dr", 1);
  {
    base::win::RegistryKey key;
    ASSERT_EQ(key.Create(root, GetAppClientStateKey(L"{b1}").c_str(),
                         KEY_WRITE | KEY_WOW64_32KEY),
              ERROR_SUCCESS);
    const DWORD one = 1;
    ASSERT_EQ(key.WriteValueRaw(L"dr", &one, sizeof(one), REG_BINARY),
              ERROR_SUCCESS);
  }
  test::WriteString(root, GetAppClientStateKey(L"{s0}"), L"dr", L"0");
  test::WriteString(root, GetAppClientStateKey(L"{true}"), L"dr", L"true");
  test::WriteDword(root, GetAppClientStateKey(L"{n2}"), L"dr", 2);
  test::WriteDword(root, GetAppClientStateKey(L"{none}"), L"x", 1);
  EXPECT_EQ(Run(UpdaterScope::kUser,
                {"{true}", "{s1}", "{n2}", "{b1}", "{none}", "{missing}",
                 "{s0}", "{n1}", "{s1}"},
                false),
            (std::set<std::string>{"{b1}", "{n1}", "{s1}"}));
  // An empty id list still gets a reply, holding an empty set.
  EXPECT_TRUE(Run(UpdaterScope::kUser, {}, false).empty());
}

TEST_F(ActivityTest, UserScopeReadsAndClearsBothPlaces) {
  const HKEY root = HKEY_CURRENT_USER;
  // "{low}" is "1" only in the redirected place and DWORD 0 in its own key, so it counts as active
  // because either place is enough.
  test::WriteString(root, ProtectedKey(L"{low}"), L"dr", L"1");
  test::WriteDword(root, GetAppClientStateKey(L"{low}"), L"dr", 0);
  test::WriteDword(root, GetAppClientStateKey(L"{num}"), L"dr", 1);
  test::WriteDword(root, GetAppClientStateKey(L"{plain}"), L"x", 1);

  EXPECT_EQ(Run(UpdaterScope::kUser, {"{low}", "{num}", "{plain}"}, true),
            (std::set<std::string>{"{low}", "{num}"}));
  EXPECT_EQ(test::ReadString(root, ProtectedKey(L"{low}"), L"dr"), L"0");
  // The existing DWORD 0 is rewritten as the string "0", since ClearAt writes whenever the value
  // exists.
  EXPECT_EQ(test::ReadString(root, GetAppClientStateKey(L"{low}"), L"dr"),
            L"0");
  EXPECT_EQ(test::ReadString(root, GetAppClientStateKey(L"{num}"), L"dr"),
            L"0");
  // Clearing creates nothing.
  base::win::RegistryKey plain(root, GetAppClientStateKey(L"{plain}").c_str(),
                               KEY_QUERY_VALUE | KEY_WOW64_32KEY);
  // Clearing added no "dr" to "{plain}" and created no redirected key for "{num}".
  EXPECT_FALSE(plain.HasValue(L"dr"));
  EXPECT_FALSE(test::KeyExists(root, ProtectedKey(L"{num}")));
  // After the clear, a plain read finds nothing active.
  EXPECT_TRUE(Run(UpdaterScope::kUser, {"{low}", "{num}"}, false).empty());
}

TEST_F(ActivityTest, SystemScopeSearchesEveryLoadedUser) {
  // Another loaded hive than the current user's.
  test::WriteString(HKEY_USERS, L".Default\\" + GetAppClientStateKey(L"{a}"),
                    L"dr", L"1");
  test::WriteString(HKEY_CURRENT_USER, GetAppClientStateKey(L"{b}"), L"dr",
                    L"1");
  // User scope does not see another hive's flag.
  EXPECT_TRUE(Run(UpdaterScope::kUser, {"{a}"}, false).empty());
  // "{b}" is found through the current user's hive under HKEY_USERS, and both hits are cleared.
  EXPECT_EQ(Run(UpdaterScope::kSystem, {"{a}", "{b}", "{c}"}, true),
            (std::set<std::string>{"{a}", "{b}"}));
  EXPECT_EQ(
      test::ReadString(HKEY_USERS, L".Default\\" + GetAppClientStateKey(L"{a}"),
                       L"dr"),
      L"0");
  EXPECT_EQ(
      test::ReadString(HKEY_CURRENT_USER, GetAppClientStateKey(L"{b}"), L"dr"),
      L"0");
}

}  // namespace
}  // namespace updater
