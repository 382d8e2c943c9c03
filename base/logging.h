#ifndef BASE_LOGGING_H_
#define BASE_LOGGING_H_

// Diagnostic log lines.
//
//   LOG(INFO) << "text";           // when IsLogSeverityEnabled(INFO)
//   VLOG(2) << "detail";           // when this file's verbose level >= 2
//   PLOG(ERROR) << "open failed";  // appends ": " + the last Windows error
//   LOG_IF(WARNING, cond) << ...;
//
// Each line is built in one LogMessage and written when it is destroyed:
//   [pid:tid:MMDD/HHMMSS.mmm:SEVERITY:file:line] text
// (which prefix items appear is set by SetLogLineItems) to the destinations
// chosen by ConfigureLogging: a log file, the debugger output, standard
// error. ERROR and FATAL lines also go to standard error when no destination
// other than the file is set. A FATAL line ends the process after it is
// written. Logging never changes the caller's last Windows error or errno.
//
// Verbose levels come per source file from the switches "v" (global level)
// and "vmodule" (pattern=level,...; a pattern with a slash matches the whole
// path, else the file's module name; '*' and '?' are wildcards).
//
// Settings are plain process-wide values meant to be set during start-up,
// before other threads log; messages may be built on any thread.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

namespace logging {

using LogSeverity = int32_t;
inline constexpr LogSeverity LOGGING_VERBOSE = -1;
inline constexpr LogSeverity LOGGING_INFO = 0;
inline constexpr LogSeverity LOGGING_WARNING = 1;
inline constexpr LogSeverity LOGGING_ERROR = 2;
inline constexpr LogSeverity LOGGING_FATAL = 3;
inline constexpr LogSeverity LOGGING_NUM_SEVERITIES = 4;
// The system headers define ERROR as 0, so LOG(ERROR) may arrive as LOG(0).
inline constexpr LogSeverity LOGGING_0 = LOGGING_ERROR;
#if defined(NDEBUG) && !defined(DCHECK_ALWAYS_ON)
inline constexpr LogSeverity LOGGING_DFATAL = LOGGING_ERROR;
#else
inline constexpr LogSeverity LOGGING_DFATAL = LOGGING_FATAL;
#endif

// Destination bits of LogSettings.
enum LogDestination : uint32_t {
  LOG_NONE = 0,
  LOG_TO_FILE = 1,
  LOG_TO_SYSTEM_DEBUG_LOG = 2,
  LOG_TO_STDERR = 4,
};

enum OldFileOption : int32_t {
  DELETE_OLD_LOG_FILE = 0,
  APPEND_TO_OLD_LOG_FILE = 1,
};

struct LogSettings {
  uint32_t destinations = LOG_TO_FILE;
  std::wstring log_file_path;
  OldFileOption old_file_option = APPEND_TO_OLD_LOG_FILE;
  // A file the caller already opened; the path must then be empty.
  void* log_file = nullptr;
};

// Sets the destinations and the log file, and installs the verbose levels
// from the process command line. A handle together with a path, or neither
// while the file bit is set, is a caller's bug that stops the process.
bool ConfigureLogging(const LogSettings& settings);

void SetLogLineItems(bool process_id, bool thread_id, bool time_stamp,
                     bool tick_count);

// Stores min(level, FATAL) and returns it.
int SetMinimumLogLevel(int level);
int GetMinimumLogLevel();

// Whether an ordinary message of `severity` is to be built at all.
bool IsLogSeverityEnabled(LogSeverity severity);

// The verbose level in force for `file`; `size` counts the NUL (so a call
// site passes sizeof(__FILE__)).
int GetVerboseLevelForFile(const char* file, size_t size);

// Builds the verbose table from the values of "v" and "vmodule". The first
// table installed in a process stays; a later one is dropped.
void InstallVerboseSwitches(std::string_view v, std::string_view vmodule);

// Glob match of the whole `text`: '*' any run, '?' any one character, '/'
// and '\' each match either separator.
bool MatchVerbosePattern(std::string_view text, std::string_view pattern);

// Returns true to keep the line from the destinations.
using LogMessageHandler = bool (*)(LogSeverity severity, const char* file,
                                   int line, size_t message_start,
                                   const std::string& line_text);
void InstallLogMessageHandler(LogMessageHandler handler);
LogMessageHandler GetLogMessageHandler();

using SystemErrorCode = unsigned long;  // A Windows DWORD.
SystemErrorCode GetLastSystemError();
// The system's text for `code`, whitespace collapsed, then " (0x<CODE>)".
std::string SystemErrorCodeToText(SystemErrorCode code);

// Routes Abseil's fatal raw-log reports into FATAL log lines.
void RegisterAbseilFatalHook();

// Saves and clears the caller's last Windows error and errno; puts both
// back when destroyed.
class LastErrorSaver {
 public:
  LastErrorSaver();
  LastErrorSaver(const LastErrorSaver&) = delete;
  LastErrorSaver& operator=(const LastErrorSaver&) = delete;
  ~LastErrorSaver();

 private:
  int saved_errno_;
  unsigned long saved_last_error_;
};

// One line under construction. The prefix is written at construction; the
// destructor emits the line.
class LogMessage {
 public:
  LogMessage(const char* file, int line, LogSeverity severity);
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  virtual ~LogMessage();

  std::ostream& Stream() { return stream_; }
  // Emits now and stops the process, for call sites that must not go on.
  [[noreturn]] void EmitAndCrash();

  LogSeverity severity() const { return severity_; }
  const char* file() const { return file_; }
  int line() const { return line_; }
  size_t message_start() const { return message_start_; }
  std::string str() const { return stream_.str(); }

  // "%s:%d: %s" of the file's base name, the line and the caller's text.
  std::string CrashText() const;

 private:
  void Emit();

  LogSeverity severity_;
  std::ostringstream stream_;
  size_t message_start_ = 0;
  const char* file_;
  int line_;
  bool emitted_ = false;
};

// Appends ": " and the text of a Windows error code before emitting.
class SystemErrorLogMessage : public LogMessage {
 public:
  SystemErrorLogMessage(const char* file, int line, LogSeverity severity,
                        SystemErrorCode code);
  ~SystemErrorLogMessage() override;
  [[noreturn]] void EmitAndCrash();

 private:
  void AppendError();
  SystemErrorCode code_;
};

// Always FATAL; its destruction never returns.
class FatalLogMessage : public LogMessage {
 public:
  FatalLogMessage(const char* file, int line);
  [[noreturn]] ~FatalLogMessage() override;
};

// The bridge of the platform's generic log facade (used by the lenient JSON
// parser's diagnostics). `formatter` writes the record's text with
// WriteText.
class LogBridge {
 public:
  using Formatter = void (*)(void* context, LogMessage* message);
  static void Emit(const char* file, int line, LogSeverity severity,
                   Formatter formatter, void* context);
  static void WriteText(LogMessage* message, std::string_view text);
};

// Turns `stream` expressions into void for the conditional macros.
struct LogMessageVoidify {
  void operator&(std::ostream&) {}
};

}  // namespace logging

#define NORV_LAZY_STREAM(stream, condition) \
  !(condition) ? (void)0 : ::logging::LogMessageVoidify() & (stream)

// Severity tokens are pasted, so the system header's ERROR macro never
// expands here.
#define LOG_IS_ON(severity) \
  (::logging::IsLogSeverityEnabled(::logging::LOGGING_##severity))
#define VLOG_IS_ON(level) \
  (::logging::GetVerboseLevelForFile(__FILE__, sizeof(__FILE__)) >= (level))

#define LOG_STREAM(severity)                                               \
  ::logging::LogMessage(__FILE__, __LINE__, ::logging::LOGGING_##severity) \
      .Stream()
#define VLOG_STREAM(level) \
  ::logging::LogMessage(__FILE__, __LINE__, -(level)).Stream()
#define PLOG_STREAM(severity)                                       \
  ::logging::SystemErrorLogMessage(__FILE__, __LINE__,              \
                                   ::logging::LOGGING_##severity,   \
                                   ::logging::GetLastSystemError()) \
      .Stream()

#define LOG(severity) \
  NORV_LAZY_STREAM(LOG_STREAM(severity), LOG_IS_ON(severity))
#define LOG_IF(severity, condition) \
  NORV_LAZY_STREAM(LOG_STREAM(severity), LOG_IS_ON(severity) && (condition))
#define VLOG(level) NORV_LAZY_STREAM(VLOG_STREAM(level), VLOG_IS_ON(level))
#define VLOG_IF(level, condition) \
  NORV_LAZY_STREAM(VLOG_STREAM(level), VLOG_IS_ON(level) && (condition))
#define PLOG(severity) \
  NORV_LAZY_STREAM(PLOG_STREAM(severity), LOG_IS_ON(severity))
#define PLOG_IF(severity, condition) \
  NORV_LAZY_STREAM(PLOG_STREAM(severity), LOG_IS_ON(severity) && (condition))

// Debug-only forms: compiled but never run in release builds.
#if defined(NDEBUG) && !defined(DCHECK_ALWAYS_ON)
#define NORV_DLOG_IS_ON 0
#else
#define NORV_DLOG_IS_ON 1
#endif
#define DLOG(severity) LOG_IF(severity, NORV_DLOG_IS_ON)
#define DLOG_IF(severity, condition) \
  LOG_IF(severity, NORV_DLOG_IS_ON && (condition))
#define DVLOG(level) VLOG_IF(level, NORV_DLOG_IS_ON)
#define DPLOG(severity) PLOG_IF(severity, NORV_DLOG_IS_ON)

#endif  // BASE_LOGGING_H_
