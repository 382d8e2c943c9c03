#include "base/memory/allocator/allocator_random.h"

#include <windows.h>

#include <atomic>

#include "base/memory/allocator/allocator_check.h"
#include "base/memory/allocator/allocator_lock.h"

namespace base::allocator {

namespace {

using ProcessPrngFunction = BOOL(WINAPI*)(PBYTE, SIZE_T);

// Resolved at run time: the function is not in every system's import
// libraries, and Wine does not ship the DLL at all.
ProcessPrngFunction ResolveProcessPrng() {
  static std::atomic<ProcessPrngFunction> cached{nullptr};
  ProcessPrngFunction function = cached.load(std::memory_order_acquire);
  if (function) {
    return function;
  }
  HMODULE module = LoadLibraryW(L"bcryptprimitives.dll");
  ALLOCATOR_CHECK(module != nullptr);
  function = reinterpret_cast<ProcessPrngFunction>(
      reinterpret_cast<void*>(GetProcAddress(module, "ProcessPrng")));
  ALLOCATOR_CHECK(function != nullptr);
  cached.store(function, std::memory_order_release);
  return function;
}

struct GlobalRandom {
  AllocatorLock lock;
  AllocatorRandom state;
  bool seeded = false;
};

constinit GlobalRandom g_random;

// The run-time library's new-handler takes the failed size. msvcrt.dll
// exports its query function under its C++ name only, which GCC cannot
// link against, so it is looked up by that name.
using NewHandler = int(__cdecl*)(size_t);
using QueryNewHandlerFunction = NewHandler(__cdecl*)();

QueryNewHandlerFunction ResolveQueryNewHandler() {
  static std::atomic<QueryNewHandlerFunction> cached{nullptr};
  QueryNewHandlerFunction function = cached.load(std::memory_order_acquire);
  if (function) {
    return function;
  }
  HMODULE crt = GetModuleHandleW(L"msvcrt.dll");
  if (!crt) {
    return nullptr;
  }
  function = reinterpret_cast<QueryNewHandlerFunction>(reinterpret_cast<void*>(
      GetProcAddress(crt, "?_query_new_handler@@YAP6AH_K@ZXZ")));
  cached.store(function, std::memory_order_release);
  return function;
}

}  // namespace

void GetProcessPrngBytes(void* buffer, size_t length) {
  ProcessPrngFunction function = ResolveProcessPrng();
  ALLOCATOR_CHECK(function(static_cast<PBYTE>(buffer), length));
}

void AllocatorRandom::Seed() {
  GetProcessPrngBytes(&s0, sizeof(s0));
  GetProcessPrngBytes(&s1, sizeof(s1));
}

uint32_t AllocatorRandom::Next() {
  uint64_t t = s0 ^ (s0 << 23);
  uint64_t old_s1 = s1;
  s0 = old_s1;
  s1 = t ^ old_s1 ^ (t >> 17) ^ (old_s1 >> 26);
  return static_cast<uint32_t>((s1 + old_s1) >> 32);
}

uint32_t NextGlobalAllocatorRandom() {
  AllocatorLockGuard guard(g_random.lock);
  if (!g_random.seeded) {
    g_random.state.Seed();
    g_random.seeded = true;
  }
  return g_random.state.Next();
}

uintptr_t RandomReservationHint() {
  uint64_t a = NextGlobalAllocatorRandom();
  uint64_t b = NextGlobalAllocatorRandom();
  return static_cast<uintptr_t>((((a << 32) | b) & 0x7FFFFFFF0000ull) +
                                0x80000000ull);
}

bool CallNewHandler(size_t size) {
  QueryNewHandlerFunction query = ResolveQueryNewHandler();
  if (!query) {
    return false;
  }
  NewHandler handler = query();
  if (!handler) {
    return false;
  }
  return handler(size) != 0;
}

}  // namespace base::allocator
