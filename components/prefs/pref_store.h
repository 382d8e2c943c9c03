#ifndef COMPONENTS_PREFS_PREF_STORE_H_
#define COMPONENTS_PREFS_PREF_STORE_H_

// The store interfaces behind a `PrefService`. A `PrefStore` serves values
// by key; a `PersistentPrefStore` also changes them and keeps them on disk.
// Keys are dot-separated paths. Stores are shared by reference (the count
// is atomic) and used on their owner's sequence.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/atomic_ref_count.h"
#include "base/functional/callback.h"
#include "base/values.h"

namespace prefs {

// Write flag: the change may wait for the next regular write.
inline constexpr uint32_t kLossyWriteFlag = 2;

class PrefStore {
 public:
  class Observer {
   public:
    virtual void OnPrefValueChanged(std::string_view /*key*/) {}
    virtual void OnInitializationCompleted(bool /*succeeded*/) {}

   protected:
    virtual ~Observer() = default;
  };

  PrefStore() = default;
  PrefStore(const PrefStore&) = delete;
  PrefStore& operator=(const PrefStore&) = delete;

  virtual void AddObserver(Observer* /*observer*/) {}
  virtual void RemoveObserver(Observer* /*observer*/) {}
  virtual bool HasObservers() const { return false; }
  virtual bool IsInitializationComplete() const { return true; }
  // True when a value is stored under `key`; `result` then points at it
  // until the next change of the store.
  virtual bool GetValue(std::string_view key,
                        const base::Value** result) const = 0;
  // A copy of every value as one dictionary.
  virtual base::ValueDict GetValues() const = 0;

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

 protected:
  virtual ~PrefStore() = default;

 private:
  mutable base::AtomicRefCount ref_count_;
};

// The outcome of reading a persistent store.
enum class PrefReadError : int32_t {
  kNone = 0,
  kJsonParse = 1,
  kJsonType = 2,
  kAccessDenied = 3,
  kFileOther = 4,
  kFileLocked = 5,
  kNoFile = 6,
  kJsonRepeat = 7,
  kAsynchronousTaskIncomplete = 10,
};

class PersistentPrefStore : public PrefStore {
 public:
  // Hears a read error other than none.
  class ReadErrorDelegate {
   public:
    virtual ~ReadErrorDelegate() = default;
    virtual void OnError(PrefReadError error) = 0;
  };

  virtual void SetValue(std::string_view key, base::Value value,
                        uint32_t flags) = 0;
  virtual void RemoveValue(std::string_view key, uint32_t flags) = 0;
  virtual bool GetMutableValue(std::string_view key, base::Value** result) = 0;
  // After a value was changed in place.
  virtual void ReportValueChanged(std::string_view key, uint32_t flags) = 0;
  // As SetValue, without telling observers.
  virtual void SetValueSilently(std::string_view key, base::Value value,
                                uint32_t flags) = 0;
  virtual void RemoveValuesByPrefixSilently(std::string_view prefix) = 0;
  virtual bool ReadOnly() const = 0;
  virtual PrefReadError GetReadError() const = 0;
  // Reads the store on the calling thread.
  virtual PrefReadError ReadPrefs() = 0;
  // Reads on the store's file sequence and finishes on the caller's; the
  // store takes ownership of `delegate` (may be null).
  virtual void ReadPrefsAsync(ReadErrorDelegate* delegate) = 0;
  // Hands pending changes to the disk now. `done` runs on the file sequence
  // after them, `reply` on the calling sequence after them; either may be
  // null.
  virtual void CommitPendingWrite(base::OnceClosure reply,
                                  base::OnceClosure done) = 0;
  virtual void SchedulePendingLossyWrites() = 0;
  virtual bool IsInMemoryPrefStore() const { return false; }
};

}  // namespace prefs

#endif  // COMPONENTS_PREFS_PREF_STORE_H_
