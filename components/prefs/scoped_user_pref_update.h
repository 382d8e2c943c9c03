#ifndef COMPONENTS_PREFS_SCOPED_USER_PREF_UPDATE_H_
#define COMPONENTS_PREFS_SCOPED_USER_PREF_UPDATE_H_

// A scope that hands out the user's mutable value of one preference and
// reports the change when it ends (only when a value was handed out):
//
//   {
//     ScopedDictPrefUpdate update(service, "apps");
//     update->Set("x", ...);
//   }  // The service's store notifies and schedules a write here.

#include <string>
#include <string_view>

#include "base/values.h"
#include "components/prefs/pref_service.h"

namespace prefs {

class ScopedUserPrefUpdateBase {
 public:
  ScopedUserPrefUpdateBase(const ScopedUserPrefUpdateBase&) = delete;
  ScopedUserPrefUpdateBase& operator=(const ScopedUserPrefUpdateBase&) = delete;

 protected:
  ScopedUserPrefUpdateBase(PrefService* service, std::string_view path);
  ~ScopedUserPrefUpdateBase();

  // The held value, asked for once; null for an unregistered path.
  base::Value* GetValueOfType(base::ValueKind kind);

 private:
  PrefService* const service_;
  const std::string path_;
  base::Value* value_ = nullptr;
};

class ScopedDictPrefUpdate : public ScopedUserPrefUpdateBase {
 public:
  ScopedDictPrefUpdate(PrefService* service, std::string_view path)
      : ScopedUserPrefUpdateBase(service, path) {}

  // The dictionary; an unregistered path stops the process.
  base::ValueDict& Get();
  base::ValueDict& operator*() { return Get(); }
  base::ValueDict* operator->() { return &Get(); }
};

}  // namespace prefs

#endif  // COMPONENTS_PREFS_SCOPED_USER_PREF_UPDATE_H_
