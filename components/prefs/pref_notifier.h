#ifndef COMPONENTS_PREFS_PREF_NOTIFIER_H_
#define COMPONENTS_PREFS_PREF_NOTIFIER_H_

// Passes changes of registered preferences to the observers of all paths
// and then to those of the changed path, and the end of the service's
// initialization to one-shot callbacks. Used on the service's sequence.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/functional/callback.h"
#include "components/prefs/pref_observer.h"

namespace prefs {

class PrefService;

class PrefNotifier {
 public:
  PrefNotifier();
  PrefNotifier(const PrefNotifier&) = delete;
  PrefNotifier& operator=(const PrefNotifier&) = delete;
  ~PrefNotifier();

  void SetPrefService(PrefService* service) { service_ = service; }

  // An observer is added to a list only once; a second add is reported and
  // ignored.
  void AddPrefObserver(std::string_view path, PrefObserver* observer);
  void RemovePrefObserver(std::string_view path, PrefObserver* observer);
  void AddPrefObserverAllPrefs(PrefObserver* observer);
  void RemovePrefObserverAllPrefs(PrefObserver* observer);
  void AddInitObserver(base::OnceCallback<void(bool)> callback);

  // Only for registered paths.
  void OnPreferenceChanged(std::string_view path);
  void OnInitializationCompleted(bool succeeded);

  // Tells every observer that the service goes away.
  void NotifyShutdown();

 private:
  PrefService* service_ = nullptr;
  std::unordered_map<std::string, std::vector<PrefObserver*>> observers_;
  std::vector<PrefObserver*> all_prefs_observers_;
  std::vector<base::OnceCallback<void(bool)>> init_observers_;
};

}  // namespace prefs

#endif  // COMPONENTS_PREFS_PREF_NOTIFIER_H_
