/*
 * Tests launching by running this same test program as the child, filtered to LaunchChild.Main,
 * which takes its role and exit code from environment variables set through the launch options. In
 * the "args" role the child prints each argument hex-encoded and each environment entry on its own
 * line. ParseReport turns these back into lists, so quoting and environment building are checked
 * end to end. Checks that must stop the process run in a fresh child.
 */
#include "base/process/launch.h"

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/functional/bind.h"
#include "base/process/memory.h"
#include "base/process/process.h"
#include "base/process/process_iterator.h"
#include "base/test/child_process_test.h"
#include "base/utf_string_conversions.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// The child reads its role from this variable: "args" prints its argument
// and environment lines, "sleep" waits to be killed, "big" writes 10,000
// bytes. NORV_LAUNCH_EXIT holds its exit code.
constexpr wchar_t kModeVariable[] = L"NORV_LAUNCH_CHILD_MODE";
constexpr wchar_t kExitVariable[] = L"NORV_LAUNCH_EXIT";

// Returns empty when the variable is unset or its value needs 256 or more characters, since the
// call then reports the size it needs.
std::wstring ReadVariable(const wchar_t* name) {
  wchar_t value[256];
  const DWORD length = GetEnvironmentVariableW(name, value, 256);
  if (length == 0 || length >= 256) return std::wstring();
  return std::wstring(value, length);
}

// Gives two lowercase hex digits per byte, so "a b" becomes "612062" and blanks, quotes, tabs and
// empty arguments survive a line-based report.
std::string Hex(std::string_view text) {
  std::string hex;
  char digits[3];
  for (unsigned char c : text) {
    std::snprintf(digits, sizeof(digits), "%02x", c);
    hex += digits;
  }
  return hex;
}

TEST(LaunchChild, Main) {
  const std::wstring mode = ReadVariable(kModeVariable);
  // Without the variable this is an ordinary run and the test does nothing.
  if (mode.empty()) GTEST_SKIP();
  if (mode == L"args") {
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    for (int i = 1; i < count; ++i) {
      std::printf("ARG:%s\n", Hex(WideToUtf8(argv[i])).c_str());
    }
    LocalFree(argv);
    wchar_t* strings = GetEnvironmentStringsW();
    for (const wchar_t* entry = strings; *entry; entry += wcslen(entry) + 1) {
      std::printf("ENV:%s\n", WideToUtf8(entry).c_str());
    }
    FreeEnvironmentStringsW(strings);
  } else if (mode == L"sleep") {
    Sleep(INFINITE);
  } else if (mode == L"big") {
    const std::string text(10000, 'x');
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  // Any other role, such as "exit", only exits; output is flushed before ExitProcess.
  std::fflush(stdout);
  // An unset exit variable parses as 0.
  ExitProcess(static_cast<UINT>(
      std::wcstoul(ReadVariable(kExitVariable).c_str(), nullptr, 10)));
}

// Runs this same test binary, limited to the child test.
CommandLine ChildCommandLine() {
  wchar_t program[MAX_PATH];
  GetModuleFileNameW(nullptr, program, MAX_PATH);
  CommandLine command_line = CommandLine::FromProgram(FilePath(program));
  command_line.AppendSwitchWithUtf8Value("gtest_filter", "LaunchChild.Main");
  return command_line;
}

// The role and exit code travel as environment changes, so they reach the child through the built
// environment block.
ProcessLaunchOptions ChildOptions(const wchar_t* mode, uint32_t exit_code) {
  ProcessLaunchOptions options;
  options.environment_changes[kModeVariable] = mode;
  options.environment_changes[kExitVariable] = std::to_wstring(exit_code);
  return options;
}

struct ChildReport {
  std::vector<std::string> args;
  std::vector<std::string> environment;
};

// A line may end in "\r\n", and the "\r" is dropped. An "ARG:" line with nothing after it decodes
// to an empty argument.
ChildReport ParseReport(const std::string& output) {
  ChildReport report;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("ARG:", 0) == 0) {
      std::string arg;
      // Reads two hex digits at a time; a stray odd digit at the end is ignored.
      for (size_t i = 4; i + 1 < line.size(); i += 2) {
        arg += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
      }
      report.args.push_back(arg);
    } else if (line.rfind("ENV:", 0) == 0) {
      report.environment.push_back(line.substr(4));
    }
    start = end + 1;
  }
  return report;
}

bool RunChild(const std::wstring& command_line,
              const ProcessLaunchOptions& options, std::string* output,
              uint32_t* exit_code) {
  AppOutputStatus status = AppOutputStatus::kNotStarted;
  const bool ok = GetAppOutputInternal(command_line, false, output, exit_code,
                                       TimeDelta::Max(), options,
                                       AppOutputProgressCallback(), &status);
  // With no time limit the only failure is a launch that never started.
  EXPECT_EQ(status,
            ok ? AppOutputStatus::kSuccess : AppOutputStatus::kNotStarted);
  return ok;
}

// Outside text must reach the child as exactly the element it was, never
// split, dropped or merged.
TEST(LaunchProcessTest, HostileArgumentsArriveIntact) {
  // Each case tests a quoting rule: blanks, lone quotes, backslashes before a quote or at the end,
  // switch-like text, tabs and the empty string.
  const std::vector<std::string> hostile = {
      "plain",
      "two words",
      "",
      "\"",
      "\\\"",
      "trailing\\",
      "trail space\\",
      "a\\\\\"b",
      "--inject",
      "--name with space=value",
      "--x=\"y z\"",
      "-",
      "\\\\server\\share\\",
      "\" --evil \"",
      "tab\there",
  };
  CommandLine command_line = ChildCommandLine();
  for (const std::string& arg : hostile) command_line.AppendArg(arg);
  std::string output;
  uint32_t exit_code = 0;
  ASSERT_TRUE(RunChild(CommandLineTextForLaunch(command_line),
                       ChildOptions(L"args", 0xFFFFFFFE), &output, &exit_code));
  EXPECT_EQ(exit_code, 0xFFFFFFFEu);
  const ChildReport report = ParseReport(output);
  // There is one more argument than the list, since the switch added by ChildCommandLine comes
  // first.
  ASSERT_EQ(report.args.size(), hostile.size() + 1) << output;
  EXPECT_EQ(report.args[0], "--gtest_filter=LaunchChild.Main");
  for (size_t i = 0; i < hostile.size(); ++i) {
    EXPECT_EQ(report.args[i + 1], hostile[i]) << i;
  }
}

TEST(LaunchProcessTest, BuildEnvironmentBlock) {
  // The block includes an entry starting with '=' and one with no '=' at all.
  const wchar_t block[] = L"A=1\0PATH=x\0B=2\0=C:=C:\\\0NOEQUALS\0";
  struct Case {
    std::map<std::wstring, std::wstring> changes;
    std::wstring expected;
  } cases[] = {
      {{}, std::wstring(L"A=1\0PATH=x\0B=2\0=C:=C:\\\0NOEQUALS\0\0", 33)},
      {{{L"A", L""}}, std::wstring(L"PATH=x\0B=2\0=C:=C:\\\0NOEQUALS\0\0", 29)},
      {{{L"Path", L"y"}, {L"B", L"3"}},
       std::wstring(L"A=1\0PATH=x\0=C:=C:\\\0NOEQUALS\0B=3\0Path=y\0\0", 40)},
      {{{L"NOEQUALS", L""}},
       std::wstring(L"A=1\0PATH=x\0B=2\0=C:=C:\\\0\0", 24)},
  };
  // The unchanged block is 33 characters. The second case drops "A=1\0" (4 characters), giving 29.
  // In the third, "B=2" is removed, then "B=3" and "Path=y" are appended in name order beside
  // "PATH=x", since names are case-sensitive.
  for (const Case& c : cases) {
    EXPECT_EQ(BuildEnvironmentBlock(block, c.changes), c.expected);
  }
  // A null block with no changes still gives two NULs.
  EXPECT_EQ(BuildEnvironmentBlock(nullptr, {}), std::wstring(2, L'\0'));
}

TEST(LaunchProcessTest, EnvironmentChanges) {
  // The process id keeps the name apart from other test processes.
  const std::wstring name =
      L"NORV_LAUNCH_GONE_" + std::to_wstring(GetCurrentProcessId());
  SetEnvironmentVariableW(name.c_str(), L"present");
  const std::string gone = WideToUtf8(name) + "=present";
  auto has = [](const ChildReport& report, const std::string& entry) {
    for (const std::string& e : report.environment) {
      if (e == entry) return true;
    }
    return false;
  };

  std::string output;
  uint32_t exit_code = 1;
  // The block is built from the current environment, so the variable is passed on.
  ProcessLaunchOptions inherit = ChildOptions(L"args", 0);
  ASSERT_TRUE(RunChild(CommandLineTextForLaunch(ChildCommandLine()), inherit,
                       &output, &exit_code));
  EXPECT_TRUE(has(ParseReport(output), gone));

  ProcessLaunchOptions removed = ChildOptions(L"args", 0);
  removed.environment_changes[name] = L"";
  output.clear();
  ASSERT_TRUE(RunChild(CommandLineTextForLaunch(ChildCommandLine()), removed,
                       &output, &exit_code));
  EXPECT_FALSE(has(ParseReport(output), gone));

  ProcessLaunchOptions empty = ChildOptions(L"args", 0);
  empty.start_with_empty_environment = true;
  output.clear();
  ASSERT_TRUE(RunChild(CommandLineTextForLaunch(ChildCommandLine()), empty,
                       &output, &exit_code));
  const ChildReport report = ParseReport(output);
  EXPECT_FALSE(has(report, gone));
  // An empty start holds only the changes themselves.
  EXPECT_TRUE(has(report, "NORV_LAUNCH_CHILD_MODE=args"));
  // Removes the variable from this process again.
  SetEnvironmentVariableW(name.c_str(), nullptr);
}

TEST(LaunchProcessTest, OutputInPiecesAndTimeout) {
  std::string output;
  std::string pieces;
  std::vector<size_t> sizes;
  uint32_t exit_code = 0;
  AppOutputStatus status = AppOutputStatus::kNotStarted;
  auto record = [&](const Process&, std::string_view piece) {
    pieces.append(piece);
    sizes.push_back(piece.size());
  };
  // Standard error is collected too, and the progress callback records every piece.
  ASSERT_TRUE(GetProcessOutputWithTimeout(
      CommandLineTextForLaunch(ChildCommandLine()), true, &output, &exit_code,
      TimeDelta::Max(), ChildOptions(L"big", 0x80000001),
      AppOutputProgressCallback(BindRepeating(record)), &status));
  EXPECT_EQ(status, AppOutputStatus::kSuccess);
  EXPECT_EQ(exit_code, 0x80000001u);
  EXPECT_NE(output.find(std::string(10000, 'x')), std::string::npos);
  // The callback sees the same bytes as the output, plus the empty first piece.
  EXPECT_EQ(pieces, output);
  for (size_t size : sizes) EXPECT_LE(size, 4096u);

  // A zero time limit still polls once, then gives up leaving it running.
  Process child;
  // Only the empty first report comes before the time limit; the process is duplicated so a handle
  // outlives the call.
  auto keep = [&](const Process& process, std::string_view piece) {
    if (piece.empty()) child = process.DuplicateProcess();
  };
  output.clear();
  EXPECT_FALSE(GetProcessOutputWithTimeout(
      CommandLineTextForLaunch(ChildCommandLine()), false, &output, &exit_code,
      TimeDelta(), ChildOptions(L"sleep", 0),
      AppOutputProgressCallback(BindRepeating(keep)), &status));
  EXPECT_EQ(status, AppOutputStatus::kTimedOut);
  ASSERT_TRUE(child.HasValidHandle());
  // The child is still running after the timed-out call, then killed so it does not outlive the
  // test.
  EXPECT_FALSE(child.WaitForExitWithTimeout(TimeDelta(), nullptr));
  EXPECT_TRUE(child.Terminate(7, true));
}

// Ids of this process's children that are still running.
std::set<DWORD> LiveChildren() {
  class ChildrenOfSelf : public ProcessEntryFilter {
   public:
    // Counts only running processes whose parent id is this process.
    bool Accepts(const PROCESSENTRY32W& entry) const override {
      if (entry.th32ParentProcessID != GetCurrentProcessId()) return false;
      Process process = Process::Open(entry.th32ProcessID);
      return process.HasValidHandle() &&
             !process.WaitForExitWithTimeout(TimeDelta(), nullptr);
    }
  } filter;
  std::set<DWORD> pids;
  ProcessEntryIterator iterator(&filter);
  while (const PROCESSENTRY32W* entry = iterator.NextMatchingEntry()) {
    pids.insert(entry->th32ProcessID);
  }
  return pids;
}

TEST(LaunchProcessTest, JobObjectAssignment) {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  ASSERT_TRUE(job);
  ProcessLaunchOptions options = ChildOptions(L"sleep", 0);
  options.job_object = job;
  Process child =
      LaunchProcess(CommandLineTextForLaunch(ChildCommandLine()), options);
  ASSERT_TRUE(child.HasValidHandle());
  BOOL in_job = FALSE;
  EXPECT_TRUE(IsProcessInJob(child.GetHandle(), job, &in_job));
  EXPECT_TRUE(in_job);
  EXPECT_TRUE(child.Terminate(3, true));
  CloseHandle(job);

  // Not a job: the launch fails and no child is left behind. Other tests
  // may have left children of their own, so compare before and after.
  const std::set<DWORD> before = LiveChildren();
  // An event is not a job, so assignment fails after the child has started.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  options.job_object = event;
  options.allow_foreground = true;
  EXPECT_FALSE(
      LaunchProcess(CommandLineTextForLaunch(ChildCommandLine()), options)
          .HasValidHandle());
  CloseHandle(event);
  // Any child left behind by the failed launch would be new in this set.
  for (DWORD pid : LiveChildren()) EXPECT_TRUE(before.contains(pid)) << pid;
}

TEST(LaunchProcessTest, WaitForExitAndHiddenWindow) {
  // "exit" is not a special role, so the child only exits with the given code.
  ProcessLaunchOptions options = ChildOptions(L"exit", 0xC0000409);
  options.wait_for_exit = true;
  options.hide_first_window = true;
  options.no_startup_cursor = true;
  options.disable_shadow_stack = true;
  options.working_directory = FilePath(L"C:\\");
  Process child = LaunchProcessFromCommandLine(ChildCommandLine(), options);
  ASSERT_TRUE(child.HasValidHandle());
  uint32_t exit_code = 0;
  // The launch already waited for exit, so a zero-length wait succeeds at once.
  EXPECT_TRUE(child.WaitForExitWithTimeout(TimeDelta(), &exit_code));
  EXPECT_EQ(exit_code, 0xC0000409u);
}

// Elevation goes through the shell's "runas" verb, which ignores the
// environment options: the child reads its role from the inherited
// environment instead.
TEST(LaunchProcessTest, ElevatedLaunchThroughShell) {
  SetEnvironmentVariableW(kModeVariable, L"exit");
  SetEnvironmentVariableW(kExitVariable, L"4000000000");
  ProcessLaunchOptions options;
  options.run_elevated = true;
  options.wait_for_exit = true;
  options.hide_first_window = true;
  Process child = LaunchProcessFromCommandLine(ChildCommandLine(), options);
  SetEnvironmentVariableW(kModeVariable, nullptr);
  SetEnvironmentVariableW(kExitVariable, nullptr);
  ASSERT_TRUE(child.HasValidHandle());
  uint32_t exit_code = 0;
  EXPECT_TRUE(child.WaitForExitWithTimeout(TimeDelta(), &exit_code));
  EXPECT_EQ(exit_code, 4000000000u);
}

TEST(LaunchProcessFatalTest, Child) {
  // Runs only when started by RunChildTest; the argument picks one call that must stop the
  // process.
  if (!test::IsChildRun()) GTEST_SKIP();
  const std::wstring which = test::ChildArgument();
  if (which == L"partial-std-handles") {
    ProcessLaunchOptions options;
    options.std_output = GetStdHandle(STD_OUTPUT_HANDLE);
    // Setting only standard output, with no inherit list, breaks the all-three rule.
    LaunchProcess(L"cmd.exe /c exit", options);
  } else if (which == L"out-of-memory") {
    TerminateForOutOfMemory(12345);
  }
  // Reached only if neither call stopped the process, giving exit code 0, which the parent test
  // rejects.
  ExitProcess(0);
}

TEST(LaunchProcessFatalTest, StopsTheProcess) {
  const DWORD code = test::RunChildTest("LaunchProcessFatalTest.Child",
                                        L"partial-std-handles");
  // The parent accepts either exception code as a stop.
  EXPECT_TRUE(code == static_cast<DWORD>(EXCEPTION_BREAKPOINT) ||
              code == static_cast<DWORD>(EXCEPTION_ILLEGAL_INSTRUCTION))
      << std::hex << code;
  EXPECT_EQ(
      test::RunChildTest("LaunchProcessFatalTest.Child", L"out-of-memory"),
      kOutOfMemoryExceptionCode);
}

}  // namespace
}  // namespace base
