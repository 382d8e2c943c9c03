/*
 * Keeps the ETW session functions behind an atomic pointer, starting at the system's table. A test
 * may install its own table, and null restores the system's. The release store and acquire load
 * make the table a test installs visible to the threads that read it.
 */
#include "base/test/seams/etw_session_functions.h"

#include <atomic>

namespace base::win {
namespace {

constexpr EtwProvider::SessionFunctions kSystem = {
    &::GetTraceLoggerHandle,
    &::GetTraceEnableFlags,
    &::GetTraceEnableLevel,
    &::TraceEvent,
};

std::atomic<const EtwProvider::SessionFunctions*> g_functions{&kSystem};

}  // namespace

void SetEtwSessionFunctionsForTesting(
    const EtwProvider::SessionFunctions* functions) {
  g_functions.store(functions ? functions : &kSystem,
                    std::memory_order_release);
}

const EtwProvider::SessionFunctions& GetEtwSessionFunctions() {
  return *g_functions.load(std::memory_order_acquire);
}

}  // namespace base::win
