/*
 * Reads and clears per-application activity flags, the value "dr" under each app's client-state
 * key, either for the current user or, in system scope, for every hive loaded under HKEY_USERS.
 * For each user, UserKeys gives two paths: the key itself and its copy in the protected-mode
 * redirection tree, which is keyed by the user's SID. GetActiveBit treats an id as active if
 * either path is active, and ClearActiveBit writes "0" over each value that already exists.
 * ActivityStore runs ReadBits in a pool task that may block and replies with a std::set, so
 * duplicate ids collapse and the reply comes sorted.
 */
#include "updater/activity.h"

#include <windows.h>

#include <utility>

#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/task/thread_pool.h"
#include "base/win/registry.h"
#include "updater/util/named_lock.h"
#include "updater/util/registry_util.h"

namespace updater {
namespace {

// Where a low-integrity process's writes to its user's keys land.
constexpr wchar_t kProtectedModeUserKey[] =
    L"Software\\Microsoft\\Internet Explorer\\InternetRegistry\\REGISTRY\\USER";
// The flag's value name; IsActiveAt accepts it as a string or as a DWORD.
constexpr wchar_t kActiveBitValue[] = L"dr";

// The two places of one user's bit for `id`, below `root`.
std::vector<std::wstring> UserKeys(const std::wstring& prefix,
                                   const std::wstring& sid,
                                   const std::string& id) {
  // A path relative to the root; `prefix` is empty for HKEY_CURRENT_USER, or "<sid>\\" when the
  // root is HKEY_USERS.
  const std::wstring client_state = GetAppClientStateKeyUtf8(id);
  // The SID appears in the second path even when the prefix is empty, because the redirection tree
  // sits inside the user's own hive and has one subtree per SID; e.g. prefix "<sid>\\" gives
  // "<sid>\\...\\REGISTRY\\USER\\<sid>\\<client_state>".
  return {prefix + client_state,
          prefix + kProtectedModeUserKey + L"\\" + sid + L"\\" + client_state};
}

// A missing key means inactive; a failed open is not distinguished from absence.
bool IsActiveAt(HKEY root, const std::wstring& key_path) {
  base::win::RegistryKey key(root, key_path.c_str(),
                             KEY_QUERY_VALUE | KEY_WOW64_32KEY);
  if (!key.Valid()) return false;
  std::wstring text;
  if (key.ReadValue(kActiveBitValue, &text) == ERROR_SUCCESS) {
    // Only the exact string "1" counts; the tests show "0" and "true" are not active, and neither
    // is DWORD 2, while DWORD 1 or a 4-byte binary 1 passes the second read.
    if (text == L"1") return true;
  }
  DWORD number = 0;
  return key.ReadValueDW(kActiveBitValue, &number) == ERROR_SUCCESS &&
         number == 1;
}

void ClearAt(HKEY root, const std::wstring& key_path, const std::string& id) {
  // Opened, never created: clearing must not make keys.
  base::win::RegistryKey key;
  if (key.Open(root, key_path.c_str(),
               KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_32KEY) !=
      ERROR_SUCCESS) {
    VLOG(3) << "Failed to open activity key with write for " << id;
    return;
  }
  // An id that never set the flag gets no "dr" value written.
  if (!key.HasValue(kActiveBitValue)) return;
  // Always writes a string, so a DWORD 1 becomes the string "0"; failures are only logged and the
  // clear goes on elsewhere.
  const LONG result = key.WriteValue(kActiveBitValue, L"0");
  if (result != ERROR_SUCCESS) {
    VLOG(2) << "Failed to clear activity key for " << id << ": " << result;
  }
}

// On failure, user scope reports nothing as active and clears nothing.
std::optional<std::wstring> CurrentUserSid() {
  std::wstring sid;
  const HRESULT hr = GetCurrentProcessUser(nullptr, nullptr, &sid);
  if (FAILED(hr)) {
    VLOG(2) << "Failed to GetProcessUser " << hr;
    return std::nullopt;
  }
  return sid;
}

// The SIDs of the loaded user hives, last subkey first.
std::vector<std::wstring> LoadedUserSids() {
  std::vector<std::wstring> sids;
  for (base::win::RegistryKeyIterator it(HKEY_USERS, L"", 0); it.Valid();
       it.Advance()) {
    // Every subkey name is taken, including non-SID names such as ".Default", which the
    // system-scope test relies on.
    sids.push_back(it.Name());
  }
  return sids;
}

std::set<std::string> ReadBits(UpdaterScope scope,
                               const std::vector<std::string>& ids,
                               bool clear) {
  std::set<std::string> active;
  for (const std::string& id : ids) {
    // Each id is read before it is cleared, so a set flag is reported once and then reset; a
    // repeated id is read twice but the set keeps it once.
    if (GetActiveBit(scope, id)) active.insert(id);
    if (clear) ClearActiveBit(scope, id);
  }
  return active;
}

}  // namespace

bool GetActiveBit(UpdaterScope scope, const std::string& id) {
  if (scope == UpdaterScope::kUser) {
    const std::optional<std::wstring> sid = CurrentUserSid();
    if (!sid) return false;
    bool active = false;
    // Both places are checked for the current user; one active place is enough.
    for (const std::wstring& key : UserKeys(L"", *sid, id)) {
      active |= IsActiveAt(HKEY_CURRENT_USER, key);
    }
    return active;
  }
  // In system scope the search stops at the first active place in any hive.
  for (const std::wstring& sid : LoadedUserSids()) {
    for (const std::wstring& key : UserKeys(sid + L"\\", sid, id)) {
      if (IsActiveAt(HKEY_USERS, key)) return true;
    }
  }
  return false;
}

void ClearActiveBit(UpdaterScope scope, const std::string& id) {
  if (scope == UpdaterScope::kUser) {
    const std::optional<std::wstring> sid = CurrentUserSid();
    if (!sid) return;
    for (const std::wstring& key : UserKeys(L"", *sid, id)) {
      ClearAt(HKEY_CURRENT_USER, key, id);
    }
    return;
  }
  // Every place in every hive is cleared, with no early stop, so no copy stays at "1".
  for (const std::wstring& sid : LoadedUserSids()) {
    for (const std::wstring& key : UserKeys(sid + L"\\", sid, id)) {
      ClearAt(HKEY_USERS, key, id);
    }
  }
}

ActivityStore::ActivityStore(UpdaterScope scope) : scope_(scope) {}
ActivityStore::~ActivityStore() = default;

void ActivityStore::GetActiveBits(const std::vector<std::string>& ids,
                                  ActiveBitsCallback callback) const {
  // Passes clear=false, so the registry is left unchanged.
  base::PostPoolTaskAndReplyWithResult(
      FROM_HERE, base::TaskTraits().WithMayBlock(),
      base::BindOnce(&ReadBits, scope_, ids, false), std::move(callback));
}

void ActivityStore::GetAndClearActiveBits(const std::vector<std::string>& ids,
                                          ActiveBitsCallback callback) {
  // The same read with clear=true, so each flag found is reset after it is read.
  base::PostPoolTaskAndReplyWithResult(
      FROM_HERE, base::TaskTraits().WithMayBlock(),
      base::BindOnce(&ReadBits, scope_, ids, true), std::move(callback));
}

// Neither day counter uses `id`.
int32_t ActivityStore::GetDaysSinceLastActive(const std::string& /*id*/) const {
  return -2;
}

int32_t ActivityStore::GetDaysSinceLastCheck(const std::string& /*id*/) const {
  return -2;
}

}  // namespace updater
