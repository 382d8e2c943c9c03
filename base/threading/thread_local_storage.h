#ifndef BASE_THREADING_THREAD_LOCAL_STORAGE_H_
#define BASE_THREADING_THREAD_LOCAL_STORAGE_H_

// Up to 256 process-wide thread-local slots, each with an optional
// destructor that runs on a thread when the thread ends and its value is not
// null.
//
// All slots of a thread live in one vector of 256 pointers that hangs off a
// single native TLS index. The executable's TLS callback runs the
// destructors at thread exit, most recently created slot first, in passes
// until no destructor sets a value again (at most 256 passes). Slots are
// never released once assigned; running out of slots is a fatal check, so a
// `Slot` is meant to be a long-lived (usually static) object.
//
// Unlike `thread_local`, which GCC emulates on this target with heap blocks
// and pthread keys, a slot never allocates on `Get` and costs one
// TlsGetValue.

#include <cstdint>

namespace base {

namespace internal {

// The thin native layer over the Windows TLS functions.
using NativeTlsIndex = unsigned long;

// False, with `index` unchanged, when no native index is left.
bool AllocateNativeTlsIndex(NativeTlsIndex* index);
void FreeNativeTlsIndex(NativeTlsIndex index);
void SetNativeTlsValue(NativeTlsIndex index, void* value);
void* GetNativeTlsValue(NativeTlsIndex index);

// Entered around slot initialisation: on the outermost scope of a thread it
// sets the thread's re-entry guard byte and holds the thread's sampling
// budget 0x20000000 lower, so that code hooked into allocation does not
// sample or recurse while the slot table is being set up. Nested scopes do
// nothing.
class ScopedTlsReentryGuard {
 public:
  ScopedTlsReentryGuard();
  ScopedTlsReentryGuard(const ScopedTlsReentryGuard&) = delete;
  ScopedTlsReentryGuard& operator=(const ScopedTlsReentryGuard&) = delete;
  ~ScopedTlsReentryGuard();

  // The calling thread's guard byte and budget.
  static bool IsEntered();
  static int64_t SamplingBudget();

 private:
  bool was_entered_;
  int64_t saved_budget_ = 0;
};

}  // namespace internal

class ThreadLocalStorage {
 public:
  using Destructor = void (*)(void* value);

  static constexpr int kSlotCount = 256;

  // Runs the destructors of the calling thread's slots; called by the
  // executable's TLS callback when a thread (or the process) detaches.
  static void OnThreadExit();

  // True while the calling thread's slots are being destroyed and after.
  static bool HasBeenDestroyed();

  class Slot {
   public:
    explicit Slot(Destructor destructor = nullptr);
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    // The slot number stays assigned for the life of the process.
    ~Slot() = default;

    // Null on a thread that never set the slot; never creates anything.
    void* Get() const;
    // Setting null on a thread without a vector creates nothing.
    void Set(void* value);

   private:
    void Initialize(Destructor destructor);

    int64_t slot_ = -1;
  };
};

}  // namespace base

#endif  // BASE_THREADING_THREAD_LOCAL_STORAGE_H_
