/*
 * Tests `PlatformChannel` on real pipes. They check inheritability of each end, bytes in both
 * directions, naming and path format, how the remote end is put on and recovered from a command
 * line, and a real child process. `EchoChild` runs only when launched as a child by
 * `AChildTalksOverTheEndItInherited`.
 */
#include "conduit/public/cpp/platform/platform_channel.h"

#include <windows.h>

#include <string>

#include "base/command_line.h"
#include "base/process/launch.h"
#include "base/string_number_conversions.h"
#include "base/test/child_process_test.h"
#include "conduit/public/cpp/platform/named_platform_channel.h"
#include "conduit/public/cpp/platform/test/channel_child.h"
#include "gtest/gtest.h"

namespace conduit {
namespace {

TEST(PlatformChannelTest, MakesAConnectedPairWhoseRemoteEndIsInheritable) {
  PlatformChannel channel;
  ASSERT_TRUE(channel.local_endpoint().is_valid());
  ASSERT_TRUE(channel.remote_endpoint().is_valid());
  const HANDLE local = channel.local_endpoint().platform_handle().GetHandle();
  const HANDLE remote = channel.remote_endpoint().platform_handle().GetHandle();
  // The server end was created without security attributes and the client end with an inherit
  // flag, hence the difference here.
  EXPECT_FALSE(test::IsInheritable(local));
  EXPECT_TRUE(test::IsInheritable(remote));

  std::string got;
  ASSERT_TRUE(test::WriteAll(local, "to remote"));
  // The byte counts match the strings: "to remote" is 9 bytes and "to local" is 8.
  ASSERT_TRUE(test::ReadExactly(remote, 9, &got));
  EXPECT_EQ(got, "to remote");
  ASSERT_TRUE(test::WriteAll(remote, "to local"));
  ASSERT_TRUE(test::ReadExactly(local, 8, &got));
  EXPECT_EQ(got, "to local");
}

TEST(PlatformChannelTest, RandomServerNamesDiffer) {
  const std::wstring first = MakeRandomPipeServerName();
  const std::wstring second = MakeRandomPipeServerName();
  // Both names share the process and thread ids, so only the 64 random bits tell them apart.
  EXPECT_NE(first, second);
  const std::wstring prefix =
      base::UintToWideString(::GetCurrentProcessId()) + L"." +
      base::UintToWideString(::GetCurrentThreadId()) + L".";
  EXPECT_EQ(first.rfind(prefix, 0), 0u) << first;
  EXPECT_EQ(BuildPipePath(L"a.b", true), L"\\\\.\\pipe\\LOCAL\\conduit.a.b");
  EXPECT_EQ(BuildPipePath(L"a.b", false), L"\\\\.\\pipe\\conduit.a.b");
}

TEST(PlatformChannelTest, PassesTheRemoteEndOnTheCommandLine) {
  PlatformChannel channel;
  const HANDLE remote = channel.remote_endpoint().platform_handle().GetHandle();
  base::ProcessLaunchOptions options;
  base::CommandLine command_line = base::CommandLine::WithoutProgram();
  channel.PassRemoteEndpointOnCommandLine(&options, &command_line);
  ASSERT_EQ(options.inherited_handles.size(), 1u);
  EXPECT_EQ(options.inherited_handles[0], remote);
  // The switch holds the handle as a signed 32-bit decimal, the same conversion the code under
  // test uses.
  EXPECT_EQ(command_line.GetSwitchValueAscii(PlatformChannel::kHandleSwitch),
            base::SignedIntToDecimalString(
                static_cast<int32_t>(reinterpret_cast<uintptr_t>(remote))));
  // Still here until the child is launched.
  EXPECT_TRUE(channel.remote_endpoint().is_valid());
  // Only the remote end closes; the local end stays usable.
  channel.OnRemoteProcessLaunched();
  EXPECT_FALSE(channel.remote_endpoint().is_valid());
  EXPECT_TRUE(channel.local_endpoint().is_valid());
}

TEST(PlatformChannelTest, AMissingOrMalformedSwitchRecoversNoEndpoint) {
  // Covers a missing switch, a switch with no value, an empty value, values the handle check
  // rejects (-1, 0, -12), text that does not parse (abc, 12x), and a number too large for 32 bits;
  // each must yield no endpoint.
  for (const wchar_t* text :
       {L"prog", L"prog --conduit-platform-channel-handle",
        L"prog --conduit-platform-channel-handle=",
        L"prog --conduit-platform-channel-handle=-1",
        L"prog --conduit-platform-channel-handle=0",
        L"prog --conduit-platform-channel-handle=-12",
        L"prog --conduit-platform-channel-handle=abc",
        L"prog --conduit-platform-channel-handle=12x",
        L"prog --conduit-platform-channel-handle=99999999999"}) {
    SCOPED_TRACE(testing::Message() << text);
    EXPECT_FALSE(PlatformChannel::RecoverEndpointFromCommandLine(
                     base::CommandLine::FromString(text))
                     .is_valid());
  }
}

// Reads what the parent sent on the inherited end and answers it.
TEST(PlatformChannelTest, EchoChild) {
  // Runs only when this test binary was launched as a child; in a normal run it is skipped.
  if (!base::test::IsChildRun()) GTEST_SKIP();
  PlatformChannelEndpoint endpoint = test::RecoverChildEndpoint();
  ASSERT_TRUE(endpoint.is_valid());
  const HANDLE pipe = endpoint.platform_handle().GetHandle();
  std::string got;
  // The parent sends exactly 5 bytes ("hello"), and the reply "echo hello" is the 10 bytes the
  // parent waits for.
  ASSERT_TRUE(test::ReadExactly(pipe, 5, &got));
  ASSERT_TRUE(test::WriteAll(pipe, "echo " + got));
}

TEST(PlatformChannelTest, AChildTalksOverTheEndItInherited) {
  PlatformChannel channel;
  base::Process child =
      test::LaunchChildWithChannel("PlatformChannelTest.EchoChild", channel);
  // The helper launched the child, and by the check below it also closed the parent's copy of the
  // remote end.
  ASSERT_TRUE(child.HasValidHandle());
  // The parent's copy is gone; the child holds the only one.
  EXPECT_FALSE(channel.remote_endpoint().is_valid());
  const HANDLE local = channel.local_endpoint().platform_handle().GetHandle();
  ASSERT_TRUE(test::WriteAll(local, "hello"));
  std::string got;
  ASSERT_TRUE(test::ReadExactly(local, 10, &got));
  EXPECT_EQ(got, "echo hello");
  // An exit code of 0 means every assertion in `EchoChild` passed.
  EXPECT_EQ(test::WaitForChild(child), 0u);
}

}  // namespace
}  // namespace conduit
