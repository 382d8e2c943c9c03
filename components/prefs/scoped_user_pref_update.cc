/*
 * Implements the update scope. The first accessor call fetches the user's mutable value from the
 * service and caches it. The destructor reports a change only when a value was fetched. When the
 * fetch fails, crash keys record the service's initialization status, whether the path is
 * registered and its type, and a dump is sent without crashing before null is returned.
 * `ScopedDictPrefUpdate::Get` then stops the process on that null.
 */
#include "components/prefs/scoped_user_pref_update.h"

#include <string>

#include "base/check.h"
#include "base/debug/crash_logging.h"
#include "base/debug/dump_without_crashing.h"

namespace prefs {

ScopedUserPrefUpdateBase::ScopedUserPrefUpdateBase(PrefService* service,
                                                   std::string_view path)
    : service_(service), path_(path) {}

ScopedUserPrefUpdateBase::~ScopedUserPrefUpdateBase() {
  // A scope whose accessor was never called reports nothing, so observers hear no change.
  if (value_) service_->ReportUserPrefChanged(path_);
}

base::Value* ScopedUserPrefUpdateBase::GetValueOfType(base::ValueKind kind) {
  // Later calls return the cached value, so only the first call's kind is used.
  if (value_) return value_;
  value_ = service_->GetMutableUserPref(path_, kind);
  if (value_) return value_;

  const PrefService::Preference* pref = service_->FindPreference(path_);
  // Static, so each key is allocated once per process, on the first failed fetch.
  static base::debug::CrashKey* const status_key =
      base::debug::AllocateCrashKey("ScopedUserPrefUpdate-PrevServiceStatus",
                                    base::debug::CrashKeySize::Size32);
  static base::debug::CrashKey* const found_key = base::debug::AllocateCrashKey(
      "ScopedUserPrefUpdate-FindPreference", base::debug::CrashKeySize::Size32);
  static base::debug::CrashKey* const type_key = base::debug::AllocateCrashKey(
      "ScopedUserPrefUpdate-Type", base::debug::CrashKeySize::Size32);
  base::debug::SetCrashKey(
      status_key,
      std::to_string(static_cast<int>(service_->GetInitializationStatus())));
  base::debug::SetCrashKey(found_key, pref ? "Yes" : "No");
  base::debug::SetCrashKey(
      type_key, std::to_string(pref ? static_cast<int>(pref->GetType()) : -1));
  // The day-long interval limits how often this location sends a dump.
  base::debug::DumpWithoutCrashing(FROM_HERE, base::TimeDelta::FromDays(1));
  return nullptr;
}

base::ValueDict& ScopedDictPrefUpdate::Get() {
  base::Value* value = GetValueOfType(base::ValueKind::Dict);
  // A null value, as for an unregistered path, stops the process here.
  CHECK(value);
  return value->GetDict();
}

}  // namespace prefs
