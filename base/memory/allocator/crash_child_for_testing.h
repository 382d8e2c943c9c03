#ifndef BASE_MEMORY_ALLOCATOR_CRASH_CHILD_FOR_TESTING_H_
#define BASE_MEMORY_ALLOCATOR_CRASH_CHILD_FOR_TESTING_H_

// Runs the current test again in a child process, for tests of code that
// stops the process: the child sees IsCrashChild() and does the fatal
// step, the parent checks the child's full exit code.

#include <windows.h>

#include <string>

#include "gtest/gtest.h"

namespace base::allocator::testing_support {

inline constexpr wchar_t kCrashChildVariable[] =
    L"NORV_ALLOCATOR_PATHS_CRASH_CHILD";

inline bool IsCrashChild() {
  return GetEnvironmentVariableW(kCrashChildVariable, nullptr, 0) != 0;
}

inline DWORD RunCurrentTestInChild() {
  const testing::TestInfo* info =
      testing::UnitTest::GetInstance()->current_test_info();
  std::string filter =
      std::string(info->test_suite_name()) + "." + info->name();
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(path) + L"\" --gtest_filter=" +
                         std::wstring(filter.begin(), filter.end());
  SetEnvironmentVariableW(kCrashChildVariable, L"1");
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr,
                                FALSE, 0, nullptr, nullptr, &startup, &process);
  SetEnvironmentVariableW(kCrashChildVariable, nullptr);
  if (!started) {
    ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
    return 0;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return code;
}

inline bool IsTrapExitCode(DWORD code) {
  return code == static_cast<DWORD>(EXCEPTION_BREAKPOINT) ||
         code == static_cast<DWORD>(EXCEPTION_ILLEGAL_INSTRUCTION);
}

}  // namespace base::allocator::testing_support

#endif  // BASE_MEMORY_ALLOCATOR_CRASH_CHILD_FOR_TESTING_H_
