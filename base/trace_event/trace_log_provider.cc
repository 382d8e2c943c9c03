#include "base/trace_event/trace_log_provider.h"

namespace base::trace_event {
namespace {

// Log severities.
constexpr int kInfo = 0;
constexpr int kWarning = 1;
constexpr int kError = 2;
constexpr int kFatal = 3;

}  // namespace

uint8_t TraceLogProvider::TraceLevelForSeverity(int severity) {
  switch (severity) {
    case kInfo:
      return 4;
    case kWarning:
      return 3;
    case kError:
      return 2;
    case kFatal:
      return 1;
  }
  if (severity < 0) return static_cast<uint8_t>(4 - severity);
  return 1;
}

int TraceLogProvider::MinimumSeverityForTraceLevel(uint8_t level) {
  if (level <= 1) return kFatal;
  if (level == 2) return kError;
  if (level == 3) return kWarning;
  return kInfo - (level - 4);
}

void TraceLogProvider::Initialize(const GUID&) {
  // TODO(logging): register the ETW provider and install a log message
  // handler through InstallLogMessageHandler that sends each message within
  // the enabled level (message only, or with up to 32 return addresses,
  // line and file) and returns true only when the message's severity is
  // below the minimum that was in force before the controller raised it.
}

void TraceLogProvider::Uninitialize() {}

}  // namespace base::trace_event
