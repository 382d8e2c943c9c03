/*
 * Answers lookups by walking the seven layers from 0 to 6. One `Keeper` per layer observes that
 * layer's store and forwards the store's reports to the value store and its notifier. Keepers
 * register in the constructor and unregister in their destructors, which run when the value store
 * is destroyed. Initialization is reported as a whole: a single failure is reported at once, and
 * success is reported only when every present store is complete.
 */
#include "components/prefs/pref_value_store.h"

#include <sstream>
#include <utility>

#include "base/logging.h"

namespace prefs {
namespace {

// Turns a kind into its printed name for the warning, for example "boolean" or "string".
std::string KindName(base::ValueKind kind) {
  std::ostringstream out;
  base::WriteValueKindName(out, static_cast<int>(kind));
  return out.str();
}

}  // namespace

PrefValueStore::Keeper::~Keeper() {
  // A layer without a store was never registered, so there is nothing to remove.
  if (store_) store_->RemoveObserver(this);
}

void PrefValueStore::Keeper::Initialize(PrefValueStore* owner,
                                        base::RefPtr<PrefStore> store,
                                        int layer) {
  owner_ = owner;
  store_ = std::move(store);
  layer_ = layer;
  if (store_) store_->AddObserver(this);
}

void PrefValueStore::Keeper::OnPrefValueChanged(std::string_view key) {
  // Every layer forwards the key the same way, so the notifier does not learn which layer changed.
  owner_->notifier_->OnPreferenceChanged(key);
}

void PrefValueStore::Keeper::OnInitializationCompleted(bool succeeded) {
  owner_->OnStoreInitializationCompleted(succeeded);
}

PrefValueStore::PrefValueStore(
    std::array<base::RefPtr<PrefStore>, kLayerCount> stores,
    PrefNotifier* notifier)
    : notifier_(notifier) {
  for (int layer = 0; layer < kLayerCount; ++layer) {
    layers_[layer].Initialize(this, std::move(stores[layer]), layer);
  }
}

PrefValueStore::~PrefValueStore() = default;

bool PrefValueStore::GetValue(std::string_view name, base::ValueKind expected,
                              const base::Value** result) const {
  for (int layer = 0; layer < kLayerCount; ++layer) {
    const PrefStore* store = layers_[layer].store();
    const base::Value* value = nullptr;
    // A missing store and a missing key both move on to the next layer.
    if (!store || !store->GetValue(name, &value)) continue;
    if (value->kind() == expected) {
      *result = value;
      return true;
    }
    // A value of the wrong kind is skipped, not returned. For example, a string under a bool in
    // layer 4 logs "in store 4", and the search continues to layer 6.
    LOG(WARNING) << "Expected type for " << name << " is " << KindName(expected)
                 << " but got " << KindName(value->kind()) << " in store "
                 << layer;
  }
  return false;
}

void PrefValueStore::OnStoreInitializationCompleted(bool succeeded) {
  // After the first failure, later reports are ignored, so false reaches the notifier only once.
  if (initialization_failed_) return;
  if (!succeeded) {
    initialization_failed_ = true;
    notifier_->OnInitializationCompleted(false);
    return;
  }
  for (const Keeper& keeper : layers_) {
    // A layer still loading holds back success. Its own completion report calls this again and
    // repeats the check.
    if (keeper.store() && !keeper.store()->IsInitializationComplete()) return;
  }
  notifier_->OnInitializationCompleted(true);
}

}  // namespace prefs
