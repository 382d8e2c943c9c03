#ifndef UPDATER_UTIL_NAMED_LOCK_H_
#define UPDATER_UTIL_NAMED_LOCK_H_

// Names and security of the updater's named kernel objects, and the two
// cross-process locks built on them. A system-scope object is named
// "Global\G" + base name and admits LOCAL SYSTEM and Administrators; a
// user-scope object carries the user's SID after the base name and admits
// only that user, so the two scopes, and two users, never share one.

#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/time/time.h"
#include "base/win/security_descriptor.h"
#include "components/named_system_lock/lock.h"
#include "updater/util/updater_scope.h"

namespace updater {

// What a named mutex or event is created with. `security_attributes` points
// into this record, so the record must outlive the create call and is not
// copied or moved while in use. Without a descriptor the attributes stay
// zero and the object gets the creator's default security.
struct NamedObjectAttributes {
  NamedObjectAttributes();
  NamedObjectAttributes(const NamedObjectAttributes&) = delete;
  NamedObjectAttributes& operator=(const NamedObjectAttributes&) = delete;
  ~NamedObjectAttributes();

  std::wstring name;
  std::optional<base::win::SecurityDescriptor> descriptor;
  SECURITY_DESCRIPTOR absolute_descriptor = {};
  SECURITY_ATTRIBUTES security_attributes = {};
};

// Applies the naming rule to `base_name` for `scope`, with the scope's
// descriptor.
void GetNamedObjectAttributes(const wchar_t* base_name, UpdaterScope scope,
                              NamedObjectAttributes& attributes);

// The current process's user: its SID text and, when asked, account name
// and domain (left unset when the lookup fails, still S_OK). Each output
// may be null.
HRESULT GetCurrentProcessUser(std::wstring* name, std::wstring* domain,
                              std::wstring* sid);

// Guards the global preferences file of a scope, shared by every version.
inline constexpr char kPrefsAccessMutex[] =
    "{A6B9ECD5-772A-4D3F-BFEB-CF9340534A3E}";
inline constexpr base::TimeDelta kPrefsLockWait =
    base::TimeDelta::FromMicroseconds(120 * 1000 * 1000);

// Guards installing and uninstalling one version of the updater.
std::string GetSetupMutexName();
inline constexpr base::TimeDelta kSetupLockWait =
    base::TimeDelta::FromMicroseconds(5 * 1000 * 1000);

// Takes the named mutex of `base_name` (8-bit) in `scope`; null on timeout
// or failure. Dropped on the thread that took it.
std::unique_ptr<named_system_lock::NamedSystemLock> AcquireNamedLock(
    std::string_view base_name, UpdaterScope scope, base::TimeDelta wait);

}  // namespace updater

#endif  // UPDATER_UTIL_NAMED_LOCK_H_
