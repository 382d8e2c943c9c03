#include "base/test/host_shell.h"

#include <windows.h>

#include "gtest/gtest.h"

namespace base::test {
namespace {

// Leaves `value` in every slot of the stack below the caller's frame, where
// the next call's locals will lie.
__attribute__((noinline)) void FillStackWith(HANDLE value) {
  volatile HANDLE slots[2048];
  for (volatile HANDLE& slot : slots) slot = value;
}

// The fault in Wine this helper exists for: a host program's start answers
// with whatever CreateProcessW's own stack held, here a live event.
TEST(HostShellTest, WineAnswersAHostStartWithTheStacksOldValues) {
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(event);
  std::wstring line = L"/bin/sh /dev/null";
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  FillStackWith(event);
  ASSERT_TRUE(::CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr,
                               FALSE, 0, nullptr, nullptr, &startup, &info));
  EXPECT_TRUE(info.hProcess == event || info.hThread == event)
      << info.hProcess << " " << info.hThread;
  ::CloseHandle(event);
}

TEST(HostShellTest, LeavesEveryHandleOfTheCallerOpen) {
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(event);
  for (int i = 0; i < 10; ++i) {
    FillStackWith(event);
    ASSERT_TRUE(StartHostShell("/dev/null"));
    DWORD flags = 0;
    ASSERT_TRUE(::GetHandleInformation(event, &flags)) << "start " << i;
  }
  HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD flags = 0;
  EXPECT_TRUE(!output || ::GetHandleInformation(output, &flags));
  ::CloseHandle(event);
}

}  // namespace
}  // namespace base::test
