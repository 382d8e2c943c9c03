/*
 * Reads per-app usage-stats consent from the registry to decide whether usage statistics and
 * remote event logging are allowed. AppEnablesUsageStats checks one app's consent keys.
 * AnyAppEnablesUsageStats enumerates every app under those same keys and asks AppEnablesUsageStats
 * about each. IsRemoteEventLoggingPermitted combines the list of registered apps with the consent
 * of one permission-providing app.
 */
#include "updater/usage_stats_permissions.h"

#include <windows.h>

#include "base/logging.h"
#include "base/utf_string_conversions.h"
#include "base/win/registry.h"
#include "updater/app_ids.h"
#include "updater/util/registry_util.h"

namespace updater {
namespace {

constexpr wchar_t kUsageStatsValue[] = L"usagestats";

// System scope checks both the ClientState and the ClientStateMedium keys; user scope checks only
// ClientState.
std::vector<const wchar_t*> ConsentKeyPaths(UpdaterScope scope) {
  if (scope == UpdaterScope::kSystem) {
    return {kClientStateKey, kClientStateMediumKey};
  }
  return {kClientStateKey};
}

}  // namespace

bool AppEnablesUsageStats(UpdaterScope scope, const std::string& app_id) {
  const HKEY root = ScopeToRegistryRoot(scope);
  for (const wchar_t* path : ConsentKeyPaths(scope)) {
    // The app id is appended directly to each path prefix to form the app's key, which is opened
    // in the 32-bit registry view.
    const std::wstring key_path = path + base::Utf8ToWide(app_id);
    base::win::RegistryKey key(root, key_path.c_str(),
                               KEY_READ | KEY_WOW64_32KEY);
    if (!key.Valid()) continue;
    DWORD value = 0;
    // Only a DWORD equal to 1 counts as consent; a missing key, a missing value or any other
    // number does not.
    if (key.ReadValueDW(kUsageStatsValue, &value) == ERROR_SUCCESS &&
        value == 1) {
      return true;
    }
  }
  return false;
}

bool AnyAppEnablesUsageStats(UpdaterScope scope) {
  const HKEY root = ScopeToRegistryRoot(scope);
  std::vector<std::string> app_ids;
  // Ids from both paths are collected first, so one id may appear twice; the first app found with
  // consent ends the search.
  for (const wchar_t* path : ConsentKeyPaths(scope)) {
    for (base::win::RegistryKeyIterator it(root, path, KEY_WOW64_32KEY);
         it.Valid(); it.Advance()) {
      std::string id;
      if (!base::WideToUtf8Into(it.Name(), wcslen(it.Name()), &id)) {
        VLOG(1) << "AppId " << base::WideToUtf8(it.Name())
                << " from registry is not UTF-8";
        continue;
      }
      app_ids.push_back(std::move(id));
    }
  }
  for (const std::string& id : app_ids) {
    // The updater's own app ids are never taken as consent.
    if (IsUpdaterFamilyAppId(id)) continue;
    if (AppEnablesUsageStats(scope, id)) {
      VLOG(2) << "usage stats enabled by app " << id;
      return true;
    }
  }
  VLOG(2) << "no app enables usage stats";
  return false;
}

bool IsRemoteEventLoggingPermitted(
    UpdaterScope scope, const std::vector<std::string>& registered_app_ids,
    const std::optional<std::string>& permission_provider) {
  if (!permission_provider) {
    VLOG(2) << "Event logging disabled by absence of permission provider";
    return false;
  }
  // Every registered app other than the updater family and its helpers must be the provider
  // itself; an empty list passes this check.
  for (const std::string& id : registered_app_ids) {
    if (!IsUpdaterFamilyOrHelperAppId(id) &&
        !AppIdsEqual(id, *permission_provider)) {
      VLOG(2) << "Event logging disabled by presence of other apps";
      return false;
    }
  }
  if (!AppEnablesUsageStats(scope, *permission_provider)) {
    VLOG(2) << "Event logging disabled; app " << *permission_provider
            << " does not enable usage stats";
    return false;
  }
  return true;
}

}  // namespace updater
