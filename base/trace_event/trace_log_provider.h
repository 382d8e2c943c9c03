#ifndef BASE_TRACE_EVENT_TRACE_LOG_PROVIDER_H_
#define BASE_TRACE_EVENT_TRACE_LOG_PROVIDER_H_

// `EtwLogProvider` sends log lines to Event Tracing for Windows. The
// logging set-up initialises it with the provider GUID; while a session
// enables it, lines within the session's level go out as events (the
// message alone, or with up to 32 return addresses, line and file), and
// the process's minimum log level is lowered to the session's level and
// restored when the session disables the provider. Lines produced only
// because of that lowering are kept from the other log destinations.
//
// One instance per process, made on first use and unregistered at exit;
// after that the handler declines every line.

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/logging.h"
#include "base/win/event_trace_provider.h"

namespace base::trace_event {

// The class of every log event: {7FE69228-633E-4F06-80C1-527FEA23E3A7}.
inline constexpr GUID kLogEventId = {
    0x7FE69228,
    0x633E,
    0x4F06,
    {0x80, 0xC1, 0x52, 0x7F, 0xEA, 0x23, 0xE3, 0xA7}};

class EtwLogProvider : public win::EtwProvider {
 public:
  // Enable flags of a session.
  static constexpr ULONG kEnableStackTraceCapture = 0x1;
  static constexpr ULONG kEnableMessageOnly = 0x2;
  // Event types.
  static constexpr UCHAR kLogMessage = 10;
  static constexpr UCHAR kLogMessageFull = 12;

  // ETW levels of log severities: INFO 4, WARNING 3, ERROR 2, FATAL 1,
  // verbose level n (severity -n) 4 + n, and 0 for anything above FATAL.
  static uint8_t TraceLevelForSeverity(int severity);
  // The minimum log severity that makes every message within `level` reach
  // the provider: 0 and 1 give FATAL, 2 ERROR, 3 WARNING, 4 INFO and 4 + n
  // verbose level n.
  static int MinimumSeverityForTraceLevel(uint8_t level);

  // Registers the provider under `provider_guid` and installs the log
  // message handler whatever the registration's answer, which is returned.
  static ULONG Initialize(const GUID& provider_guid);

  // The process's log message handler.
  static bool HandleLogMessage(logging::LogSeverity severity, const char* file,
                               int line, size_t message_start,
                               const std::string& line_text);

  // Null once torn down.
  static EtwLogProvider* Get();

  ~EtwLogProvider() override;

 protected:
  void OnEnabled() override;
  void OnDisabled() override;

 private:
  friend class EtwLogProviderTest;
  EtwLogProvider() = default;
  static void TearDown(void* instance);

  int saved_min_log_level_ = 0;
};

}  // namespace base::trace_event

#endif  // BASE_TRACE_EVENT_TRACE_LOG_PROVIDER_H_
