#ifndef COMPONENTS_PREFS_PREF_SERVICE_H_
#define COMPONENTS_PREFS_PREF_SERVICE_H_

// `PrefService` is the typed front of one preference file. Every path must
// be registered with its default in the `PrefRegistry` first: reading an
// unregistered path, or a path as the wrong kind, is a bug that stops the
// process; writing one is reported and ignored. Reads consult the user's
// persistent store and then the defaults, so a hand-edited value of the
// wrong kind reads as the default. Writes go to the user store, which
// persists them. Used on one sequence.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/time/time.h"
#include "base/values.h"
#include "components/prefs/pref_notifier.h"
#include "components/prefs/pref_observer.h"
#include "components/prefs/pref_registry.h"
#include "components/prefs/pref_store.h"
#include "components/prefs/pref_value_store.h"

namespace prefs {

class PrefService {
 public:
  // One registered path as the service knows it.
  class Preference {
   public:
    Preference(const PrefService* service, std::string name,
               base::ValueKind type);
    Preference(const Preference&) = delete;
    Preference& operator=(const Preference&) = delete;

    const std::string& name() const { return name_; }
    base::ValueKind GetType() const { return type_; }
    uint32_t registration_flags() const { return registration_flags_; }
    // The lossy registration bit becomes the lossy write bit.
    uint32_t write_flags() const {
      return (registration_flags_ >> 7) & kLossyWriteFlag;
    }
    // The effective value.
    const base::Value* GetValue() const;

   private:
    const std::string name_;
    const base::ValueKind type_;
    const uint32_t registration_flags_;
    const PrefService* const service_;
  };

  enum PrefInitializationStatus : int32_t {
    INITIALIZATION_STATUS_WAITING = 0,
    INITIALIZATION_STATUS_SUCCESS = 1,
    INITIALIZATION_STATUS_CREATED_NEW_PREF_STORE = 2,
    INITIALIZATION_STATUS_ERROR = 3,
  };

  using ReadErrorCallback = base::RepeatingCallback<void(PrefReadError)>;

  // Reads the user store at once unless `async`.
  PrefService(std::unique_ptr<PrefNotifier> notifier,
              std::unique_ptr<PrefValueStore> value_store,
              base::RefPtr<PersistentPrefStore> user_prefs,
              base::RefPtr<PrefRegistry> registry,
              ReadErrorCallback read_error_callback, bool async);
  PrefService(const PrefService&) = delete;
  PrefService& operator=(const PrefService&) = delete;
  virtual ~PrefService();

  virtual void AddPrefObserver(std::string_view path, PrefObserver* observer);
  virtual void RemovePrefObserver(std::string_view path,
                                  PrefObserver* observer);
  void AddPrefObserverAllPrefs(PrefObserver* observer);
  void RemovePrefObserverAllPrefs(PrefObserver* observer);

  // Null for an unregistered path.
  const Preference* FindPreference(std::string_view path) const;

  const base::Value& GetValue(std::string_view path) const;
  bool GetBool(std::string_view path) const;
  int32_t GetInt(std::string_view path) const;
  const std::string& GetString(std::string_view path) const;
  const base::ValueDict& GetDict(std::string_view path) const;
  // The null time when the stored text is not a decimal number.
  base::Time GetTime(std::string_view path) const;

  void SetBool(std::string_view path, bool value);
  void SetInt(std::string_view path, int32_t value);
  void SetString(std::string_view path, std::string_view value);
  void SetDict(std::string_view path, base::ValueDict value);
  void SetTime(std::string_view path, base::Time value);
  void SetUserPrefValue(std::string_view path, base::Value value);
  // Reads fall back to the default afterwards.
  void Clear(std::string_view path);

  // The user's dictionary or list under `path`, made from a copy of the
  // default when the user store has none; null for an unregistered path.
  // The caller reports its change with ReportUserPrefChanged.
  base::Value* GetMutableUserPref(std::string_view path, base::ValueKind kind);
  void ReportUserPrefChanged(std::string_view path);

  PrefInitializationStatus GetInitializationStatus() const;

  // See PersistentPrefStore::CommitPendingWrite.
  void CommitPendingWrite(base::OnceClosure reply = base::OnceClosure(),
                          base::OnceClosure done = base::OnceClosure());
  void SchedulePendingLossyWrites();

  PrefRegistry* registry() const { return pref_registry_.get(); }

 private:
  // Hears the end of an asynchronous read.
  class ReadObserver : public PrefStore::Observer {
   public:
    explicit ReadObserver(PrefService* service) : service_(service) {}
    void OnInitializationCompleted(bool succeeded) override;

   private:
    PrefService* const service_;
  };

  const base::Value* GetPreferenceValue(std::string_view path) const;
  void CheckTimePref(std::string_view path) const;

  const std::unique_ptr<PrefNotifier> pref_notifier_;
  const std::unique_ptr<PrefValueStore> pref_value_store_;
  const base::RefPtr<PersistentPrefStore> user_pref_store_;
  const ReadErrorCallback read_error_callback_;
  const base::RefPtr<PrefRegistry> pref_registry_;
  ReadObserver read_observer_{this};
  mutable std::unordered_map<std::string, std::unique_ptr<Preference>>
      preferences_;
};

}  // namespace prefs

#endif  // COMPONENTS_PREFS_PREF_SERVICE_H_
