#include "base/logging.h"

#include <cstdio>
#include <string>

#include "base/immediate_crash.h"

namespace logging {
namespace {
const char* SeverityName(LogSeverity severity) {
  switch (severity) {
    case LOGGING_INFO:
      return "INFO";
    case LOGGING_WARNING:
      return "WARNING";
    case LOGGING_ERROR:
      return "ERROR";
    default:
      return "FATAL";
  }
}
}  // namespace

LogMessage::LogMessage(const char* file, int line, LogSeverity severity)
    : file_(file), line_(line), severity_(severity) {}

LogMessage::~LogMessage() {
  const std::string text = stream_.str();
  std::fprintf(stderr, "[%s:%s:%d] %s\n", SeverityName(severity_), file_, line_,
               text.c_str());
  std::fflush(stderr);
  if (severity_ >= LOGGING_FATAL) IMMEDIATE_CRASH();
}

}  // namespace logging
