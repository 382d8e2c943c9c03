/*
 * Tests the logging library end to end: line prefixes and format, severity names, file-name
 * shortening, minimum and verbose levels, the vmodule table, the file and standard-error
 * destinations, system error text, the log bridge and FATAL behaviour. Most tests use LoggingTest,
 * which restores the defaults and installs CaptureLine, so lines land in a vector instead of any
 * destination. Tests that check a real destination remove that handler first. The FATAL tests
 * launch this binary as a child running FatalChild, then read the log file the child left behind.
 */
#include "base/logging.h"

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "absl/base/internal/raw_logging.h"
#include "base/test/child_process_test.h"
#include "base/test/reset_logging.h"
#include "gtest/gtest.h"

namespace logging {
namespace {

// CaptureLine is a plain function pointer with no context, so it finds the current test's vector
// through this global; it is null between tests.
std::vector<std::string>* g_lines = nullptr;

bool CaptureLine(LogSeverity, const char*, int, size_t,
                 const std::string& line) {
  g_lines->push_back(line);
  // Returning true keeps the line from every destination, so tests see it only here.
  return true;
}

// Each test starts from the process defaults, with lines captured by a
// handler that keeps them from every destination.
class LoggingTest : public testing::Test {
 protected:
  void SetUp() override {
    // Resetting first drops the minimum level, verbose table, destinations and file left by any
    // earlier test; g_lines is set before the handler is installed, so no line can arrive while it
    // is null.
    ResetLoggingForTesting();
    g_lines = &lines_;
    InstallLogMessageHandler(&CaptureLine);
  }
  void TearDown() override {
    // The reset removes the handler before g_lines is cleared.
    ResetLoggingForTesting();
    g_lines = nullptr;
  }

  std::vector<std::string> lines_;
};

std::string ReadFile(const std::wstring& path) {
  std::string text;
  FILE* file = _wfopen(path.c_str(), L"rb");
  // A file that cannot be opened reads as empty, so the find checks that follow fail rather than
  // crash.
  if (!file) return text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0)
    text.append(buffer, n);
  fclose(file);
  return text;
}

LogSettings Settings(uint32_t destinations, std::wstring path = L"",
                     OldFileOption option = APPEND_TO_OLD_LOG_FILE) {
  LogSettings settings;
  settings.destinations = destinations;
  settings.log_file_path = std::move(path);
  settings.old_file_option = option;
  return settings;
}

std::wstring MakeTempDir() {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  wchar_t name[MAX_PATH];
  // With unique value 0 this creates an empty file of a new name; deleting it and making a
  // directory of that name gives a fresh folder for each call.
  GetTempFileNameW(temp, L"log", 0, name);
  DeleteFileW(name);
  CreateDirectoryW(name, nullptr);
  return name;
}

std::string FormatPattern(int line) {
  std::ostringstream pattern;
  pattern << "[0-9]{4}/[0-9]{6}\\.[0-9]{3}:ERROR:base.logging_unittest\\.cc:"
          << line << "\\] text 42\n";
  return pattern.str();
}

TEST_F(LoggingTest, LineHasTheSystemFormat) {
  SetLogLineItems(true, true, true, false);
  // The line number of the LOG statement below, which appears in the prefix.
  const int line = __LINE__ + 1;
  LOG(ERROR) << "text " << 42;
  ASSERT_EQ(lines_.size(), 1u);
  std::ostringstream head;
  head << '[' << GetCurrentProcessId() << ':' << GetCurrentThreadId() << ':';
  const std::string expected_head = head.str();
  EXPECT_EQ(lines_[0].substr(0, expected_head.size()), expected_head);
  EXPECT_TRUE(std::regex_match(lines_[0].substr(expected_head.size()),
                               std::regex(FormatPattern(line))))
      << lines_[0];
}

TEST_F(LoggingTest, SeverityNamesAndShortenedFiles) {
  // With every optional item off, only severity, file and line remain in the prefix.
  SetLogLineItems(false, false, false, false);
  struct {
    const char* file;
    LogSeverity severity;
    const char* expected;
  } cases[] = {
      {"..\\..\\base\\files\\file_util.src", LOGGING_INFO,
       "[INFO:base\\files\\file_util.src:7] \n"},
      {"base\\whole.src", LOGGING_WARNING, "[WARNING:base\\whole.src:7] \n"},
      {".\\a", LOGGING_ERROR, "[ERROR::7] \n"},
      {"x.src", -3, "[VERBOSE3:x.src:7] \n"},
      {"x.src", 7, "[UNKNOWN:x.src:7] \n"},
  };
  for (const auto& c : cases) {
    { LogMessage(c.file, 7, c.severity); }
    ASSERT_FALSE(lines_.empty());
    EXPECT_EQ(lines_.back(), c.expected);
  }
}

TEST_F(LoggingTest, MinimumLevelAndEnabledSeverities) {
  // The level is clamped to FATAL, so 5 is stored and returned as 3.
  EXPECT_EQ(SetMinimumLogLevel(5), 3);
  EXPECT_EQ(GetMinimumLogLevel(), 3);
  // Levels below INFO are allowed; a minimum of -2 gives every file without a table entry a
  // verbose level of 2, and WARNING (1) gives -1.
  EXPECT_EQ(SetMinimumLogLevel(-2), -2);
  EXPECT_EQ(GetVerboseLevelForFile("any.cc", 7), 2);
  EXPECT_TRUE(VLOG_IS_ON(2));
  EXPECT_FALSE(VLOG_IS_ON(3));
  SetMinimumLogLevel(LOGGING_WARNING);
  EXPECT_EQ(GetVerboseLevelForFile("any.cc", 7), -1);
  SetMinimumLogLevel(LOGGING_INFO);

  // Destinations 0 and no handler: only ERROR and above are built.
  InstallLogMessageHandler(nullptr);
  ConfigureLogging(Settings(LOG_NONE));
  // With no destination and no handler, only ERROR and above are built, because those still go to
  // standard error.
  EXPECT_FALSE(IsLogSeverityEnabled(LOGGING_WARNING));
  EXPECT_TRUE(IsLogSeverityEnabled(LOGGING_ERROR));
  InstallLogMessageHandler(&CaptureLine);
  EXPECT_TRUE(IsLogSeverityEnabled(LOGGING_WARNING));
  SetMinimumLogLevel(LOGGING_ERROR);
  int built = 0;
  LOG(WARNING) << ++built;
  // With the minimum at ERROR, the lazy stream skips the operands, so ++built never runs.
  EXPECT_EQ(built, 0);
}

TEST_F(LoggingTest, VerbosePatterns) {
  struct {
    const char* text;
    const char* pattern;
    bool match;
  } cases[] = {
      {"..\\..\\components\\winhttp\\net_util.src", "*/components/winhttp/*",
       true},
      {"a/b", "a\\b", true},
      {"abc", "a?c", true},
      {"abc", "a*", true},
      {"abc", "*c", true},
      {"aXbXc", "*X*c", true},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {"", "", true},
      {"a", "", false},
      {"", "*", true},
      {"Abc", "abc", false},
  };
  for (const auto& c : cases) {
    // The cases show that '/' and '\' match each other, '?' matches one character, '*' matches any
    // run including an empty one, the whole text must match, and case counts.
    EXPECT_EQ(MatchVerbosePattern(c.text, c.pattern), c.match)
        << c.text << " vs " << c.pattern;
  }

  // The malformed entries are part of the input. The expectations below show that foo=4x still
  // gives 4 (here for foo-inl), that empty= leaves empty.cc at 0, and that a pattern without a
  // slash such as app_install is matched against the module name.
  InstallVerboseSwitches("",
                         "*/components/winhttp/*=1,*/updater/*=2,"
                         "app_install=3,foo=4x, bad ,empty=");
  auto level = [](const char* path) {
    // The size must count the terminating NUL, as sizeof(__FILE__) does at a call site.
    return GetVerboseLevelForFile(path, strlen(path) + 1);
  };
  EXPECT_EQ(level("..\\..\\components\\winhttp\\net_util.src"), 1);
  EXPECT_EQ(level("..\\..\\quiren\\updater\\app\\app.src"), 2);
  EXPECT_EQ(level("..\\..\\other\\app_install.src"), 3);
  EXPECT_EQ(level("..\\..\\x\\foo-inl.src"), 4);
  EXPECT_EQ(level("..\\..\\x\\empty.cc"), 0);
  EXPECT_EQ(level("..\\..\\x\\unrelated.cc"), 0);
  // The first table stays.
  InstallVerboseSwitches("", "unrelated=9");
  // The second install is dropped, so unrelated=9 has no effect.
  EXPECT_EQ(level("..\\..\\x\\unrelated.cc"), 0);
}

TEST_F(LoggingTest, VFlagSetsTheDefaultLevel) {
  // A "v" of 2 lowers the minimum level to -2, so unmatched files get verbose level 2 and VLOG(3)
  // is filtered out.
  InstallVerboseSwitches("2", "");
  EXPECT_EQ(GetMinimumLogLevel(), -2);
  EXPECT_EQ(GetVerboseLevelForFile("a.cc", 5), 2);
  VLOG(2) << "shown";
  VLOG(3) << "hidden";
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("VERBOSE2:"), std::string::npos);
}

TEST_F(LoggingTest, WritesToTheFileAndKeepsTheCallersErrors) {
  // With no handler the lines go to the configured file.
  InstallLogMessageHandler(nullptr);
  const std::wstring dir = MakeTempDir();
  const std::wstring path = dir + L"\\test.log";
  ASSERT_TRUE(
      ConfigureLogging(Settings(LOG_TO_FILE, path, DELETE_OLD_LOG_FILE)));
  SetLastError(1234);
  errno = 77;
  LOG(INFO) << "first";
  // PLOG reads the last error at construction; ERROR_ACCESS_DENIED is 5, so its text ends "
  // (0x5)".
  SetLastError(ERROR_ACCESS_DENIED);
  PLOG(WARNING) << "second";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Both values survive the two log lines unchanged.
  EXPECT_EQ(errno, 77);
  // The reset happens before the file is read.
  ResetLoggingForTesting();
  const std::string text = ReadFile(path);
  EXPECT_NE(text.find("] first\n"), std::string::npos) << text;
  EXPECT_NE(text.find("] second: "), std::string::npos) << text;
  EXPECT_NE(text.find(" (0x5)\n"), std::string::npos) << text;

  // Appending keeps what is there; deleting starts afresh.
  ConfigureLogging(Settings(LOG_TO_FILE, path, APPEND_TO_OLD_LOG_FILE));
  LOG(INFO) << "third";
  ResetLoggingForTesting();
  EXPECT_NE(ReadFile(path).find("] first\n"), std::string::npos);
  ConfigureLogging(Settings(LOG_TO_FILE, path, DELETE_OLD_LOG_FILE));
  LOG(INFO) << "fourth";
  ResetLoggingForTesting();
  // DELETE_OLD_LOG_FILE started the file again, so the first line is gone.
  EXPECT_EQ(ReadFile(path).find("] first\n"), std::string::npos);
}

TEST_F(LoggingTest, UnopenableFileFallsBackToTheCurrentDirectory) {
  InstallLogMessageHandler(nullptr);
  const std::wstring dir = MakeTempDir();
  wchar_t previous[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, previous);
  ASSERT_TRUE(SetCurrentDirectoryW(dir.c_str()));
  // The folders under the path do not exist, so the file cannot be opened; ConfigureLogging still
  // succeeds and writes debug.log in the current directory.
  EXPECT_TRUE(ConfigureLogging(
      Settings(LOG_TO_FILE, dir + L"\\missing\\folder\\x.log")));
  LOG(INFO) << "fell back";
  ResetLoggingForTesting();
  // The working directory is put back before checking, since debug.log is read by its full path.
  SetCurrentDirectoryW(previous);
  EXPECT_NE(ReadFile(dir + L"\\debug.log").find("] fell back\n"),
            std::string::npos);
}

// Standard error is redirected into a file for the duration of a test.
class ScopedStderrCapture {
 public:
  explicit ScopedStderrCapture(const std::wstring& path) : path_(path) {
    // Flushing first keeps earlier buffered output out of the capture file. Descriptor 2 is saved,
    // pointed at the file, and the extra descriptor closed.
    fflush(stderr);
    saved_ = _dup(2);
    const int fd =
        _wopen(path.c_str(), _O_CREAT | _O_TRUNC | _O_WRONLY | _O_BINARY, 0600);
    _dup2(fd, 2);
    _close(fd);
  }
  ~ScopedStderrCapture() { Restore(); }
  std::string Take() {
    // Descriptor 2 is restored before the file is read, so the capture file is no longer written
    // to.
    Restore();
    return ReadFile(path_);
  }

 private:
  void Restore() {
    // A negative saved_ means it is already restored, so the destructor after Take does nothing.
    if (saved_ < 0) return;
    _dup2(saved_, 2);
    _close(saved_);
    saved_ = -1;
  }
  std::wstring path_;
  int saved_ = -1;
};

TEST_F(LoggingTest, ErrorsReachStandardErrorUnlessAnotherDestinationIsSet) {
  InstallLogMessageHandler(nullptr);
  const std::wstring dir = MakeTempDir();
  struct {
    uint32_t destinations;
    LogSeverity severity;
    bool on_stderr;
  } cases[] = {
      {LOG_NONE, LOGGING_ERROR, true},
      {LOG_TO_FILE, LOGGING_ERROR, true},
      {LOG_TO_FILE, LOGGING_WARNING, false},
      {LOG_TO_FILE | LOG_TO_SYSTEM_DEBUG_LOG, LOGGING_ERROR, false},
      {LOG_TO_STDERR, LOGGING_INFO, true},
  };
  for (const auto& c : cases) {
    ConfigureLogging(Settings(c.destinations, dir + L"\\file.log"));
    ScopedStderrCapture capture(dir + L"\\stderr.txt");
    { LogMessage("..\\..\\x.cc", 1, c.severity).Stream() << "marker"; }
    EXPECT_EQ(capture.Take().find("marker") != std::string::npos, c.on_stderr)
        << c.destinations << " " << c.severity;
    ResetLoggingForTesting();
  }
}

TEST(SystemErrorTextTest, CollapsesTheTextAndAppendsTheCode) {
  const std::string denied = SystemErrorCodeToText(ERROR_ACCESS_DENIED);
  EXPECT_GT(denied.size(), 6u);
  // The code 5 is shown as " (0x5)" at the end; the checks below confirm the whitespace collapse
  // left no CR or LF.
  EXPECT_EQ(denied.substr(denied.size() - 6), " (0x5)");
  EXPECT_EQ(denied.find('\n'), std::string::npos);
  EXPECT_EQ(denied.find('\r'), std::string::npos);

  const std::string unknown = SystemErrorCodeToText(0xDEADBEEF);
  EXPECT_EQ(unknown.rfind("Error (0x", 0), 0u) << unknown;
  // For this code the expected text is the fallback form: "Error (0x...) while retrieving error."
  // followed by the code.
  EXPECT_NE(unknown.find(") while retrieving error. (0xDEADBEEF)"),
            std::string::npos)
      << unknown;
}

TEST(LogBridgeTest, AppendsTheRecordText) {
  std::vector<std::string> lines;
  // This test has no fixture, so it points g_lines at its own vector, installs the handler itself,
  // and removes both before checking.
  g_lines = &lines;
  InstallLogMessageHandler(&CaptureLine);
  LogBridge::Emit(
      "..\\..\\json.cc", 0, LOGGING_WARNING,
      [](void*, LogMessage* message) {
        LogBridge::WriteText(message, "bad token");
      },
      nullptr);
  InstallLogMessageHandler(nullptr);
  g_lines = nullptr;
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(":WARNING:json.cc:0] bad token\n"),
            std::string::npos);
}

// The child half: the argument is "<case>|<log path>"; each case ends the
// process with a FATAL line.
TEST(LoggingDeathTest, FatalChild) {
  // The test is skipped in the normal run and does something only when launched by RunChildTest.
  if (!base::test::IsChildRun()) GTEST_SKIP();
  const std::wstring argument = base::test::ChildArgument();
  const size_t bar = argument.find(L'|');
  ConfigureLogging(Settings(LOG_TO_FILE, argument.substr(bar + 1)));
  // In the absl case, the raw FATAL log goes through the registered hook and ends the process, so
  // LOG(FATAL) is never reached.
  if (argument.substr(0, bar) == L"absl") {
    RegisterAbseilFatalHook();
    ABSL_RAW_LOG(FATAL, "raw %d", 7);
  }
  LOG(FATAL) << "the end";
  // Reached only if a FATAL line returned, which the parent would see in the exit code and log.
  ADD_FAILURE() << "FATAL returned";
}

TEST(LoggingDeathTest, FatalLineIsWrittenThenTheProcessTraps) {
  struct {
    const wchar_t* which;
    const char* expected;
    const char* last;
  } cases[] = {
      {L"log", ":FATAL:base/logging_unittest.cc:", "] the end\n"},
      {L"absl", "] NOTREACHED hit. raw 7\n", "raw 7\n"},
  };
  for (const auto& c : cases) {
    const std::wstring path = MakeTempDir() + L"\\fatal.log";
    const DWORD code = base::test::RunChildTest(
        "LoggingDeathTest.FatalChild", std::wstring(c.which) + L"|" + path);
    // The child must end by a breakpoint trap, after the log is written.
    EXPECT_EQ(code, static_cast<DWORD>(EXCEPTION_BREAKPOINT));
    const std::string log = ReadFile(path);
    EXPECT_NE(log.find(":FATAL:"), std::string::npos) << log;
    EXPECT_NE(log.find(c.expected), std::string::npos) << log;
    // The fatal line is the last one, whole.
    EXPECT_TRUE(log.ends_with(c.last)) << log;
  }
}

}  // namespace
}  // namespace logging
