/*
 * Writes throttled dumps of the running process through a function installed at run time. A
 * request first needs an installed function, then a free slot for its call site in a map keyed by
 * program counter and guarded by an SRW lock; either refusal records 0 in the status histogram. An
 * allowed request fills two crash keys with the caller's file and line, runs the dump function
 * while they are set, records 1, and clears the keys as their scopes end.
 */
#include "base/debug/dump_without_crashing.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>

#include "base/debug/crash_logging.h"
#include "base/debug/dump_throttle.h"
#include "base/metrics/histogram_functions.h"
#include "base/trace_event/trace_event.h"

namespace base::debug {

namespace internal {

SRWLOCK g_dump_throttle_lock = SRWLOCK_INIT;
std::map<uintptr_t, TimeTicks>* g_last_dumps = nullptr;

}  // namespace internal

namespace {

using internal::g_dump_throttle_lock;
using internal::g_last_dumps;

constexpr char kStatusHistogram[] = "Stability.DumpWithoutCrashingStatus";

std::atomic<DumpFunction> g_dump_function{nullptr};

CrashKey* LazyKey(std::atomic<CrashKey*>& slot, const char* name,
                  CrashKeySize size) {
  CrashKey* key = slot.load(std::memory_order_acquire);
  if (!key) {
    key = AllocateCrashKey(name, size);
    slot.store(key, std::memory_order_release);
  }
  return key;
}

// True when the call site may dump now; records the time if so.
bool TakeDumpSlot(const Location& location, TimeDelta interval) {
  const auto pc = reinterpret_cast<uintptr_t>(location.program_counter());
  AcquireSRWLockExclusive(&g_dump_throttle_lock);
  if (!g_last_dumps) g_last_dumps = new std::map<uintptr_t, TimeTicks>();
  const TimeTicks now = TimeTicksNow();
  bool allowed = true;
  auto it = g_last_dumps->find(pc);
  if (it == g_last_dumps->end()) {
    g_last_dumps->emplace(pc, now);
  } else if (now - it->second < interval) {
    allowed = false;
  } else {
    it->second = now;
  }
  ReleaseSRWLockExclusive(&g_dump_throttle_lock);
  return allowed;
}

}  // namespace

void InstallDumpFunction(DumpFunction function) {
  g_dump_function.store(function, std::memory_order_release);
}

bool DumpWithoutCrashing(const Location& location, TimeDelta interval) {
  trace_event::ScopedTraceEvent trace("base", "DumpWithoutCrashing");
  const DumpFunction dump = g_dump_function.load(std::memory_order_acquire);
  // The throttle is consulted only once a dump function exists, so a refusal for lack of one
  // stores no time in the map.
  if (!dump || !TakeDumpSlot(location, interval)) {
    RecordExactLinearSample(kStatusHistogram, 0, 2);
    return false;
  }
  static std::atomic<CrashKey*> file_key{nullptr};
  static std::atomic<CrashKey*> line_key{nullptr};
  char line[16];
  // Sixteen bytes hold any int; the longest, -2147483648, has 11 characters plus the NUL.
  std::snprintf(line, sizeof(line), "%d", location.line_number());
  {
    ScopedCrashKey file(
        LazyKey(file_key, "DumpWithoutCrashing-file", CrashKeySize::Size256),
        location.file_name() ? location.file_name() : "");
    ScopedCrashKey line_number(
        LazyKey(line_key, "DumpWithoutCrashing-line", CrashKeySize::Size32),
        line);
    dump();
    RecordExactLinearSample(kStatusHistogram, 1, 2);
  }
  return true;
}

}  // namespace base::debug
