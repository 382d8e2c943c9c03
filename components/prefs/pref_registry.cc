/*
 * Collects one default per path in a shared DefaultPrefStore, plus registration flags and a type
 * tag per path. Every Register method builds a base::Value and passes it to Register.
 */
#include "components/prefs/pref_registry.h"

#include <utility>

namespace prefs {

PrefRegistry::PrefRegistry()
    : defaults_(base::MakeRefCounted<DefaultPrefStore>()) {}

PrefRegistry::~PrefRegistry() = default;

void PrefRegistry::RegisterBool(std::string_view path, bool default_value,
                                uint32_t flags) {
  Register(path, base::Value(default_value), flags, RegisteredPrefType::kOther);
}

void PrefRegistry::RegisterInt(std::string_view path, int32_t default_value,
                               uint32_t flags) {
  Register(path, base::Value(default_value), flags, RegisteredPrefType::kOther);
}

void PrefRegistry::RegisterString(std::string_view path,
                                  std::string_view default_value,
                                  uint32_t flags) {
  Register(path, base::Value(default_value), flags, RegisteredPrefType::kOther);
}

void PrefRegistry::RegisterDict(std::string_view path, uint32_t flags) {
  // The dictionary pref gets no default argument; its default is always an empty dictionary.
  Register(path, base::Value(base::ValueDict()), flags,
           RegisteredPrefType::kOther);
}

void PrefRegistry::RegisterTime(std::string_view path, base::Time default_value,
                                uint32_t flags) {
  // Example: one second after the Windows epoch is stored as the string "1000000". The kTime tag
  // lets PrefService check that only time accessors use this path.
  Register(path,
           base::MakeInt64StringValue(
               default_value.ToDeltaSinceWindowsEpoch().InMicroseconds()),
           flags, RegisteredPrefType::kTime);
}

uint32_t PrefRegistry::GetRegistrationFlags(std::string_view path) const {
  auto it = flags_.find(std::string(path));
  return it == flags_.end() ? 0 : it->second;
}

std::optional<PrefRegistry::RegisteredPrefType>
PrefRegistry::GetRegisteredPrefType(std::string_view path) const {
  auto it = types_.find(std::string(path));
  if (it == types_.end()) return std::nullopt;
  return it->second;
}

void PrefRegistry::Register(std::string_view path, base::Value default_value,
                            uint32_t flags, RegisteredPrefType type) {
  defaults_->SetDefaultValue(path, std::move(default_value));
  // Zero flags are not stored, so GetRegistrationFlags answers 0 both for them and for unknown
  // paths. Registering a path again replaces its default and type. Nonzero flags replace the old
  // ones, while zero leaves them as they were.
  if (flags != 0) flags_[std::string(path)] = flags;
  types_[std::string(path)] = type;
}

}  // namespace prefs
