/*
 * Implements logging on Windows: process-wide settings, a message object that builds a line prefix
 * and sends the finished line to a handler or to the debugger output, stderr and a log file, and
 * verbose levels taken from -v and -vmodule patterns. A `LogMessage` writes its prefix in the
 * constructor, collects text through its stream and emits once, on destruction or `EmitAndCrash`.
 * A fatal message also sets a crash key and crashes with the line on the stack. Most settings are
 * plain globals without locking; the verbose table is installed once by compare-and-swap.
 */
#include "base/logging.h"

#include <errno.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/internal/raw_logging.h"
#include "base/check.h"
#include "base/command_line.h"
#include "base/debug/crash_logging.h"
#include "base/immediate_crash.h"
#include "base/logging_internal.h"
#include "base/string_number_conversions.h"
#include "base/string_split.h"
#include "base/string_util.h"
#include "base/trace_event/trace_event.h"
#include "base/utf_string_conversions.h"

namespace logging {

namespace internal {

// Defaults to file output only; `ConfigureLogging` replaces the whole mask.
uint32_t g_destinations = LOG_TO_FILE;
// Allocated once when a name is first chosen and never freed; null until then.
std::wstring* g_log_file_name = nullptr;
// Null means no -v/-vmodule table, and verbose levels then follow the minimum log level.
std::atomic<VerboseModuleTable*> g_verbose_table{nullptr};

}  // namespace internal

namespace {

using internal::g_destinations;
using internal::g_log_file_name;
using internal::g_verbose_table;
using internal::VerboseModuleTable;
using internal::VerbosePattern;

// Process-wide settings: plain values set during start-up (with the
// destinations, file name and verbose table of logging_internal.h).
int g_min_log_level = LOGGING_INFO;
bool g_log_process_id = false;
bool g_log_thread_id = false;
bool g_log_timestamp = true;
bool g_log_tickcount = false;
LogMessageHandler g_handler = nullptr;
HANDLE g_log_file = nullptr;

// The "LOG_FATAL" key and its re-entry flag (a plain flag: a fatal message
// raised while the key is being set skips the key).
std::atomic<base::debug::CrashKey*> g_log_fatal_key{nullptr};
bool g_setting_fatal_key = false;

// Indexed by severities 0 to 3; larger non-negative severities print as UNKNOWN.
const char* const kSeverityNames[] = {"INFO", "WARNING", "ERROR", "FATAL"};

// Only the displayed name loses the "..\..\" that leads from the build
// folder to the source root.
std::string_view DisplayFile(const char* file) {
  // Drops up to 6 characters only when the path starts with '.', so paths not starting with '.'
  // are shown whole.
  std::string_view path(file);
  if (!path.empty() && path[0] == '.') {
    path.remove_prefix(std::min<size_t>(6, path.size()));
  }
  return path;
}

// Our build writes source paths with either separator.
std::string_view BaseName(const char* file) {
  std::string_view path(file);
  const size_t slash = path.find_last_of("/\\");
  return slash == path.npos ? path : path.substr(slash + 1);
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Reduces a path to its module: last component, last extension removed, then a trailing "-inl"
// removed. For example, "a\\b\\foo-inl.h" becomes "foo-inl.h", then "foo-inl", then "foo".
std::string_view ModuleName(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  if (slash != path.npos) path.remove_prefix(slash + 1);
  const size_t dot = path.find_last_of('.');
  if (dot != path.npos) path = path.substr(0, dot);
  constexpr std::string_view kInl = "-inl";
  if (path.size() >= kInl.size() &&
      path.substr(path.size() - kInl.size()) == kInl) {
    path.remove_suffix(kInl.size());
  }
  return path;
}

// Patterns are tried in order and the first match wins. Path patterns match the whole path and
// others match the module name. Without a match the level is the negated minimum log level, so a
// minimum of -2 allows verbose level 2.
int LevelFromTable(const VerboseModuleTable& table, std::string_view path) {
  if (table.patterns.empty()) return -g_min_log_level;
  const std::string_view module = ModuleName(path);
  for (const VerbosePattern& p : table.patterns) {
    const std::string_view subject =
        p.kind == VerbosePattern::kPath ? path : module;
    if (MatchVerbosePattern(subject, p.pattern)) return p.level;
  }
  return -g_min_log_level;
}

// Does nothing unless -v or -vmodule is present, so a call without them leaves any earlier table
// in place.
void LoadVerboseSwitches() {
  const base::CommandLine* command_line =
      base::CommandLine::ForCurrentProcess();
  if (!command_line) return;
  if (!command_line->HasSwitch("v") && !command_line->HasSwitch("vmodule")) {
    return;
  }
  InstallVerboseSwitches(command_line->GetSwitchValueAscii("v"),
                         command_line->GetSwitchValueAscii("vmodule"));
}

// Without a configured name, the default is debug.log beside the executable. The name is chosen
// even when file output is off, but the file is opened only with LOG_TO_FILE.
bool OpenLogFile() {
  if (g_log_file) return true;
  if (!g_log_file_name) {
    wchar_t module[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, module, MAX_PATH);
    // When the module path has no backslash, the folder part is empty and the name is just
    // debug.log.
    std::wstring name(module, length);
    const size_t slash = name.find_last_of(L'\\');
    name.resize(slash == name.npos ? 0 : slash + 1);
    g_log_file_name = new std::wstring(name + L"debug.log");
  }
  if (!(g_destinations & LOG_TO_FILE)) return true;
  auto open = [] {
    return CreateFileW(g_log_file_name->c_str(), FILE_APPEND_DATA,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  HANDLE file = open();
  if (file != nullptr && file != INVALID_HANDLE_VALUE) {
    g_log_file = file;
    return true;
  }
  // The configured folder may not be writable: fall back to the current
  // directory for the rest of the process.
  wchar_t directory[MAX_PATH];
  const DWORD length = GetCurrentDirectoryW(MAX_PATH, directory);
  // A zero length means failure, and a length above MAX_PATH is the size the buffer would need;
  // both give up.
  if (length == 0 || length > MAX_PATH) return false;
  std::wstring name(directory, length);
  if (name.back() != L'\\') name += L'\\';
  *g_log_file_name = name + L"debug.log";
  file = open();
  if (file == nullptr || file == INVALID_HANDLE_VALUE) return false;
  g_log_file = file;
  return true;
}

// `_write` takes an int count, so the line goes out in chunks of at most 2^30 bytes. A short write
// continues where it stopped, and a zero or error result ends the attempt silently.
void WriteToStderr(const std::string& line) {
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    const int chunk = static_cast<int>(std::min<size_t>(left, 1 << 30));
    const int written = _write(2, data, chunk);
    if (written <= 0) return;
    data += written;
    left -= static_cast<size_t>(written);
  }
}

// The whole line lands on the stack so that a crash dump shows it.
[[noreturn]] void CrashWithLineOnStack(const std::string& line) {
  // Longer lines are cut to 1023 bytes plus a terminator.
  char buffer[1024];
  const size_t n = std::min<size_t>(line.size(), sizeof(buffer) - 1);
  std::memcpy(buffer, line.data(), n);
  buffer[n] = '\0';
  // The empty asm claims to read the buffer and touch memory, so the compiler keeps the copy
  // instead of dropping it as dead before the crash.
  __asm__ volatile("" : : "r"(buffer) : "memory");
  IMMEDIATE_CRASH();
}

// Allocates the key on first use and reuses it afterwards.
void SetFatalCrashKey(const std::string& crash_text) {
  if (g_setting_fatal_key) return;
  g_setting_fatal_key = true;
  base::debug::CrashKey* key = g_log_fatal_key.load(std::memory_order_acquire);
  if (!key) {
    key = base::debug::AllocateCrashKey("LOG_FATAL",
                                        base::debug::CrashKeySize::Size1024);
    g_log_fatal_key.store(key, std::memory_order_release);
  }
  base::debug::SetCrashKey(key, crash_text);
  g_setting_fatal_key = false;
}

// The message is NUL-terminated somewhere before `buf_end`, the end of
// Abseil's buffer.
void AbseilAbortHook(const char* file, int line, const char* /*buf_start*/,
                     const char* prefix_end, const char* buf_end) {
  // Stops at buf_end even if no terminator is found before it.
  std::string_view text(
      prefix_end,
      strnlen(prefix_end, static_cast<size_t>(buf_end - prefix_end)));
  // Abseil ends its text with a line feed; the log line adds its own.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // The message emits and crashes when it is destroyed at the end of this function.
  FatalLogMessage message(file, line);
  message.Stream() << "NOTREACHED hit. " << text;
}

}  // namespace

namespace internal {

void CloseLogFile() {
  if (!g_log_file) return;
  CloseHandle(g_log_file);
  g_log_file = nullptr;
}

}  // namespace internal

// Reads the switches first, then replaces the destinations; file settings change only when
// LOG_TO_FILE is set. A given handle is used as is and must come without a path. Otherwise a path
// is required, the old file may be deleted, and the file is opened.
bool ConfigureLogging(const LogSettings& settings) {
  LoadVerboseSwitches();
  g_destinations = settings.destinations;
  if (!(g_destinations & LOG_TO_FILE)) return true;
  // Any open handle is closed first, so the new handle or path takes effect.
  internal::CloseLogFile();
  if (settings.log_file) {
    CHECK(settings.log_file_path.empty());
    g_log_file = static_cast<HANDLE>(settings.log_file);
    return true;
  }
  CHECK(!settings.log_file_path.empty());
  if (!g_log_file_name) g_log_file_name = new std::wstring();
  *g_log_file_name = settings.log_file_path;
  if (settings.old_file_option == DELETE_OLD_LOG_FILE) {
    DeleteFileW(g_log_file_name->c_str());
  }
  return OpenLogFile();
}

void SetLogLineItems(bool process_id, bool thread_id, bool time_stamp,
                     bool tick_count) {
  g_log_process_id = process_id;
  g_log_thread_id = thread_id;
  g_log_timestamp = time_stamp;
  g_log_tickcount = tick_count;
}

int SetMinimumLogLevel(int level) {
  // Levels above FATAL are capped, so fatal messages are never filtered out; negative values
  // enable verbose levels.
  g_min_log_level = std::min(level, static_cast<int>(LOGGING_FATAL));
  return g_min_log_level;
}

int GetMinimumLogLevel() { return g_min_log_level; }

bool IsLogSeverityEnabled(LogSeverity severity) {
  // Errors and above pass even without a destination or handler, because Emit still sends them to
  // stderr in that case.
  return severity >= g_min_log_level &&
         (severity >= LOGGING_ERROR || g_handler || g_destinations != 0);
}

// `size` is taken to include a terminating NUL, which is left out of the matched path; 0 gives an
// empty path. Without a table the level is the negated minimum but at least -1: a minimum of 0
// gives 0, 2 gives -1 and -3 gives 3.
int GetVerboseLevelForFile(const char* file, size_t size) {
  const VerboseModuleTable* table =
      g_verbose_table.load(std::memory_order_acquire);
  if (!table) return std::max(-1, -g_min_log_level);
  return LevelFromTable(*table,
                        std::string_view(file, size > 0 ? size - 1 : 0));
}

// Each vmodule item "pattern=level" becomes one entry, in order, and a pattern containing a
// separator matches whole paths. A -v that parses sets the minimum level to its negation, so -v=2
// gives -2. Only the first installed table is kept; a later one is deleted.
void InstallVerboseSwitches(std::string_view v, std::string_view vmodule) {
  auto* table = new VerboseModuleTable();
  base::StringPairs items;
  base::SplitKeyValuePairs(vmodule, '=', ',', &items);
  for (const auto& [key, value] : items) {
    VerbosePattern pattern;
    pattern.pattern = key;
    // The level is what the digits gave, also when the parse fails: "3x"
    // gives 3 and an empty value 0.
    base::ParseDecimalInt(value, &pattern.level);
    pattern.kind = key.find_first_of("/\\") != std::string::npos
                       ? VerbosePattern::kPath
                       : VerbosePattern::kModule;
    table->patterns.push_back(std::move(pattern));
  }
  int level = 0;
  if (!v.empty() && base::ParseDecimalInt(v, &level))
    SetMinimumLogLevel(-level);
  VerboseModuleTable* expected = nullptr;
  if (!g_verbose_table.compare_exchange_strong(expected, table,
                                               std::memory_order_acq_rel)) {
    delete table;
  }
}

// Glob match where '*' matches any run, '?' matches one character, and '/' and '\\' match each
// other. On a mismatch after a '*', the star absorbs one more text character and matching retries.
// For "a*c" against "abc": the star is recorded at t=1, 'c' fails on 'b', the star absorbs 'b',
// and 'c' matches at t=2.
bool MatchVerbosePattern(std::string_view text, std::string_view pattern) {
  size_t t = 0, p = 0;
  // The most recent '*': where the pattern resumes and how much of the text
  // it has absorbed so far.
  size_t star_p = std::string_view::npos, star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size()) {
      const char pc = pattern[p];
      if (pc == '*') {
        star_p = ++p;
        star_t = t;
        continue;
      }
      if (pc == '?' || pc == text[t] ||
          (IsSeparator(pc) && IsSeparator(text[t]))) {
        ++p;
        ++t;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    p = star_p;
    t = ++star_t;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

void InstallLogMessageHandler(LogMessageHandler handler) {
  g_handler = handler;
}

LogMessageHandler GetLogMessageHandler() { return g_handler; }

SystemErrorCode GetLastSystemError() { return ::GetLastError(); }

// The system allocates the buffer, which is freed with LocalFree. The text has its whitespace
// collapsed and the code appended in hex. If no text is found, the result gives both the lookup's
// own error and the code.
std::string SystemErrorCodeToText(SystemErrorCode code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
          FORMAT_MESSAGE_ALLOCATE_BUFFER,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  char hex[64];
  if (length == 0 || !buffer) {
    const DWORD error = ::GetLastError();
    std::snprintf(hex, sizeof(hex),
                  "Error (0x%lX) while retrieving error. (0x%lX)", error, code);
    return hex;
  }
  const std::wstring text(buffer, length);
  LocalFree(buffer);
  std::string result =
      base::WideToUtf8(base::CollapseWhitespaceWide(text, true));
  std::snprintf(hex, sizeof(hex), " (0x%lX)", code);
  return result + hex;
}

void RegisterAbseilFatalHook() {
  absl::raw_logging_internal::RegisterAbortHook(&AbseilAbortHook);
}

// Saves errno and the last error and clears both, so logging code cannot pass its own errors on to
// the caller; the destructor restores them.
LastErrorSaver::LastErrorSaver()
    : saved_errno_(errno), saved_last_error_(::GetLastError()) {
  errno = 0;
  ::SetLastError(0);
}

LastErrorSaver::~LastErrorSaver() {
  ::SetLastError(saved_last_error_);
  errno = saved_errno_;
}

// The prefix is '[', then optional process id, thread id, MMDD/HHMMSS.mmm timestamp and tick
// count, each ending in ':', then severity, file and line, as in "INFO:foo.cc:12] ". Verbose
// levels are stored as negative severities and print as VERBOSE plus the level.
LogMessage::LogMessage(const char* file, int line, LogSeverity severity)
    : severity_(severity), file_(file), line_(line) {
  LastErrorSaver saver;
  stream_ << '[';
  if (g_log_process_id) stream_ << GetCurrentProcessId() << ':';
  if (g_log_thread_id) stream_ << GetCurrentThreadId() << ':';
  if (g_log_timestamp) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    char stamp[32];
    std::snprintf(stamp, sizeof(stamp),
                  "%02u%02u/%02u%02u%02u.%03u:", now.wMonth, now.wDay,
                  now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
    stream_ << stamp;
  }
  if (g_log_tickcount) stream_ << GetTickCount() << ':';
  if (severity_ >= 0) {
    stream_ << (severity_ < LOGGING_NUM_SEVERITIES ? kSeverityNames[severity_]
                                                   : "UNKNOWN");
  } else {
    stream_ << "VERBOSE" << -severity_;
  }
  stream_ << ':' << DisplayFile(file_) << ':' << line_ << "] ";
  // Marks where the message text starts; the handler, trace event and crash text use it to skip
  // the prefix.
  message_start_ = static_cast<size_t>(stream_.tellp());
}

LogMessage::~LogMessage() { Emit(); }

void LogMessage::EmitAndCrash() {
  Emit();
  IMMEDIATE_CRASH();
}

// Builds "file:line: message" from the base name of the file and the text after the prefix.
std::string LogMessage::CrashText() const {
  const std::string whole = stream_.str();
  char head[64];
  std::snprintf(head, sizeof(head), ":%d: ", line_);
  std::string text(BaseName(file_));
  text += head;
  text.append(whole, std::min(message_start_, whole.size()));
  return text;
}

void LogMessage::Emit() {
  // Emits at most once per message, whether reached through the destructor or EmitAndCrash.
  if (emitted_) return;
  emitted_ = true;
  LastErrorSaver saver;
  stream_ << '\n';
  const std::string line = stream_.str();

  if (base::trace_event::TraceCategoryEnabled("log")) {
    const size_t start = std::min(message_start_, line.size());
    base::trace_event::TraceLogMessageEvent(file_, line_, line.data() + start,
                                            line.size() - start);
  }

  if (severity_ == LOGGING_FATAL) SetFatalCrashKey(CrashText());

  // A handler that returns true consumes the line; otherwise it goes to each set destination.
  // Errors and above still reach stderr when no destination other than the file is set, for
  // example with LOG_TO_FILE alone or with no destinations.
  if (!g_handler || !g_handler(severity_, file_, line_, message_start_, line)) {
    if (g_destinations & LOG_TO_SYSTEM_DEBUG_LOG) {
      OutputDebugStringA(line.c_str());
    }
    if ((g_destinations & LOG_TO_STDERR) ||
        (severity_ >= LOGGING_ERROR && (g_destinations & ~LOG_TO_FILE) == 0)) {
      WriteToStderr(line);
    }
    if ((g_destinations & LOG_TO_FILE) && OpenLogFile()) {
      DWORD written = 0;
      WriteFile(g_log_file, line.data(), static_cast<DWORD>(line.size()),
                &written, nullptr);
    }
  }

  // Crashes only after all output, so the line has reached its destinations first.
  if (severity_ == LOGGING_FATAL) CrashWithLineOnStack(line);
}

SystemErrorLogMessage::SystemErrorLogMessage(const char* file, int line,
                                             LogSeverity severity,
                                             SystemErrorCode code)
    : LogMessage(file, line, severity), code_(code) {}

// The base destructor runs after this body, so the error text is appended before the line is
// emitted.
SystemErrorLogMessage::~SystemErrorLogMessage() { AppendError(); }

void SystemErrorLogMessage::EmitAndCrash() {
  AppendError();
  LogMessage::EmitAndCrash();
}

void SystemErrorLogMessage::AppendError() {
  // Guards the caller's errors while the code is formatted, since the lookup can change the last
  // error.
  LastErrorSaver saver;
  Stream() << ": " << SystemErrorCodeToText(code_);
}

FatalLogMessage::FatalLogMessage(const char* file, int line)
    : LogMessage(file, line, LOGGING_FATAL) {}

// A fatal message always emits and crashes when it is destroyed.
FatalLogMessage::~FatalLogMessage() { EmitAndCrash(); }

void LogBridge::Emit(const char* file, int line, LogSeverity severity,
                     Formatter formatter, void* context) {
  // The message emits when it leaves scope, after the formatter has written into it, for example
  // through WriteText.
  LogMessage message(file, line, severity);
  formatter(context, &message);
}

void LogBridge::WriteText(LogMessage* message, std::string_view text) {
  message->Stream().write(text.data(),
                          static_cast<std::streamsize>(text.size()));
}

}  // namespace logging
