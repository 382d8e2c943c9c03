/*
 * Forwards every crash-key operation to the one implementation held in g_implementation. A null
 * key, or no installed implementation, turns each call into a no-op. ScopedCrashKey sets its value
 * when it is made and clears it when it is destroyed, so the key carries that value only for the
 * scope.
 */
#include "base/debug/crash_logging.h"

#include <utility>

namespace base::debug {
namespace {

CrashKeyImplementation* g_implementation = nullptr;

}  // namespace

CrashKey* AllocateCrashKey(const char* name, CrashKeySize size) {
  if (!g_implementation) return nullptr;
  return g_implementation->AllocateCrashKeyImpl(name,
                                                static_cast<size_t>(size));
}

void SetCrashKey(CrashKey* key, std::string_view value) {
  if (!key || !g_implementation) return;
  g_implementation->SetCrashKeyValueImpl(key, value);
}

void ClearCrashKey(CrashKey* key) {
  if (!key || !g_implementation) return;
  g_implementation->ClearCrashKeyValueImpl(key);
}

void OutputCrashKeys(std::ostream& out) {
  if (g_implementation) g_implementation->OutputCrashKeysImpl(out);
}

void SetCrashKeyImplementation(std::unique_ptr<CrashKeyImplementation> impl) {
  // The new implementation is installed before the old one is deleted, and passing null uninstalls
  // it.
  delete std::exchange(g_implementation, impl.release());
}

ScopedCrashKey::ScopedCrashKey(CrashKey* key, std::string_view value)
    : key_(key) {
  SetCrashKey(key_, value);
}

ScopedCrashKey::~ScopedCrashKey() { ClearCrashKey(key_); }

}  // namespace base::debug
