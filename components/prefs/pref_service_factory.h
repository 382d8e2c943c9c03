/*
 * Holds what a `PrefService` is built from until `Create` is given a registry: the user store, a
 * callback for read errors and whether the store is read asynchronously. The setters only fill
 * fields, so they must be called before `Create` to have any effect.
 */
#ifndef COMPONENTS_PREFS_PREF_SERVICE_FACTORY_H_
#define COMPONENTS_PREFS_PREF_SERVICE_FACTORY_H_

// Joins a registry's defaults and one persistent user store into a
// `PrefService`.

#include <memory>

#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "components/prefs/pref_registry.h"
#include "components/prefs/pref_service.h"
#include "components/prefs/pref_store.h"

namespace prefs {

class PrefServiceFactory {
 public:
  PrefServiceFactory();
  PrefServiceFactory(const PrefServiceFactory&) = delete;
  PrefServiceFactory& operator=(const PrefServiceFactory&) = delete;
  ~PrefServiceFactory();

  // Replaces any store set earlier, so the last call wins.
  void SetUserPrefs(base::RefPtr<PersistentPrefStore> store) {
    user_prefs_ = std::move(store);
  }
  void set_read_error_callback(PrefService::ReadErrorCallback callback) {
    read_error_callback_ = std::move(callback);
  }
  void set_async(bool async) { async_ = async; }

  // Null without a user store.
  std::unique_ptr<PrefService> Create(base::RefPtr<PrefRegistry> registry);

 private:
  base::RefPtr<PersistentPrefStore> user_prefs_;
  PrefService::ReadErrorCallback read_error_callback_;
  // Off unless `set_async(true)` is called, so by default the store is read synchronously.
  bool async_ = false;
};

}  // namespace prefs

#endif  // COMPONENTS_PREFS_PREF_SERVICE_FACTORY_H_
