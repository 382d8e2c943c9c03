#ifndef BASE_LOGGING_H_
#define BASE_LOGGING_H_

// One log line: text is streamed in and the line is written when the
// message is destroyed. A FATAL message stops the process with a trap after
// it is written.
//
//   logging::LogMessage(__FILE__, __LINE__, logging::LOGGING_FATAL).stream()
//       << "text";
//
// The lines go to standard error until the logging library takes them.

#include <sstream>

namespace logging {

using LogSeverity = int;
inline constexpr LogSeverity LOGGING_INFO = 0;
inline constexpr LogSeverity LOGGING_WARNING = 1;
inline constexpr LogSeverity LOGGING_ERROR = 2;
inline constexpr LogSeverity LOGGING_FATAL = 3;

class LogMessage {
 public:
  LogMessage(const char* file, int line, LogSeverity severity);
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  ~LogMessage();

  std::ostream& stream() { return stream_; }

 private:
  const char* file_;
  int line_;
  LogSeverity severity_;
  std::ostringstream stream_;
};

}  // namespace logging

#endif  // BASE_LOGGING_H_
