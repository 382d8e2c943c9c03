/*
 * Builds a PrefService from the configured user store and a given registry. It wires a new
 * notifier into a value store whose user and default layers are filled. Create returns null while
 * no user store is set.
 */
#include "components/prefs/pref_service_factory.h"

#include <array>
#include <utility>

#include "base/functional/bind.h"

namespace prefs {

PrefServiceFactory::PrefServiceFactory()
    : read_error_callback_(base::BindRepeating([](PrefReadError) {})) {}

PrefServiceFactory::~PrefServiceFactory() = default;

std::unique_ptr<PrefService> PrefServiceFactory::Create(
    base::RefPtr<PrefRegistry> registry) {
  if (!user_prefs_) return nullptr;
  auto notifier = std::make_unique<PrefNotifier>();
  // Layers other than the user and default stores stay null.
  std::array<base::RefPtr<PrefStore>, PrefValueStore::kLayerCount> stores;
  stores[PrefValueStore::kUserStore] = user_prefs_;
  stores[PrefValueStore::kDefaultStore] = registry->defaults();
  auto value_store =
      std::make_unique<PrefValueStore>(std::move(stores), notifier.get());
  return std::make_unique<PrefService>(
      std::move(notifier), std::move(value_store), user_prefs_,
      std::move(registry), read_error_callback_, async_);
}

}  // namespace prefs
