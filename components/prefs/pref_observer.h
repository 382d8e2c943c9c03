#ifndef COMPONENTS_PREFS_PREF_OBSERVER_H_
#define COMPONENTS_PREFS_PREF_OBSERVER_H_

#include <string_view>

namespace prefs {

class PrefService;

// Hears changes of registered preferences of one service.
class PrefObserver {
 public:
  virtual ~PrefObserver() = default;
  // The service is being destroyed; it must not be used afterwards.
  virtual void OnServiceShutdown(PrefService* /*service*/) {}
  virtual void OnPreferenceChanged(PrefService* service,
                                   std::string_view path) = 0;
};

}  // namespace prefs

#endif  // COMPONENTS_PREFS_PREF_OBSERVER_H_
