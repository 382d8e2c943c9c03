/*
 * Implements typed reads and writes over a layered value store and a persistent user store, with a
 * lazily filled cache of Preference records. Reads ask PrefValueStore for the registered default's
 * kind. Writes check registration and kind through FindPreference, then go to the user store with
 * write flags derived from the registration flags. The constructor hands itself to the notifier
 * and reads the user store either at once or asynchronously through ReadObserver. It reports the
 * read error through the callback once the store is initialized.
 */
#include "components/prefs/pref_service.h"

#include <utility>

#include "base/check.h"
#include "base/logging.h"
#include "base/notreached.h"

namespace prefs {

// Members are initialized in declaration order, so name_ is already filled when the flags are
// looked up by it.
PrefService::Preference::Preference(const PrefService* service,
                                    std::string name, base::ValueKind type)
    : name_(std::move(name)),
      type_(type),
      registration_flags_(service->pref_registry_->GetRegistrationFlags(name_)),
      service_(service) {}

const base::Value* PrefService::Preference::GetValue() const {
  return &service_->GetValue(name_);
}

PrefService::PrefService(std::unique_ptr<PrefNotifier> notifier,
                         std::unique_ptr<PrefValueStore> value_store,
                         base::RefPtr<PersistentPrefStore> user_prefs,
                         base::RefPtr<PrefRegistry> registry,
                         ReadErrorCallback read_error_callback, bool async)
    : pref_notifier_(std::move(notifier)),
      pref_value_store_(std::move(value_store)),
      user_pref_store_(std::move(user_prefs)),
      read_error_callback_(std::move(read_error_callback)),
      pref_registry_(std::move(registry)) {
  // Set first, so the notifier can look up paths for any change notice.
  pref_notifier_->SetPrefService(this);
  if (async) {
    // A store that has already finished reports at once. Otherwise ReadObserver reports when the
    // read ends.
    if (user_pref_store_->IsInitializationComplete()) {
      read_error_callback_.Run(user_pref_store_->GetReadError());
    } else {
      user_pref_store_->AddObserver(&read_observer_);
      user_pref_store_->ReadPrefsAsync(nullptr);
    }
    return;
  }
  if (!user_pref_store_->IsInitializationComplete()) {
    // A synchronous read must finish here. The CHECK stops the process if the store answers that
    // an asynchronous task is still pending.
    const PrefReadError error = user_pref_store_->ReadPrefs();
    CHECK(error != PrefReadError::kAsynchronousTaskIncomplete);
  }
  // The read error is reported only when the store now counts as initialized.
  if (user_pref_store_->IsInitializationComplete()) {
    read_error_callback_.Run(user_pref_store_->GetReadError());
  }
}

PrefService::~PrefService() {
  // Removing read_observer_ covers destruction before an asynchronous read has finished. Observers
  // hear of shutdown before the Preference cache, which points back at this service, is dropped.
  user_pref_store_->RemoveObserver(&read_observer_);
  pref_notifier_->NotifyShutdown();
  preferences_.clear();
}

void PrefService::ReadObserver::OnInitializationCompleted(bool /*succeeded*/) {
  // The observer unsubscribes before reporting, so the error is reported once for this read.
  service_->user_pref_store_->RemoveObserver(this);
  service_->read_error_callback_.Run(
      service_->user_pref_store_->GetReadError());
}

void PrefService::AddPrefObserver(std::string_view path,
                                  PrefObserver* observer) {
  pref_notifier_->AddPrefObserver(path, observer);
}

void PrefService::RemovePrefObserver(std::string_view path,
                                     PrefObserver* observer) {
  pref_notifier_->RemovePrefObserver(path, observer);
}

void PrefService::AddPrefObserverAllPrefs(PrefObserver* observer) {
  pref_notifier_->AddPrefObserverAllPrefs(observer);
}

void PrefService::RemovePrefObserverAllPrefs(PrefObserver* observer) {
  pref_notifier_->RemovePrefObserverAllPrefs(observer);
}

const PrefService::Preference* PrefService::FindPreference(
    std::string_view path) const {
  // Records are built on first lookup and cached. The map holds them by unique_ptr, so the
  // returned pointer stays valid until the cache is cleared, even if the map rehashes.
  // Unregistered paths are not cached and return null every time.
  auto it = preferences_.find(std::string(path));
  if (it != preferences_.end()) return it->second.get();
  const base::Value* default_value = nullptr;
  if (!pref_registry_->defaults()->GetValue(path, &default_value)) {
    return nullptr;
  }
  // The record's type is fixed to the kind of the registered default.
  auto preference = std::make_unique<Preference>(this, std::string(path),
                                                 default_value->kind());
  const Preference* result = preference.get();
  preferences_.emplace(std::string(path), std::move(preference));
  return result;
}

const base::Value* PrefService::GetPreferenceValue(
    std::string_view path) const {
  const base::Value* default_value = nullptr;
  // Unlike a write, reading an unregistered path stops the process.
  CHECK(pref_registry_->defaults()->GetValue(path, &default_value))
      << "Trying to read an unregistered pref: " << path;
  const base::Value* value = nullptr;
  // The defaults layer always answers with the default's kind.
  CHECK(pref_value_store_->GetValue(path, default_value->kind(), &value));
  return value;
}

const base::Value& PrefService::GetValue(std::string_view path) const {
  return *GetPreferenceValue(path);
}

bool PrefService::GetBool(std::string_view path) const {
  const base::Value& value = GetValue(path);
  // The lookup asks for the default's kind, so this fails for a path registered with another kind,
  // e.g. GetBool on an int pref.
  CHECK(value.is_bool()) << path;
  return value.GetBool();
}

int32_t PrefService::GetInt(std::string_view path) const {
  const base::Value& value = GetValue(path);
  CHECK(value.is_int()) << path;
  return value.GetInt();
}

const std::string& PrefService::GetString(std::string_view path) const {
  const base::Value& value = GetValue(path);
  CHECK(value.is_string()) << path;
  return value.GetString();
}

const base::ValueDict& PrefService::GetDict(std::string_view path) const {
  const base::Value& value = GetValue(path);
  CHECK(value.is_dict()) << path;
  return value.GetDict();
}

void PrefService::CheckTimePref(std::string_view path) const {
  // An unregistered path passes here and meets the unregistered-path rule
  // of the read or write that follows.
  CHECK(pref_registry_->GetRegisteredPrefType(path).value_or(
            PrefRegistry::RegisteredPrefType::kTime) ==
        PrefRegistry::RegisteredPrefType::kTime)  // NOLINT
      << path;
}

base::Time PrefService::GetTime(std::string_view path) const {
  CheckTimePref(path);
  std::optional<int64_t> microseconds = base::ValueToInt64(GetValue(path));
  // A stored value that does not convert to a 64-bit integer gives the null time instead of
  // stopping the process.
  if (!microseconds) return base::Time();
  return base::Time::FromDeltaSinceWindowsEpoch(
      base::TimeDelta::FromMicroseconds(*microseconds));
}

void PrefService::SetBool(std::string_view path, bool value) {
  SetUserPrefValue(path, base::Value(value));
}

void PrefService::SetInt(std::string_view path, int32_t value) {
  SetUserPrefValue(path, base::Value(value));
}

void PrefService::SetString(std::string_view path, std::string_view value) {
  SetUserPrefValue(path, base::Value(value));
}

void PrefService::SetDict(std::string_view path, base::ValueDict value) {
  SetUserPrefValue(path, base::Value(std::move(value)));
}

void PrefService::SetTime(std::string_view path, base::Time value) {
  CheckTimePref(path);
  SetUserPrefValue(path,
                   base::MakeInt64StringValue(
                       value.ToDeltaSinceWindowsEpoch().InMicroseconds()));
}

void PrefService::SetUserPrefValue(std::string_view path, base::Value value) {
  const Preference* pref = FindPreference(path);
  if (!pref) {
    // Writes to unknown paths are reported and skipped. A value of the wrong kind, such as SetInt
    // on a bool pref, stops the process.
    DUMP_WILL_BE_NOTREACHED()
        << "Trying to write an unregistered pref: " << path;
    return;
  }
  CHECK(pref->GetType() == value.kind())
      << "Trying to set pref " << path << " of another type";
  user_pref_store_->SetValue(path, std::move(value), pref->write_flags());
}

void PrefService::Clear(std::string_view path) {
  const Preference* pref = FindPreference(path);
  // Clearing an unregistered path stops the process, unlike SetUserPrefValue.
  CHECK(pref) << "Trying to clear an unregistered pref: " << path;
  user_pref_store_->RemoveValue(path, pref->write_flags());
}

base::Value* PrefService::GetMutableUserPref(std::string_view path,
                                             base::ValueKind kind) {
  // Only dictionaries and lists are handed out for in-place editing.
  CHECK(kind == base::ValueKind::Dict || kind == base::ValueKind::List);
  const Preference* pref = FindPreference(path);
  if (!pref) {
    DUMP_WILL_BE_NOTREACHED() << "Trying to get an unregistered pref: " << path;
    return nullptr;
  }
  CHECK(pref->GetType() == kind) << "Wrong type for GetMutableValue: " << path;

  base::Value* value = nullptr;
  // A user value of another kind is not handed out. It is overwritten below with a copy of the
  // default.
  if (user_pref_store_->GetMutableValue(path, &value) &&
      value->kind() == kind) {
    return value;
  }
  const base::Value* default_value = nullptr;
  CHECK(pref_registry_->defaults()->GetValue(path, &default_value));
  // The copy is stored without announcing a change. The caller's later ReportUserPrefChanged
  // announces the edit. Example: a dict pref with no user value gets an empty dict stored under
  // path, and that stored object is returned.
  user_pref_store_->SetValueSilently(path, default_value->Clone(),
                                     pref->write_flags());
  CHECK(user_pref_store_->GetMutableValue(path, &value));
  return value;
}

void PrefService::ReportUserPrefChanged(std::string_view path) {
  const Preference* pref = FindPreference(path);
  // An unregistered path is still reported to the store, with write flags 0.
  user_pref_store_->ReportValueChanged(path, pref ? pref->write_flags() : 0);
}

PrefService::PrefInitializationStatus PrefService::GetInitializationStatus()
    const {
  if (!user_pref_store_->IsInitializationComplete()) {
    return INITIALIZATION_STATUS_WAITING;
  }
  // A missing file counts as a newly created store rather than an error. Every other read error
  // maps to INITIALIZATION_STATUS_ERROR.
  switch (user_pref_store_->GetReadError()) {
    case PrefReadError::kNone:
      return INITIALIZATION_STATUS_SUCCESS;
    case PrefReadError::kNoFile:
      return INITIALIZATION_STATUS_CREATED_NEW_PREF_STORE;
    default:
      return INITIALIZATION_STATUS_ERROR;
  }
}

void PrefService::CommitPendingWrite(base::OnceClosure reply,
                                     base::OnceClosure done) {
  // Both writing methods pass straight through to the user store.
  user_pref_store_->CommitPendingWrite(std::move(reply), std::move(done));
}

void PrefService::SchedulePendingLossyWrites() {
  user_pref_store_->SchedulePendingLossyWrites();
}

}  // namespace prefs
