/*
 * Tests the check macros, their message formatting, report-only dumps, stack traces and the
 * window-procedure exception filter. Report-only tests install a crash-key implementation that
 * keeps values in a map, a dump function that snapshots that map and a log handler that captures
 * lines. Fatal cases run in a child process, which writes its log to a temporary file that the
 * parent reads after the child traps.
 */
#include "base/check.h"

#include <windows.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/check_op.h"
#include "base/debug/crash_logging.h"
#include "base/debug/dump_without_crashing.h"
#include "base/debug/stack_trace.h"
#include "base/logging.h"
#include "base/notreached.h"
#include "base/test/child_process_test.h"
#include "base/test/dump_throttle.h"
#include "base/win/window_proc_exception_filter.h"
#include "gtest/gtest.h"

namespace {

using base::debug::CrashKey;

// Passing checks evaluate each operand once and never build their streamed text, so calls ends at
// 2.
TEST(CheckTest, PassingChecksEvaluateOnceAndContinue) {
  int calls = 0;
  CHECK(++calls == 1) << "never built";
  CHECK_EQ(++calls, 2);
  CHECK_LT(calls, 3);
  EXPECT_EQ(calls, 2);
}

// In release builds DCHECK compiles the condition but short-circuits it, so calls stays 0.
TEST(CheckTest, DcheckEvaluatesOnlyWhenOn) {
  int calls = 0;
  DCHECK(++calls == 1);
  EXPECT_EQ(calls, DCHECK_IS_ON() ? 1 : 0);
}

TEST(CheckTest, FormatsComparisonMessages) {
  char* text = logging::FormatCheckOpMessage(
      "a == b", logging::internal::CheckOpValueStr(1),
      logging::internal::CheckOpValueStr(2));
  EXPECT_STREQ(text, "a == b (1 vs. 2)");
  std::free(text);

  // Enums print their underlying value and std::string goes through operator<<; the unsigned
  // maximum shows all 20 digits.
  enum class Color { kRed = 3 };
  struct Case {
    char* text;
    const char* expected;
  } cases[] = {
      {logging::internal::CheckOpValueStr(-5LL), "-5"},
      {logging::internal::CheckOpValueStr(18446744073709551615ULL),
       "18446744073709551615"},
      {logging::internal::CheckOpValueStr(true), "true"},
      {logging::internal::CheckOpValueStr(Color::kRed), "3"},
      {logging::internal::CheckOpValueStr(std::string("abc")), "abc"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(c.text, c.expected);
    std::free(c.text);
  }
}

// Crash keys kept in a map, installed once for the whole test binary: the
// base library caches the keys it allocates.
class RecordingCrashKeys : public base::debug::CrashKeyImplementation {
 public:
  // The keys are owned by keys_, so the pointers handed out stay valid for the whole binary.
  CrashKey* AllocateCrashKeyImpl(const char* name, size_t size) override {
    keys_.push_back(std::make_unique<CrashKey>(CrashKey{name, size}));
    return keys_.back().get();
  }
  void SetCrashKeyValueImpl(CrashKey* key, std::string_view value) override {
    // Values are cut to the key's size, as a fixed-size key would hold them.
    values_[key->name] = std::string(value.substr(0, key->size));
  }
  void ClearCrashKeyValueImpl(CrashKey* key) override {
    values_.erase(key->name);
  }
  void OutputCrashKeysImpl(std::ostream&) override {}

  std::map<std::string, std::string> values_;

 private:
  std::vector<std::unique_ptr<CrashKey>> keys_;
};

RecordingCrashKeys* CrashKeys() {
  // The implementation is installed once in a function-local static; every later call returns the
  // same object.
  static RecordingCrashKeys* keys = [] {
    auto owned = std::make_unique<RecordingCrashKeys>();
    RecordingCrashKeys* raw = owned.get();
    base::debug::SetCrashKeyImplementation(std::move(owned));
    return raw;
  }();
  return keys;
}

std::vector<std::map<std::string, std::string>>* g_dumps = nullptr;
// Copies the keys as they stand during the dump, so tests can see what was set then even though
// the keys are cleared afterwards.
void RecordDump() { g_dumps->push_back(CrashKeys()->values_); }

std::vector<std::string>* g_lines = nullptr;
bool CaptureLine(logging::LogSeverity, const char*, int, size_t,
                 const std::string& line) {
  g_lines->push_back(line);
  return true;
}

// Report-only checks with a recording dump function and captured lines.
class ReportOnlyCheckTest : public testing::Test {
 protected:
  void SetUp() override {
    // Installing the crash keys first means the keys the check code allocates and caches come from
    // this implementation.
    CrashKeys();
    g_dumps = &dumps_;
    g_lines = &lines_;
    base::debug::InstallDumpFunction(&RecordDump);
    logging::InstallLogMessageHandler(&CaptureLine);
    // Clearing the throttle keeps an earlier test's dump at a call site from suppressing this one.
    base::debug::ClearDumpThrottleForTesting();
  }
  void TearDown() override {
    // Handlers are removed before the globals are nulled, so no callback writes through a null
    // pointer.
    base::debug::InstallDumpFunction(nullptr);
    logging::InstallLogMessageHandler(nullptr);
    g_dumps = nullptr;
    g_lines = nullptr;
  }

  std::vector<std::map<std::string, std::string>> dumps_;
  std::vector<std::string> lines_;
};

TEST_F(ReportOnlyCheckTest, LogsAtErrorDumpsOncePerCallSiteAndGoesOn) {
  for (int i = 0; i < 2; ++i) {
    // Milestone 150 is not below the fatal limit, so both rounds log at ERROR and continue; both
    // share one call site.
    CHECK(i < 0, 150) << "round " << i;
  }
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_NE(lines_[0].find(":ERROR:base/check_unittest.cc:"), std::string::npos)
      << lines_[0];
  EXPECT_NE(lines_[0].find("] Check failed: i < 0. round 0\n"),
            std::string::npos)
      << lines_[0];
  // The second failure one moment later is throttled.
  ASSERT_EQ(dumps_.size(), 1u);
  const auto& keys = dumps_[0];
  EXPECT_EQ(keys.at("Logging-FATAL_MILESTONE"), "150");
  EXPECT_EQ(keys.at("DumpWithoutCrashing-file"), "base/check_unittest.cc");
  EXPECT_EQ(keys.at("Logging-DUMP_WILL_BE_CHECK_MESSAGE")
                .rfind("check_unittest.cc:", 0),
            0u)
      << keys.at("Logging-DUMP_WILL_BE_CHECK_MESSAGE");
  EXPECT_NE(keys.at("Logging-DUMP_WILL_BE_CHECK_MESSAGE")
                .find(": Check failed: i < 0. round 0"),
            std::string::npos);
  // Every key is cleared once the report is done.
  EXPECT_TRUE(CrashKeys()->values_.empty());
}

TEST_F(ReportOnlyCheckTest, NotReachedHitAndDumpWillBeCheck) {
  DUMP_WILL_BE_NOTREACHED() << "odd";
  DUMP_WILL_BE_CHECK(1 + 1 == 3);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_NE(lines_[0].find("] NOTREACHED hit. odd\n"), std::string::npos);
  EXPECT_NE(lines_[1].find("] Check failed: 1 + 1 == 3. \n"),
            std::string::npos);
  ASSERT_EQ(dumps_.size(), 2u);
  // NotReachedHit passes milestone -1, so no milestone key is set.
  EXPECT_EQ(dumps_[0].count("Logging-NOTREACHED_MESSAGE"), 1u);
  EXPECT_EQ(dumps_[0].count("Logging-FATAL_MILESTONE"), 0u);
  EXPECT_EQ(dumps_[1].count("Logging-DUMP_WILL_BE_CHECK_MESSAGE"), 1u);
}

TEST_F(ReportOnlyCheckTest, DumpWithoutCrashingThrottlesPerLocation) {
  const base::Location here = FROM_HERE;
  const base::Location there = FROM_HERE;
  const auto day = base::TimeDelta::FromDays(1);
  EXPECT_TRUE(base::debug::DumpWithoutCrashing(here, day));
  EXPECT_FALSE(base::debug::DumpWithoutCrashing(here, day));
  EXPECT_TRUE(base::debug::DumpWithoutCrashing(there, day));
  // A zero interval is not throttled, so the same location dumps again.
  EXPECT_TRUE(base::debug::DumpWithoutCrashing(here, base::TimeDelta()));
  EXPECT_EQ(dumps_.size(), 3u);

  base::debug::InstallDumpFunction(nullptr);
  // With no dump function installed, the call reports that no dump was taken.
  EXPECT_FALSE(base::debug::DumpWithoutCrashing(FROM_HERE, day));
}

std::wstring TempLogPath() {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  wchar_t name[MAX_PATH];
  // Passing 0 as the unique number makes GetTempFileNameW create the file, so the child's log goes
  // to an existing empty file.
  GetTempFileNameW(temp, L"chk", 0, name);
  return name;
}

std::string ReadFile(const std::wstring& path) {
  std::string text;
  FILE* file = _wfopen(path.c_str(), L"rb");
  if (!file) return text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0) {
    text.append(buffer, n);
  }
  fclose(file);
  return text;
}

// The child half of the fatal cases: the argument is "<case>|<log path>".
TEST(CheckDeathTest, FatalChild) {
  // Runs only when started by RunChildTest; the argument holds the case, a bar, then the log file
  // path.
  if (!base::test::IsChildRun()) GTEST_SKIP();
  const std::wstring argument = base::test::ChildArgument();
  const size_t bar = argument.find(L'|');
  logging::LogSettings settings;
  settings.log_file_path = argument.substr(bar + 1);
  logging::ConfigureLogging(settings);
  const std::wstring which = argument.substr(0, bar);
  const int one = 1;
  if (which == L"op") {
    CHECK_EQ(one, 2) << "extra";
  }
  if (which == L"milestone") {
    // Milestone 138 is below 150, so this two-argument CHECK is fatal.
    CHECK(one == 2, 138);
  }
  if (which == L"pcheck") {
    // ERROR_ACCESS_DENIED is 5, which the parent expects to see as " (0x5)" after the system error
    // text.
    SetLastError(ERROR_ACCESS_DENIED);
    PCHECK(one == 2);
  }
  if (which == L"notreached") NOTREACHED();
  // This line is reached only if the selected check returned, which is itself the failure.
  ADD_FAILURE() << "the check returned";
}

TEST(CheckDeathTest, FailedChecksLogThenTrap) {
  struct {
    const wchar_t* which;
    const char* expected;
  } cases[] = {
      {L"op", "] Check failed: one == 2 (1 vs. 2). extra\n"},
      {L"milestone", "] Check failed: one == 2. \n"},
      {L"pcheck", "] Check failed: . : "},
      {L"notreached", "] Check failed: false. \n"},
  };
  for (const auto& c : cases) {
    const std::wstring path = TempLogPath();
    const DWORD code = base::test::RunChildTest(
        "CheckDeathTest.FatalChild", std::wstring(c.which) + L"|" + path);
    // A check that traps ends the child with the breakpoint exception code.
    EXPECT_EQ(code, static_cast<DWORD>(EXCEPTION_BREAKPOINT));
    const std::string log = ReadFile(path);
    EXPECT_NE(log.find(":FATAL:base/check_unittest.cc:"), std::string::npos)
        << log;
    EXPECT_NE(log.find(c.expected), std::string::npos) << log;
    if (std::wstring(c.which) == L"pcheck") {
      EXPECT_NE(log.find(" (0x5)\n"), std::string::npos) << log;
    }
    DeleteFileW(path.c_str());
  }
}

TEST(StackTraceTest, CapturesAndSymbolizes) {
  // Capture never returns more frames than asked for, and a large request is still capped at 250.
  EXPECT_LE(base::debug::StackTrace::Capture(10).count(), 10u);
  const auto trace = base::debug::StackTrace::Capture(1000);
  EXPECT_GT(trace.count(), 2u);
  EXPECT_LE(trace.count(), 250u);
  const std::string text = trace.ToText();
  // The text starts with a tab before the first frame.
  EXPECT_EQ(text.rfind("\t", 0), 0u) << text;
  // Under a debug help library that reads our symbols, the test body itself
  // is named with its file and line. At debug level 1 a function carries no
  // class scope, so the frame reads "TestBody", not the test's class.
  EXPECT_NE(text.find("!TestBody ["), std::string::npos) << text;
  EXPECT_NE(text.find("check_unittest.cc:"), std::string::npos) << text;
}

int AnswerOne(EXCEPTION_POINTERS*) { return 1; }

TEST(WindowProcExceptionFilterTest, RunsTheInstalledFilter) {
  // With no filter installed the runner answers 0. Installing returns the filter it replaced:
  // first null, then AnswerOne.
  EXPECT_EQ(base::win::RunWindowProcExceptionFilter(nullptr), 0);
  EXPECT_EQ(base::win::InstallWindowProcExceptionFilter(&AnswerOne), nullptr);
  EXPECT_EQ(base::win::RunWindowProcExceptionFilter(nullptr), 1);
  EXPECT_EQ(base::win::InstallWindowProcExceptionFilter(nullptr), &AnswerOne);
}

}  // namespace
