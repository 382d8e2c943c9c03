#ifndef BASE_TRACE_EVENT_TRACE_LOG_PROVIDER_H_
#define BASE_TRACE_EVENT_TRACE_LOG_PROVIDER_H_

// `TraceLogProvider` sends log messages to Event Tracing for Windows. The
// logging set-up registers it with the provider GUID; while a trace
// controller enables it, messages within the enabled level go out as
// events, and the minimum log level is lowered to match (and restored when
// the controller disables the provider).

#include <windows.h>

#include <cstdint>

namespace base::trace_event {

class TraceLogProvider {
 public:
  // ETW levels of log severities: INFO 4, WARNING 3, ERROR 2, FATAL 1, and
  // verbose level n (severity -n) 4 + n.
  static uint8_t TraceLevelForSeverity(int severity);
  // The minimum log severity that makes every message within `level` reach
  // the provider: 0 and 1 give FATAL, 2 ERROR, 3 WARNING, 4 INFO and 4 + n
  // verbose level n.
  static int MinimumSeverityForTraceLevel(uint8_t level);

  // Registers the provider under `provider_guid`.
  static void Initialize(const GUID& provider_guid);
  static void Uninitialize();
};

}  // namespace base::trace_event

#endif  // BASE_TRACE_EVENT_TRACE_LOG_PROVIDER_H_
