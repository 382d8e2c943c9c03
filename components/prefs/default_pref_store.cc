/*
 * Holds the registered default preference values in a PrefValueMap keyed by path and answers
 * lookups from it, alongside a plain list of observers.
 */
#include "components/prefs/default_pref_store.h"

#include <algorithm>
#include <utility>

#include "base/check.h"

namespace prefs {

DefaultPrefStore::DefaultPrefStore() = default;
DefaultPrefStore::~DefaultPrefStore() = default;

void DefaultPrefStore::AddObserver(Observer* observer) {
  observers_.push_back(observer);
}

void DefaultPrefStore::RemoveObserver(Observer* observer) {
  std::erase(observers_, observer);
}

bool DefaultPrefStore::HasObservers() const { return !observers_.empty(); }

bool DefaultPrefStore::GetValue(std::string_view key,
                                const base::Value** result) const {
  const base::Value* value = values_.GetValue(key);
  if (!value) return false;
  // A null `result` is allowed and just tests whether the key exists.
  if (result) *result = value;
  return true;
}

base::ValueDict DefaultPrefStore::GetValues() const { return values_.AsDict(); }

void DefaultPrefStore::SetDefaultValue(std::string_view key,
                                       base::Value value) {
  // Registering the same path twice crashes with the key in the message.
  CHECK(!values_.GetValue(key)) << "registered twice: " << key;
  values_.SetValue(key, std::move(value));
}

}  // namespace prefs
