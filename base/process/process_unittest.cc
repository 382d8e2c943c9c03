/*
 * Checks Process and the process iterators against live processes: the test binary re-launches
 * itself as a child that runs until killed, and the tests time, terminate and identify that child.
 * Filters by process id keep other running copies of the binary out of the name-based checks.
 * Millisecond conversion is checked with a table.
 */
#include "base/process/process.h"

#include <windows.h>

#include <string>
#include <vector>

#include "base/process/process_iterator.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// 999 microseconds truncates to 0 and 1999 to 1; 4294967294 ms is the largest finite result, and
// 4294967295 ms or more saturates to INFINITE.
TEST(ProcessTest, WaitMillisecondsTruncateAndSaturate) {
  struct Case {
    TimeDelta timeout;
    DWORD expected;
  } cases[] = {
      {TimeDelta(), 0},
      {TimeDelta::FromMicroseconds(999), 0},
      {TimeDelta::FromMicroseconds(1999), 1},
      {TimeDelta::FromMicroseconds(-5000), 0},
      {TimeDelta::Max(), INFINITE},
      {TimeDelta::Min(), 0},
      {TimeDelta::FromMicroseconds(int64_t{4294967294} * 1000), 4294967294u},
      {TimeDelta::FromMicroseconds(int64_t{4294967295} * 1000), INFINITE},
      {TimeDelta::FromMicroseconds(int64_t{9000000000} * 1000), INFINITE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProcessWaitMilliseconds(c.timeout), c.expected)
        << c.timeout.InMicroseconds();
  }
}

// A copy of the test binary that waits until it is killed (see the child
// in launch_unittest.cc).
Process StartSleeper() {
  wchar_t program[MAX_PATH];
  GetModuleFileNameW(nullptr, program, MAX_PATH);
  std::wstring text =
      L"\"" + std::wstring(program) + L"\" --gtest_filter=LaunchChild.Main";
  std::vector<wchar_t> command(text.begin(), text.end());
  command.push_back(L'\0');
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  // The variable is set only around CreateProcessW, so the child inherits it through the null
  // environment argument and the parent's environment is restored afterwards.
  SetEnvironmentVariableW(L"NORV_LAUNCH_CHILD_MODE", L"sleep");
  const BOOL started =
      CreateProcessW(program, command.data(), nullptr, nullptr, FALSE, 0,
                     nullptr, nullptr, &startup, &info);
  SetEnvironmentVariableW(L"NORV_LAUNCH_CHILD_MODE", nullptr);
  if (!started) return Process();
  // Only the process handle is kept, owned by the returned Process.
  CloseHandle(info.hThread);
  return Process(info.hProcess);
}

TEST(ProcessTest, TerminateAndCollectFullExitCode) {
  Process child = StartSleeper();
  ASSERT_TRUE(child.HasValidHandle());
  uint32_t exit_code = 42;
  // The 42 sentinel shows that failed waits leave exit_code alone; 999 microseconds truncates to a
  // zero-millisecond poll.
  EXPECT_FALSE(child.WaitForExitWithTimeout(TimeDelta(), &exit_code));
  EXPECT_FALSE(child.WaitForExitWithTimeout(TimeDelta::FromMicroseconds(999),
                                            &exit_code));
  EXPECT_EQ(exit_code, 42u);
  EXPECT_EQ(QueryParentProcessId(child.GetHandle()), GetCurrentProcessId());
  EXPECT_FALSE(child.CreationTime().is_null());

  // A full 32-bit code like 0xDEADBEEF must come back unchanged.
  EXPECT_TRUE(child.Terminate(0xDEADBEEF, true));
  EXPECT_TRUE(child.WaitForExit(&exit_code));
  EXPECT_EQ(exit_code, 0xDEADBEEFu);
  // Already ended: with wait this still succeeds.
  EXPECT_TRUE(child.Terminate(1, true));
  // The second code is not applied; the first one stays.
  EXPECT_TRUE(child.WaitForExit(&exit_code));
  EXPECT_EQ(exit_code, 0xDEADBEEFu);
}

TEST(ProcessTest, OwnershipAndDuplication) {
  Process empty;
  EXPECT_FALSE(empty.HasValidHandle());
  // An empty object duplicates to an empty one and reports pid 0, without stopping the process.
  EXPECT_FALSE(empty.DuplicateProcess().HasValidHandle());
  EXPECT_EQ(empty.GetPid(), 0u);

  Process self = Process::ForSelf();
  EXPECT_TRUE(self.HasValidHandle());
  EXPECT_EQ(self.GetHandle(), GetCurrentProcess());
  EXPECT_EQ(self.GetPid(), GetCurrentProcessId());
  Process self_copy = self.DuplicateProcess();
  // Duplicating self gives another self object, not a real handle.
  EXPECT_EQ(self_copy.GetHandle(), GetCurrentProcess());

  Process opened = Process::Open(GetCurrentProcessId());
  ASSERT_TRUE(opened.HasValidHandle());
  EXPECT_NE(opened.GetHandle(), GetCurrentProcess());
  Process duplicate = opened.DuplicateProcess();
  ASSERT_TRUE(duplicate.HasValidHandle());
  // A real duplicate is a different handle value for the same process.
  EXPECT_NE(duplicate.GetHandle(), opened.GetHandle());
  EXPECT_EQ(duplicate.GetPid(), GetCurrentProcessId());

  SetLastError(1234);
  Process moved;
  // Each move-assignment closes the handle already held, the second one closing the duplicate's;
  // the last error set before must survive both.
  moved = std::move(duplicate);
  moved = std::move(opened);
  EXPECT_EQ(GetLastError(), 1234u);
  EXPECT_FALSE(opened.HasValidHandle());  // NOLINT(bugprone-use-after-move)
  HANDLE released = moved.Release();
  EXPECT_FALSE(moved.HasValidHandle());
  // A released handle belongs to the caller, which must close it.
  CloseHandle(released);
  EXPECT_FALSE(Process::Open(0xFFFFFFF0).HasValidHandle());
}

std::wstring OwnExecutableName() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring name(path);
  // With no separator, npos + 1 wraps to 0 and the whole path is kept.
  return name.substr(name.find_last_of(L"\\/") + 1);
}

std::wstring Upper(std::wstring text) {
  // towupper is independent of the CharUpperW conversion under test.
  for (wchar_t& c : text) c = towupper(c);
  return text;
}

class PidFilter : public ProcessEntryFilter {
 public:
  explicit PidFilter(DWORD pid) : pid_(pid) {}
  bool Accepts(const PROCESSENTRY32W& entry) const override {
    return entry.th32ProcessID == pid_;
  }

 private:
  DWORD pid_;
};

TEST(ProcessIteratorTest, NamesMatchWithoutCase) {
  const PidFilter self(GetCurrentProcessId());
  std::wstring lower = OwnExecutableName();
  std::wstring upper = lower;
  for (wchar_t& c : lower) c = towlower(c);
  for (wchar_t& c : upper) c = towupper(c);
  for (const std::wstring& name : {lower, upper}) {
    NamedProcessIterator iterator(name, &self);
    const PROCESSENTRY32W* entry = iterator.NextMatchingEntry();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->th32ProcessID, GetCurrentProcessId());
    // The pid filter admits one entry, so a second step ends the walk.
    EXPECT_EQ(iterator.NextMatchingEntry(), nullptr);
  }
  ProcessEntryIterator all;
  EXPECT_NE(all.NextMatchingEntry(), nullptr);
}

TEST(ProcessIteratorTest, WaitAndTerminateByName) {
  const std::wstring missing =
      L"norv-missing-" + std::to_wstring(GetCurrentProcessId()) + L".exe";
  // No process has this name, so both succeed with nothing to do.
  EXPECT_TRUE(WaitForNamedProcesses(missing, TimeDelta(), nullptr));
  EXPECT_TRUE(TerminateNamedProcesses(missing, 1, nullptr));

  Process child = StartSleeper();
  ASSERT_TRUE(child.HasValidHandle());
  const PidFilter only_child(child.GetPid());
  // The upper-cased name still matches, and the zero wait polls the live child, so it fails.
  EXPECT_FALSE(WaitForNamedProcesses(Upper(OwnExecutableName()), TimeDelta(),
                                     &only_child));
  // The 1 ms wait times out, so the helper kills the child with 0xFFFFFFFF, which WaitForExit then
  // reads back.
  EXPECT_FALSE(WaitThenTerminateNamedProcesses(OwnExecutableName(),
                                               TimeDelta::FromMilliseconds(1),
                                               0xFFFFFFFF, &only_child));
  uint32_t exit_code = 0;
  EXPECT_TRUE(child.WaitForExit(&exit_code));
  EXPECT_EQ(exit_code, 0xFFFFFFFFu);
  // The child has already ended, so even the unlimited budget returns true.
  EXPECT_TRUE(WaitForNamedProcesses(OwnExecutableName(), TimeDelta::Max(),
                                    &only_child));
}

}  // namespace
}  // namespace base
