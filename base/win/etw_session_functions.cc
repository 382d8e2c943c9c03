// Alone in its file so that a test program can supply its own session at
// link time (see event_trace_provider.h).

#include "base/win/event_trace_provider.h"

namespace base::win {

const EtwProvider::SessionFunctions& GetEtwSessionFunctions() {
  static constexpr EtwProvider::SessionFunctions kSystem = {
      &::GetTraceLoggerHandle,
      &::GetTraceEnableFlags,
      &::GetTraceEnableLevel,
      &::TraceEvent,
  };
  return kSystem;
}

}  // namespace base::win
