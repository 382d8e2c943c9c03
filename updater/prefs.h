#ifndef UPDATER_PREFS_H_
#define UPDATER_PREFS_H_

// The updater's two kinds of preference file, both named prefs.json:
// - the global preferences of a scope, in its install folder, shared by
//   every installed version and every process of the scope. A `GlobalPrefs`
//   holds the scope's global preferences lock for its whole life, so one
//   process at a time works on the file; others wait up to 2 minutes.
// - the local preferences of one version, in its versioned folder, used by
//   that version's server without a lock.
// Setters only change memory; the file follows within 10 seconds, at
// `PrefsCommitPendingWrites`, or when the holder goes. A global holder's
// last write is on disk before its lock is released, so the next holder
// reads it; a process commits before another process is expected to read
// a file it still holds.
//
// Holders are shared by reference (atomic count); the `PrefService` inside
// is used on the sequence that created it, and a global holder is dropped
// on the thread that created it (the lock belongs to that thread).

#include <memory>
#include <string>

#include "base/atomic_ref_count.h"
#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/time/time.h"
#include "components/prefs/pref_registry.h"
#include "components/prefs/pref_service.h"
#include "updater/util/updater_scope.h"

namespace updater {

class UpdaterPrefs {
 public:
  UpdaterPrefs() = default;
  UpdaterPrefs(const UpdaterPrefs&) = delete;
  UpdaterPrefs& operator=(const UpdaterPrefs&) = delete;

  virtual prefs::PrefService* GetPrefService() const = 0;

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

 protected:
  virtual ~UpdaterPrefs() = default;

 private:
  mutable base::AtomicRefCount ref_count_;
};

class LocalPrefs : public virtual UpdaterPrefs {
 public:
  virtual bool GetQualified() const = 0;
  virtual void SetQualified(bool value) = 0;
};

class GlobalPrefs : public virtual UpdaterPrefs {
 public:
  // "0" until a version was made active.
  virtual std::string GetActiveVersion() const = 0;
  virtual void SetActiveVersion(const std::string& value) = 0;
  virtual bool GetSwapping() const = 0;
  virtual void SetSwapping(bool value) = 0;
  virtual bool GetMigratedLegacyUpdaters() const = 0;
  virtual void SetMigratedLegacyUpdaters() = 0;
  // Counts one more start of the active server, never beyond 25, and
  // gives the count.
  virtual int CountServerStarts() = 0;
};

// Null when the user does not fit the scope, the lock is not taken within
// 2 minutes, the install folder cannot be made, or the file stays unusable
// for the rest of those 2 minutes. May block that long.
base::RefPtr<GlobalPrefs> CreateGlobalPrefs(UpdaterScope scope);
base::RefPtr<GlobalPrefs> CreateGlobalPrefsInternal(
    UpdaterScope scope,
    base::RepeatingCallback<bool(UpdaterScope)> is_user_incompatible);

base::RefPtr<LocalPrefs> CreateLocalPrefs(UpdaterScope scope);

// A service over `folder`\prefs.json, retried every 10 ms until the file is
// read or found missing; null when that does not happen within `wait` (at
// least one attempt is made).
std::unique_ptr<prefs::PrefService> CreatePrefService(
    const base::FilePath& folder, base::RefPtr<prefs::PrefRegistry> registry,
    base::TimeDelta wait);

// Returns once every change made so far through `service` is on disk.
void PrefsCommitPendingWrites(prefs::PrefService* service);

}  // namespace updater

#endif  // UPDATER_PREFS_H_
