#ifndef COMPONENTS_PREFS_PREF_VALUE_MAP_H_
#define COMPONENTS_PREFS_PREF_VALUE_MAP_H_

// An ordered map from preference path to value. Setting reports whether
// the map changed: a value equal in kind and content leaves it untouched.

#include <map>
#include <string>
#include <string_view>

#include "base/values.h"

namespace prefs {

class PrefValueMap {
 public:
  PrefValueMap();
  PrefValueMap(const PrefValueMap&) = delete;
  PrefValueMap& operator=(const PrefValueMap&) = delete;
  ~PrefValueMap();

  // Null when nothing is stored under `key`.
  const base::Value* GetValue(std::string_view key) const;
  // True when the stored value changed.
  bool SetValue(std::string_view key, base::Value value);
  bool RemoveValue(std::string_view key);

  // Every path set as a dotted path of nested dictionaries.
  base::ValueDict AsDict() const;

 private:
  std::map<std::string, base::Value, std::less<>> values_;
};

}  // namespace prefs

#endif  // COMPONENTS_PREFS_PREF_VALUE_MAP_H_
