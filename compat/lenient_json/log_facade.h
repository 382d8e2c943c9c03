#ifndef COMPAT_LENIENT_JSON_LOG_FACADE_H_
#define COMPAT_LENIENT_JSON_LOG_FACADE_H_

#include <string_view>

namespace lenient_json {

// A minimal, dependency-free log facade for the parser's diagnostics.
//
// Messages go to one process-wide sink; without a sink they are discarded.
// The logging library installs a sink that forwards them to the system log.
// `SetLogSink` and `Log` may be called from any thread; a sink must be
// thread-safe and must not call back into `SetLogSink`.

enum class LogLevel { kError, kWarning, kInfo, kDebug, kTrace };

using LogSink = void (*)(LogLevel level, std::string_view message);

// Installs `sink` (null discards every message) and returns the one it
// replaces.
LogSink SetLogSink(LogSink sink);

// Whether a sink is installed. Callers test this before they spend time
// formatting a message.
bool IsLogEnabled();

// Hands `message` to the current sink, if any.
void Log(LogLevel level, std::string_view message);

}  // namespace lenient_json

#endif  // COMPAT_LENIENT_JSON_LOG_FACADE_H_
