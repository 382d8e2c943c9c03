/*
 * Ties each interface id to the type-library resource index that describes it, and maps a
 * process's scope ids onto neutral ids. FindTypeLibIndex walks kTypeLibIndexes in order and
 * answers the matching row's index for the given scope. TypeLibIndexForInterface does the same for
 * the running process and stops the process when no row matches. InterfaceIdsOfScope collects the
 * ids of every row of the scope's own flavour plus the neutral rows. IidMap copies the pairs of
 * the process's scope once, sorts them by scope id, and binary-searches them on each Map call.
 */
#include "updater/app/server/win/idl/interface_ids.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/check.h"
#include "base/logging.h"
#include "base/utf_string_conversions.h"
#include "updater/app/scope.h"
#include "updater/util/registry_util.h"

namespace updater {
namespace {

// A byte-wise total order over the 16 bytes of an id. Sort and lower_bound in IidMap both use it,
// so the search order matches the stored order.
bool IidLess(const IID& a, const IID& b) {
  return std::memcmp(&a, &b, sizeof(IID)) < 0;
}

// The interfaces of each library in one flavour.
const IID* const kUpdaterLibUser[] = {
    &__uuidof(IUpdateStateUser),     &__uuidof(ICompleteStatusUser),
    &__uuidof(IUpdaterObserverUser), &__uuidof(IUpdaterCallbackUser),
    &__uuidof(IUpdaterAppStateUser), &__uuidof(IUpdaterAppStatesCallbackUser),
    &__uuidof(IUpdaterUser),         &__uuidof(IUpdater2User),
};
const IID* const kUpdaterLibSystem[] = {
    &__uuidof(IUpdateStateSystem),
    &__uuidof(ICompleteStatusSystem),
    &__uuidof(IUpdaterObserverSystem),
    &__uuidof(IUpdaterCallbackSystem),
    &__uuidof(IUpdaterAppStateSystem),
    &__uuidof(IUpdaterAppStatesCallbackSystem),
    &__uuidof(IUpdaterSystem),
    &__uuidof(IUpdater2System),
};
const IID* const kInternalLibUser[] = {
    &__uuidof(IUpdaterInternalUser),
    &__uuidof(IUpdaterInternalCallbackUser),
};
const IID* const kInternalLibSystem[] = {
    &__uuidof(IUpdaterInternalSystem),
    &__uuidof(IUpdaterInternalCallbackSystem),
};
const IID* const kLegacyLibUser[] = {
    &__uuidof(IAppVersionWebUser),
    &__uuidof(ICurrentStateUser),
    &__uuidof(IPendraUpdate3WebUser),
    &__uuidof(IAppBundleWebUser),
    &__uuidof(IAppWebUser),
    &__uuidof(IAppCommandWebUser),
    &__uuidof(IPolicyStatusUser),
    &__uuidof(IPolicyStatus2User),
    &__uuidof(IPolicyStatus3User),
    &__uuidof(IPolicyStatus4User),
    &__uuidof(IPolicyStatusValueUser),
};
// Thirteen ids against the user list's eleven: the two process-launcher ids exist only in the
// system flavour, so no user-scope id of them appears in these tables.
const IID* const kLegacyLibSystem[] = {
    &__uuidof(IAppVersionWebSystem),
    &__uuidof(ICurrentStateSystem),
    &__uuidof(IPendraUpdate3WebSystem),
    &__uuidof(IAppBundleWebSystem),
    &__uuidof(IAppWebSystem),
    &__uuidof(IAppCommandWebSystem),
    &__uuidof(IPolicyStatusSystem),
    &__uuidof(IPolicyStatus2System),
    &__uuidof(IPolicyStatus3System),
    &__uuidof(IPolicyStatus4System),
    &__uuidof(IPolicyStatusValueSystem),
    &__uuidof(IProcessLauncherSystem),
    &__uuidof(IProcessLauncher2System),
};
// Neutral ids are looked up with the process's scope, so the same id gives "3" in a user-scope
// process and "6" in a system-scope one.
const IID* const kLegacyLibNeutral[] = {
    &__uuidof(IAppVersionWeb),
    &__uuidof(ICurrentState),
    &__uuidof(IPendraUpdate3Web),
    &__uuidof(IAppBundleWeb),
    &__uuidof(IAppWeb),
    &__uuidof(IAppCommandWeb),
    &__uuidof(IPolicyStatus),
    &__uuidof(IPolicyStatus2),
    &__uuidof(IPolicyStatus3),
    &__uuidof(IPolicyStatus4),
    &__uuidof(IPolicyStatusValue),
    &__uuidof(IProcessLauncher),
    &__uuidof(IProcessLauncher2),
};

// Whose ids a row holds: one scope's, or the neutral ones both answer.
enum class Flavour { kUser, kSystem, kNeutral };

// One type library's ids and where its resource lies. For a user or system row both index texts
// are equal, since that library describes the same ids in either process; only neutral rows
// differ.
struct LibraryRows {
  std::span<const IID* const> iids;
  // The index in a user-scope process, then in a system-scope one.
  const wchar_t* user_index;
  const wchar_t* system_index;
  Flavour flavour;
};

// Among the interfaces of the first library, only IUpdaterAppState has its neutral id here. So
// FindTypeLibIndex finds none for the neutral id of, for example, IUpdater.
const IID* const kAppStateNeutral[] = {&__uuidof(IUpdaterAppState)};

// Both lookups scan the rows in this order; FindTypeLibIndex answers from the first row that holds
// the id.
const LibraryRows kTypeLibIndexes[] = {
    {kUpdaterLibUser, L"1", L"1", Flavour::kUser},
    {kUpdaterLibSystem, L"4", L"4", Flavour::kSystem},
    {kInternalLibUser, L"2", L"2", Flavour::kUser},
    {kInternalLibSystem, L"5", L"5", Flavour::kSystem},
    {kLegacyLibUser, L"3", L"3", Flavour::kUser},
    {kLegacyLibSystem, L"6", L"6", Flavour::kSystem},
    {kAppStateNeutral, L"1", L"4", Flavour::kNeutral},
    {kLegacyLibNeutral, L"3", L"6", Flavour::kNeutral},
};

}  // namespace

// Reads the scope once, here, so a later change of scope does not change an existing map. Sorting
// lets Map binary-search, and empty spans give a map that returns every id unchanged.
IidMap::IidMap(std::span<const IidPair> user, std::span<const IidPair> system) {
  const std::span<const IidPair> chosen = IsSystemScope() ? system : user;
  pairs_.assign(chosen.begin(), chosen.end());
  std::sort(pairs_.begin(), pairs_.end(),
            [](const IidPair& a, const IidPair& b) {
              return IidLess(a.scope_iid, b.scope_iid);
            });
}

IidMap::~IidMap() = default;

const IID& IidMap::Map(const IID& iid) const {
  const auto it = std::lower_bound(pairs_.begin(), pairs_.end(), iid,
                                   [](const IidPair& pair, const IID& id) {
                                     return IidLess(pair.scope_iid, id);
                                   });
  // When no pair matches, the answer is a reference to the argument itself, valid only as long as
  // the caller's id.
  if (it != pairs_.end() && it->scope_iid == iid) return it->neutral_iid;
  return iid;
}

std::optional<std::wstring> FindTypeLibIndex(const IID& iid,
                                             UpdaterScope scope) {
  // Linear over the eight rows. For example, IUpdater2System asked for a user-scope process
  // matches the system row of the first library and answers that row's user index, "4".
  for (const LibraryRows& rows : kTypeLibIndexes) {
    for (const IID* row : rows.iids) {
      if (*row != iid) continue;
      return scope == UpdaterScope::kSystem ? rows.system_index
                                            : rows.user_index;
    }
  }
  return std::nullopt;
}

// Concatenates rows in table order without sorting. A user scope gives 8, 2, 11, 1 and 13 ids, 35
// in all; a system scope gives 37, counting the two system-only process-launcher ids.
std::vector<IID> InterfaceIdsOfScope(UpdaterScope scope) {
  const Flavour own =
      scope == UpdaterScope::kSystem ? Flavour::kSystem : Flavour::kUser;
  std::vector<IID> ids;
  for (const LibraryRows& rows : kTypeLibIndexes) {
    if (rows.flavour != own && rows.flavour != Flavour::kNeutral) continue;
    for (const IID* row : rows.iids) ids.push_back(*row);
  }
  return ids;
}

std::wstring TypeLibIndexForInterface(const IID& iid) {
  std::optional<std::wstring> index =
      FindTypeLibIndex(iid, GetUpdaterScopeForCurrentProcess());
  // Logs the id before the CHECK stops the process, so the log names the id that had no row.
  if (!index) {
    VLOG(1) << "index == kTypeLibIndexes.end() for interface: "
            << base::WideToUtf8(StringFromGuid(iid));
  }
  CHECK(index.has_value());
  return *std::move(index);
}

}  // namespace updater
