#ifndef BASE_MEMORY_ALLOCATOR_CRASH_CHILD_FOR_TESTING_H_
#define BASE_MEMORY_ALLOCATOR_CRASH_CHILD_FOR_TESTING_H_

// Runs the current test again in a child process, for tests of code that
// stops the process: the child sees IsCrashChild() and does the fatal
// step, the parent checks the child's full exit code.

#include <windows.h>

#include <string>

#include "base/test/child_process_test.h"
#include "gtest/gtest.h"

namespace base::allocator::testing_support {

inline bool IsCrashChild() { return test::IsChildRun(); }

inline DWORD RunCurrentTestInChild() {
  const testing::TestInfo* info =
      testing::UnitTest::GetInstance()->current_test_info();
  const std::string name =
      std::string(info->test_suite_name()) + "." + info->name();
  return test::RunChildTest(name.c_str(), std::wstring());
}

inline bool IsTrapExitCode(DWORD code) {
  return code == static_cast<DWORD>(EXCEPTION_BREAKPOINT) ||
         code == static_cast<DWORD>(EXCEPTION_ILLEGAL_INSTRUCTION);
}

}  // namespace base::allocator::testing_support

#endif  // BASE_MEMORY_ALLOCATOR_CRASH_CHILD_FOR_TESTING_H_
