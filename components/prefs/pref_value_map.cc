/*
 * Backs the value map with a `std::map` whose transparent comparator lets `string_view` keys be
 * looked up without building a string. A set compares before it replaces, so an equal value
 * reports no change. The flat dotted keys are rebuilt as nested dictionaries only on request.
 */
#include "components/prefs/pref_value_map.h"

#include <utility>

namespace prefs {

PrefValueMap::PrefValueMap() = default;
PrefValueMap::~PrefValueMap() = default;

const base::Value* PrefValueMap::GetValue(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

bool PrefValueMap::SetValue(std::string_view key, base::Value value) {
  auto it = values_.find(key);
  if (it != values_.end()) {
    // Setting 3 over a stored 3 returns false and leaves the entry alone, so callers can skip
    // notifying observers.
    if (it->second == value) return false;
    it->second = std::move(value);
    return true;
  }
  values_.emplace(std::string(key), std::move(value));
  return true;
}

bool PrefValueMap::RemoveValue(std::string_view key) {
  auto it = values_.find(key);
  if (it == values_.end()) return false;
  values_.erase(it);
  return true;
}

base::ValueDict PrefValueMap::AsDict() const {
  base::ValueDict dict;
  for (const auto& [key, value] : values_) {
    // A key "a.b" becomes dictionary "a" holding "b". Keys are visited in sorted order.
    dict.SetByDottedPath(key, value.Clone());
  }
  return dict;
}

}  // namespace prefs
