#ifndef COMPONENTS_PREFS_PREF_REGISTRY_H_
#define COMPONENTS_PREFS_PREF_REGISTRY_H_

// The preferences a service knows: one default value per path, with
// registration flags and a registered type. Filled before the service is
// created and not changed afterwards. Shared by its creator and the service
// (the count is atomic).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/atomic_ref_count.h"
#include "base/memory/ref_ptr.h"
#include "base/time/time.h"
#include "base/values.h"
#include "components/prefs/default_pref_store.h"

namespace prefs {

class PrefRegistry {
 public:
  // Registration flag: changes of the preference may wait for the next
  // regular write.
  static constexpr uint32_t kLossyPref = 1u << 8;

  enum class RegisteredPrefType : int32_t {
    kOther = 0,
    kTime = 2,
  };

  PrefRegistry();
  PrefRegistry(const PrefRegistry&) = delete;
  PrefRegistry& operator=(const PrefRegistry&) = delete;

  void RegisterBool(std::string_view path, bool default_value,
                    uint32_t flags = 0);
  void RegisterInt(std::string_view path, int32_t default_value,
                   uint32_t flags = 0);
  void RegisterString(std::string_view path, std::string_view default_value,
                      uint32_t flags = 0);
  // The default is an empty dictionary.
  void RegisterDict(std::string_view path, uint32_t flags = 0);
  // Stored as the decimal text of the microseconds since 1601-01-01 UTC.
  void RegisterTime(std::string_view path, base::Time default_value,
                    uint32_t flags = 0);

  // 0 for a path registered without flags or not at all.
  uint32_t GetRegistrationFlags(std::string_view path) const;
  // Absent for a path never registered.
  std::optional<RegisteredPrefType> GetRegisteredPrefType(
      std::string_view path) const;

  const base::RefPtr<DefaultPrefStore>& defaults() const { return defaults_; }

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

 private:
  ~PrefRegistry();

  void Register(std::string_view path, base::Value default_value,
                uint32_t flags, RegisteredPrefType type);

  mutable base::AtomicRefCount ref_count_;
  base::RefPtr<DefaultPrefStore> defaults_;
  std::unordered_map<std::string, uint32_t> flags_;
  std::unordered_map<std::string, RegisteredPrefType> types_;
};

}  // namespace prefs

#endif  // COMPONENTS_PREFS_PREF_REGISTRY_H_
