#include "base/test/host_shell.h"

#include <windows.h>

#include <cstdlib>
#include <string>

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

// About one start of a Wine process in 8,000 failed (1359) when Linux put
// the process's C heap over the page Wine maps at 0x7ffe0000: the scripts
// that start Wine turn the address-space randomisation off. Processes Wine
// starts inherit that, host programs included.
TEST(HostShellTest, ProgramsStartWithoutAddressRandomisation) {
  const std::string personality = RunHostShell("cat /proc/self/personality");
  constexpr unsigned long kAddrNoRandomize = 0x0040000;
  EXPECT_TRUE(std::strtoul(personality.c_str(), nullptr, 16) & kAddrNoRandomize)
      << personality;
}

}  // namespace
}  // namespace base::test
