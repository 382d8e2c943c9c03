/*
 * Keeps the observer lists of one preference service and passes events on to them. Per-path lists
 * live in a map keyed by path, observers of every path share one list, and one-shot callbacks wait
 * for the end of initialization. Observer pointers are not owned. Change notices do nothing until
 * SetPrefService has set the service.
 */
#include "components/prefs/pref_notifier.h"

#include <algorithm>
#include <utility>

#include "base/logging.h"
#include "base/notreached.h"
#include "components/prefs/pref_service.h"

namespace prefs {
namespace {

// A linear search keeps each list free of duplicates. A second add is reported without stopping
// the process and leaves the list unchanged.
void AddOnce(std::vector<PrefObserver*>& list, PrefObserver* observer) {
  if (std::find(list.begin(), list.end(), observer) != list.end()) {
    DUMP_WILL_BE_NOTREACHED() << "Observers can only be added once!";
    return;
  }
  list.push_back(observer);
}

}  // namespace

PrefNotifier::PrefNotifier() = default;

// Callbacks still queued here never ran, because OnInitializationCompleted was never called.
PrefNotifier::~PrefNotifier() {
  if (!init_observers_.empty()) {
    LOG(WARNING) << "Init observer found at shutdown.";
  }
}

void PrefNotifier::AddPrefObserver(std::string_view path,
                                   PrefObserver* observer) {
  // operator[] creates an empty list for a path on first use. RemovePrefObserver leaves such lists
  // in the map even once they are empty.
  AddOnce(observers_[std::string(path)], observer);
}

void PrefNotifier::RemovePrefObserver(std::string_view path,
                                      PrefObserver* observer) {
  auto it = observers_.find(std::string(path));
  // Removing from a path that never had observers does nothing.
  if (it == observers_.end()) return;
  std::erase(it->second, observer);
}

void PrefNotifier::AddPrefObserverAllPrefs(PrefObserver* observer) {
  AddOnce(all_prefs_observers_, observer);
}

void PrefNotifier::RemovePrefObserverAllPrefs(PrefObserver* observer) {
  std::erase(all_prefs_observers_, observer);
}

void PrefNotifier::AddInitObserver(base::OnceCallback<void(bool)> callback) {
  init_observers_.push_back(std::move(callback));
}

void PrefNotifier::OnPreferenceChanged(std::string_view path) {
  // Changes of paths the service does not know are dropped. Observers of all paths hear first and
  // then those of the path, so an observer in both lists is called twice.
  if (!service_ || !service_->FindPreference(path)) return;
  // Copies: an observer may remove itself while being told.
  const std::vector<PrefObserver*> all = all_prefs_observers_;
  for (PrefObserver* observer : all) {
    observer->OnPreferenceChanged(service_, path);
  }
  auto it = observers_.find(std::string(path));
  if (it == observers_.end()) return;
  const std::vector<PrefObserver*> own = it->second;
  for (PrefObserver* observer : own) {
    observer->OnPreferenceChanged(service_, path);
  }
}

void PrefNotifier::OnInitializationCompleted(bool succeeded) {
  // Moving the callbacks out before running them means a callback added during the run waits for a
  // later call. clear() puts the moved-from vector in a known empty state.
  std::vector<base::OnceCallback<void(bool)>> callbacks =
      std::move(init_observers_);
  init_observers_.clear();
  for (auto& callback : callbacks) std::move(callback).Run(succeeded);
}

// service_ is passed as it stands, so observers get null if SetPrefService was never called.
void PrefNotifier::NotifyShutdown() {
  const std::vector<PrefObserver*> all = all_prefs_observers_;
  for (PrefObserver* observer : all) observer->OnServiceShutdown(service_);
  for (auto& [path, list] : observers_) {
    const std::vector<PrefObserver*> own = list;
    for (PrefObserver* observer : own) observer->OnServiceShutdown(service_);
  }
}

}  // namespace prefs
