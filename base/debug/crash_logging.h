#ifndef BASE_DEBUG_CRASH_LOGGING_H_
#define BASE_DEBUG_CRASH_LOGGING_H_

// Crash keys: named annotations that a crash report carries.
//
// Every operation goes through one installed CrashKeyImplementation (the
// crash-reporting set-up installs it at start-up). Without one, keys are
// null handles and every operation on them does nothing. A value longer than
// the key's size is cut by the implementation.
//
//   static CrashKey* key = AllocateCrashKey("my-key", CrashKeySize::Size32);
//   ScopedCrashKey scoped(key, "value");

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string_view>

namespace base::debug {

enum class CrashKeySize : size_t {
  Size32 = 32,
  Size64 = 64,
  Size256 = 256,
  Size1024 = 1024,
};

// A key handed out by the implementation; opaque to callers.
struct CrashKey {
  const char* name;
  size_t size;
};

class CrashKeyImplementation {
 public:
  virtual ~CrashKeyImplementation() = default;
  virtual CrashKey* AllocateCrashKeyImpl(const char* name, size_t size) = 0;
  virtual void SetCrashKeyValueImpl(CrashKey* key, std::string_view value) = 0;
  virtual void ClearCrashKeyValueImpl(CrashKey* key) = 0;
  virtual void OutputCrashKeysImpl(std::ostream& out) = 0;
};

// Null when no implementation is installed. `name` must live for the whole
// process.
CrashKey* AllocateCrashKey(const char* name, CrashKeySize size);
void SetCrashKey(CrashKey* key, std::string_view value);
void ClearCrashKey(CrashKey* key);
void OutputCrashKeys(std::ostream& out);

// Deletes the previous implementation and installs `impl` (may be null).
void SetCrashKeyImplementation(std::unique_ptr<CrashKeyImplementation> impl);

class ScopedCrashKey {
 public:
  ScopedCrashKey(CrashKey* key, std::string_view value);
  ScopedCrashKey(const ScopedCrashKey&) = delete;
  ScopedCrashKey& operator=(const ScopedCrashKey&) = delete;
  ~ScopedCrashKey();

 private:
  CrashKey* key_;
};

}  // namespace base::debug

#endif  // BASE_DEBUG_CRASH_LOGGING_H_
