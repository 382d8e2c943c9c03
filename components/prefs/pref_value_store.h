#ifndef COMPONENTS_PREFS_PREF_VALUE_STORE_H_
#define COMPONENTS_PREFS_PREF_VALUE_STORE_H_

// The layered view of a service's values: seven layers consulted in order
// 0 to 6, each with an optional store. The user's persistent store sits in
// layer 4 and the registry's defaults in layer 6; a value of a kind other
// than the default's is skipped with a warning, so the defaults always
// answer. Changes and initialization reports of the stores go to the
// notifier. Used on the service's sequence.

#include <array>
#include <string_view>

#include "base/memory/ref_ptr.h"
#include "base/values.h"
#include "components/prefs/pref_notifier.h"
#include "components/prefs/pref_store.h"

namespace prefs {

class PrefValueStore {
 public:
  enum Layer : int {
    kManagedStore = 0,
    kSupervisedUserStore = 1,
    kExtensionStore = 2,
    kCommandLineStore = 3,
    kUserStore = 4,
    kRecommendedStore = 5,
    kDefaultStore = 6,
    kLayerCount = 7,
  };

  // `notifier` must outlive the value store.
  PrefValueStore(std::array<base::RefPtr<PrefStore>, kLayerCount> stores,
                 PrefNotifier* notifier);
  PrefValueStore(const PrefValueStore&) = delete;
  PrefValueStore& operator=(const PrefValueStore&) = delete;
  ~PrefValueStore();

  // The first value under `name` of `expected` kind, layer by layer.
  bool GetValue(std::string_view name, base::ValueKind expected,
                const base::Value** result) const;

 private:
  // Observes one layer's store on the value store's behalf.
  class Keeper : public PrefStore::Observer {
   public:
    Keeper() = default;
    Keeper(const Keeper&) = delete;
    Keeper& operator=(const Keeper&) = delete;
    ~Keeper() override;

    void Initialize(PrefValueStore* owner, base::RefPtr<PrefStore> store,
                    int layer);
    PrefStore* store() const { return store_.get(); }

   private:
    void OnPrefValueChanged(std::string_view key) override;
    void OnInitializationCompleted(bool succeeded) override;

    PrefValueStore* owner_ = nullptr;
    base::RefPtr<PrefStore> store_;
    int layer_ = -1;
  };

  void OnStoreInitializationCompleted(bool succeeded);

  std::array<Keeper, kLayerCount> layers_;
  PrefNotifier* const notifier_;
  bool initialization_failed_ = false;
};

}  // namespace prefs

#endif  // COMPONENTS_PREFS_PREF_VALUE_STORE_H_
