/*
 * Checks the table lookups of interface_ids.cc against chosen ids: the index text for an id in
 * each scope, the id set of each scope, and that IidMap maps only the pairs of the scope it was
 * built in. ScopedSystemScopeForTesting switches the scope of the running test process until the
 * end of its enclosing block.
 */
#include "updater/app/server/win/idl/interface_ids.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/utf_string_conversions.h"
#include "gtest/gtest.h"
#include "updater/app/server/win/idl/updater_idl.h"
#include "updater/app/server/win/server_test_support.h"
#include "updater/util/registry_util.h"

namespace updater {
namespace {

// Scoped ids keep their own library's index whatever the process scope, while neutral dispatch ids
// follow the scope. Ids with no row give none.
TEST(TypeLibIndexTest, IdsMapToTheLibraryOfTheirFlavourAndScope) {
  struct Case {
    IID iid;
    UpdaterScope scope;
    std::optional<std::wstring> index;
  } cases[] = {
      {__uuidof(IUpdaterAppState), UpdaterScope::kUser, L"1"},
      {__uuidof(IUpdaterAppState), UpdaterScope::kSystem, L"4"},
      {__uuidof(IUpdaterUser), UpdaterScope::kSystem, L"1"},
      {__uuidof(IUpdater2System), UpdaterScope::kUser, L"4"},
      {__uuidof(IUpdaterInternalCallbackUser), UpdaterScope::kUser, L"2"},
      {__uuidof(IUpdaterInternalSystem), UpdaterScope::kUser, L"5"},
      {__uuidof(IPolicyStatusValueUser), UpdaterScope::kSystem, L"3"},
      {__uuidof(IProcessLauncherSystem), UpdaterScope::kUser, L"6"},
      {__uuidof(IProcessLauncherSystem), UpdaterScope::kSystem, L"6"},
      {__uuidof(IProcessLauncher), UpdaterScope::kUser, L"3"},
      {__uuidof(IAppWeb), UpdaterScope::kSystem, L"6"},
      // Neutral ids of interfaces that derive from IUnknown have no row.
      {__uuidof(IUpdater), UpdaterScope::kUser, std::nullopt},
      {__uuidof(IUpdaterInternal), UpdaterScope::kSystem, std::nullopt},
      {IID_IUnknown, UpdaterScope::kUser, std::nullopt},
  };
  for (const Case& c : cases) {
    // The id text follows the failure so that a failing case names its interface.
    EXPECT_EQ(FindTypeLibIndex(c.iid, c.scope), c.index)
        << base::WideToUtf8(StringFromGuid(c.iid));
  }
}

TEST(TypeLibIndexTest, RunningProcessUsesItsOwnScope) {
  // Runs first with the test process's default scope, which this expectation takes to be user.
  // From the next line on, the scope is system until the test ends.
  EXPECT_EQ(TypeLibIndexForInterface(__uuidof(IUpdaterAppState)), L"1");
  ScopedSystemScopeForTesting system;
  EXPECT_EQ(TypeLibIndexForInterface(__uuidof(IUpdaterAppState)), L"4");
}

TEST(InterfaceIdsOfScopeTest, HoldsTheScopesOwnIdsAndTheNeutralOnes) {
  struct Case {
    IID iid;
    bool user;
    bool system;
  } cases[] = {
      {__uuidof(IUpdaterUser), true, false},
      {__uuidof(IUpdater2System), false, true},
      {__uuidof(IUpdaterInternalCallbackUser), true, false},
      {__uuidof(IUpdaterInternalSystem), false, true},
      {__uuidof(IPolicyStatusValueUser), true, false},
      {__uuidof(IProcessLauncherSystem), false, true},
      {__uuidof(IUpdaterAppState), true, true},
      {__uuidof(IAppBundleWeb), true, true},
      {IID_IUnknown, false, false},
  };
  const std::vector<IID> user = InterfaceIdsOfScope(UpdaterScope::kUser);
  const std::vector<IID> system = InterfaceIdsOfScope(UpdaterScope::kSystem);
  for (const Case& c : cases) {
    // Counting rather than finding also catches an id that appears twice in a scope's list.
    EXPECT_EQ(std::ranges::count(user, c.iid), c.user ? 1 : 0)
        << base::WideToUtf8(StringFromGuid(c.iid));
    EXPECT_EQ(std::ranges::count(system, c.iid), c.system ? 1 : 0)
        << base::WideToUtf8(StringFromGuid(c.iid));
  }
}

TEST(IidMapTest, MapsOnlyThePairsOfTheProcessScope) {
  const IidPair user[] = {
      {__uuidof(IUpdaterUser), __uuidof(IUpdater)},
      {__uuidof(IUpdater2User), __uuidof(IUpdater2)},
  };
  const IidPair system[] = {
      {__uuidof(IUpdaterSystem), __uuidof(IUpdater)},
      {__uuidof(IUpdater2System), __uuidof(IUpdater2)},
  };
  {
    // Built in a block before the scope switch, so this map holds the user pairs, and ids of the
    // other scope pass through unchanged.
    const IidMap map(user, system);
    EXPECT_EQ(map.Map(__uuidof(IUpdater2User)), __uuidof(IUpdater2));
    EXPECT_EQ(map.Map(__uuidof(IUpdaterUser)), __uuidof(IUpdater));
    EXPECT_EQ(map.Map(__uuidof(IUpdaterSystem)), __uuidof(IUpdaterSystem));
  }
  ScopedSystemScopeForTesting scope;
  // Built after the switch, so it holds the system pairs, and a user id now passes through
  // unchanged.
  const IidMap map(user, system);
  EXPECT_EQ(map.Map(__uuidof(IUpdaterSystem)), __uuidof(IUpdater));
  EXPECT_EQ(map.Map(__uuidof(IUpdater2User)), __uuidof(IUpdater2User));
}

}  // namespace
}  // namespace updater
