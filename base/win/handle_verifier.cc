/*
 * Gives each process one HandleVerifier, reached through the exported GetHandleVerifier. On first
 * use, a module looks for the main executable's export: the executable makes its own enabled
 * instance, and any other module shares the executable's, or makes a disabled one when there is
 * none. One process-wide SRW lock guards both that one-time choice and the map from handle to
 * owner record. Each fault keeps its evidence in locals that a crash dump shows, then stops the
 * process.
 */
#include "base/win/handle_verifier.h"

#include <cstdio>
#include <utility>

#include "base/immediate_crash.h"

namespace base::win {
namespace {

// True while this thread closes a handle through an enabled verifier.
thread_local bool g_closing_through_verifier = false;

SRWLOCK* GetVerifierLock() {
  static SRWLOCK lock = SRWLOCK_INIT;
  return &lock;
}

std::atomic<HandleVerifier*> g_module_verifier{nullptr};

// Keeps a value alive in the frame of the stopping function, past an
// opaque use, so that a crash dump shows it.
template <typename T>
void KeepForCrashDump(const T& value) {
  __asm__ volatile("" : : "r"(&value) : "memory");
}

// Not inlined, so the fault has a frame of its own. The fault codes used in this file are 0 for a
// handle tracked twice, 1 for untracking an unknown handle and 2 for the wrong owner;
// CheckForeignClose passes its caller's operation code.
[[noreturn]] __attribute__((noinline)) void StopForHandleVerifierFault(
    int code, const debug::StackTrace& creation_stack,
    const debug::StackTrace* record_stack) {
  volatile int fault_code = code;
  debug::StackTrace creation = creation_stack;
  debug::StackTrace record;
  if (record_stack) record = *record_stack;
  KeepForCrashDump(fault_code);
  KeepForCrashDump(creation);
  KeepForCrashDump(record);
  std::fprintf(stderr, "Handle verifier fault %d.\n", code);
  std::fflush(stderr);
  IMMEDIATE_CRASH();
}

HandleVerifier* AssignOrCreateHandleVerifier(HandleVerifier* shared,
                                             bool enabled) {
  SRWLOCK* lock = GetVerifierLock();
  ::AcquireSRWLockExclusive(lock);
  // The first module to store wins; every later caller gets the stored instance, even if it
  // resolved another one.
  if (!g_module_verifier.load(std::memory_order_relaxed)) {
    g_module_verifier.store(shared ? shared : new HandleVerifier(enabled),
                            std::memory_order_release);
  }
  ::ReleaseSRWLockExclusive(lock);
  return g_module_verifier.load(std::memory_order_acquire);
}

}  // namespace

class HandleVerifier::AutoLock {
 public:
  explicit AutoLock(SRWLOCK* lock) : lock_(lock) {
    if (!::TryAcquireSRWLockExclusive(lock_)) ::AcquireSRWLockExclusive(lock_);
  }
  AutoLock(const AutoLock&) = delete;
  AutoLock& operator=(const AutoLock&) = delete;
  ~AutoLock() { ::ReleaseSRWLockExclusive(lock_); }

 private:
  SRWLOCK* lock_;
};

HandleVerifier::HandleVerifier(bool enabled)
    : creation_stack_(debug::StackTrace::Capture()),
      enabled_(enabled),
      lock_(GetVerifierLock()) {
  // A maximum load factor of 1.0 makes the map rehash once there are more entries than buckets.
  map_.max_load_factor(1.0f);
}

HandleVerifier::~HandleVerifier() = default;

bool HandleVerifier::Close(HANDLE handle) {
  BOOL closed;
  if (enabled()) {
    const bool previous = std::exchange(g_closing_through_verifier, true);
    closed = ::CloseHandle(handle);
    g_closing_through_verifier = previous;
  } else {
    closed = ::CloseHandle(handle);
  }
  // A handle closed twice may by now belong to someone else: stop before
  // more damage is done.
  if (!closed) {
    // The failed close's error code is kept for the crash dump before stopping.
    volatile DWORD error = ::GetLastError();
    KeepForCrashDump(error);
    IMMEDIATE_CRASH();
  }
  return true;
}

void HandleVerifier::Track(HANDLE handle, const void* owner, const void* pc1,
                           const void* pc2) {
  if (!enabled()) return;
  // The stack is captured before taking the lock, which keeps the locked section short.
  auto stack =
      std::make_unique<debug::StackTrace>(debug::StackTrace::Capture());
  const DWORD thread_id = ::GetCurrentThreadId();
  AutoLock lock(lock_);
  auto [it, inserted] = map_.try_emplace(
      handle, HandleVerifierInfo{owner, pc1, pc2, std::move(stack), thread_id});
  if (!inserted)
    StopForHandleVerifierFault(0, creation_stack_, it->second.stack.get());
}

void HandleVerifier::Untrack(HANDLE handle, const void* owner, const void*,
                             const void*) {
  if (!enabled()) return;
  AutoLock lock(lock_);
  auto it = map_.find(handle);
  // A fault never returns, so the owner check below only runs on a found entry.
  if (it == map_.end()) StopForHandleVerifierFault(1, creation_stack_, nullptr);
  if (it->second.owner != owner)
    StopForHandleVerifierFault(2, creation_stack_, it->second.stack.get());
  map_.erase(it);
}

void HandleVerifier::TurnOff() {
  enabled_.store(false, std::memory_order_relaxed);
}

void HandleVerifier::CheckForeignClose(HANDLE handle, int operation) {
  if (!enabled() || g_closing_through_verifier) return;
  AutoLock lock(lock_);
  auto it = map_.find(handle);
  if (it != map_.end()) {
    StopForHandleVerifierFault(operation, creation_stack_,
                               it->second.stack.get());
  }
}

// The module is found from the address of a function in this file. The unchanged-refcount flag
// means the lookup does not keep the module loaded.
HMODULE HandleVerifier::OwnerModule() {
  HMODULE module = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<const wchar_t*>(&GetVerifierLock),
                       &module);
  return module;
}

namespace internal {

HandleVerifier* ResolveSharedHandleVerifier(
    GetHandleVerifierFunction main_export, GetHandleVerifierFunction self,
    bool* enabled) {
  *enabled = false;
  // With no export, the module makes a disabled verifier of its own. With the executable's own
  // function, it makes the enabled one. Otherwise it shares the executable's instance.
  if (!main_export) return nullptr;
  // The executable itself: its verifier is the one that checks.
  if (main_export == self) {
    *enabled = true;
    return nullptr;
  }
  return main_export();
}

}  // namespace internal
}  // namespace base::win

extern "C" __declspec(
    dllexport) base::win::HandleVerifier* GetHandleVerifier() {
  using base::win::g_module_verifier;
  // Fast path once an instance is stored. Two threads may both take the slow path, but the locked
  // assignment keeps only one instance.
  if (base::win::HandleVerifier* verifier =
          g_module_verifier.load(std::memory_order_acquire)) {
    return verifier;
  }
  auto main_export = reinterpret_cast<base::win::GetHandleVerifierFunction>(
      reinterpret_cast<void*>(
          ::GetProcAddress(::GetModuleHandleW(nullptr), "GetHandleVerifier")));
  bool enabled = false;
  base::win::HandleVerifier* shared =
      base::win::internal::ResolveSharedHandleVerifier(
          main_export, &GetHandleVerifier, &enabled);
  return base::win::AssignOrCreateHandleVerifier(shared, enabled);
}
