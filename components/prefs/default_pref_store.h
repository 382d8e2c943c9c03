#ifndef COMPONENTS_PREFS_DEFAULT_PREF_STORE_H_
#define COMPONENTS_PREFS_DEFAULT_PREF_STORE_H_

// The registered defaults, one per path. Complete from the start.

#include <string_view>
#include <vector>

#include "components/prefs/pref_store.h"
#include "components/prefs/pref_value_map.h"

namespace prefs {

class DefaultPrefStore : public PrefStore {
 public:
  DefaultPrefStore();

  void AddObserver(Observer* observer) override;
  void RemoveObserver(Observer* observer) override;
  bool HasObservers() const override;
  bool GetValue(std::string_view key,
                const base::Value** result) const override;
  base::ValueDict GetValues() const override;

  // Stores the default of a path that has none yet.
  void SetDefaultValue(std::string_view key, base::Value value);

 private:
  ~DefaultPrefStore() override;

  PrefValueMap values_;
  std::vector<Observer*> observers_;
};

}  // namespace prefs

#endif  // COMPONENTS_PREFS_DEFAULT_PREF_STORE_H_
