#ifndef BASE_TEST_CHILD_PROCESS_TEST_H_
#define BASE_TEST_CHILD_PROCESS_TEST_H_

// Runs one test of the running test binary in a child process and returns
// the child's full exit code: the way to test code that ends the process
// (failed checks, FATAL lines) without a death-test framework.
//
//   TEST(X, CrashChild) {
//     if (!base::test::IsChildRun()) GTEST_SKIP();
//     ... crash ...
//   }
//   TEST(X, Crashes) {
//     EXPECT_EQ(base::test::RunChildTest("X.CrashChild", L"arg"), code);
//   }

#include <windows.h>

#include <string>

namespace base::test {

// Exit code of the child, or 0xFFFFFFFF when it could not be started or did
// not end within a minute (it is then terminated).
DWORD RunChildTest(const char* test_name, const std::wstring& argument);

// Whether this process is such a child (a child then ends with the code of
// any unhandled exception, without a debugger), and its argument.
bool IsChildRun();
std::wstring ChildArgument();

}  // namespace base::test

#endif  // BASE_TEST_CHILD_PROCESS_TEST_H_
