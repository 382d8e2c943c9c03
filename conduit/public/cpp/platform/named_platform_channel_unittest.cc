/*
 * Tests `NamedPlatformChannel` against real pipes in this process. They cover default and random
 * naming, uniqueness, connecting and moving bytes, the empty result when no server exists,
 * multiple instances, and settings that stop the process.
 */
#include "conduit/public/cpp/platform/named_platform_channel.h"

#include <windows.h>

#include <string>
#include <thread>

#include "base/string_number_conversions.h"
#include "conduit/public/cpp/platform/test/channel_child.h"
#include "gtest/gtest.h"

namespace conduit {
namespace {

// A client needs only the name; every other option keeps its default.
NamedPlatformChannelOptions ClientOptions(const std::wstring& name) {
  NamedPlatformChannelOptions options;
  options.server_name = name;
  return options;
}

TEST(NamedPlatformChannelTest, AServerWithDefaultsIsReachedByName) {
  NamedPlatformChannel server{NamedPlatformChannelOptions()};
  ASSERT_TRUE(server.server_endpoint().is_valid());
  const std::wstring prefix =
      base::UintToWideString(::GetCurrentProcessId()) + L"." +
      base::UintToWideString(::GetCurrentThreadId()) + L".";
  // A random name starts with the process and thread ids, so "<pid>.<tid>." must sit at offset 0.
  EXPECT_EQ(server.server_name().rfind(prefix, 0), 0u);
  const HANDLE server_pipe =
      server.server_endpoint().platform_handle().GetHandle();
  EXPECT_FALSE(test::IsInheritable(server_pipe));

  // The first instance is unique: a second server of the name fails.
  std::wstring unused;
  // `enforce_uniqueness` is true by default, so a second pipe of the same name must fail.
  EXPECT_FALSE(NamedPlatformChannel::CreateServerEndpoint(
                   ClientOptions(server.server_name()), &unused)
                   .is_valid());

  NamedPlatformChannelOptions client_options =
      ClientOptions(server.server_name());
  // Server and client are the same process, so the integrity levels are equal and the check must
  // pass.
  client_options.check_server_integrity = true;
  PlatformChannelEndpoint client =
      NamedPlatformChannel::ConnectToServer(client_options);
  ASSERT_TRUE(client.is_valid());
  const HANDLE client_pipe = client.platform_handle().GetHandle();
  EXPECT_FALSE(test::IsInheritable(client_pipe));
  std::string got;
  ASSERT_TRUE(test::WriteAll(client_pipe, "ping"));
  ASSERT_TRUE(test::ReadExactly(server_pipe, 4, &got));
  EXPECT_EQ(got, "ping");
}

TEST(NamedPlatformChannelTest, NoServerGivesAnEmptyEndpoint) {
  // A fresh random name has no server, so `WaitNamedPipeW` fails and the endpoint is empty.
  EXPECT_FALSE(NamedPlatformChannel::ConnectToServer(
                   ClientOptions(MakeRandomPipeServerName()))
                   .is_valid());
}

TEST(NamedPlatformChannelTest, SeveralInstancesWhenUniquenessIsOff) {
  NamedPlatformChannelOptions options;
  options.server_name = MakeRandomPipeServerName();
  options.enforce_uniqueness = false;
  options.max_instances = 255;
  // An explicit SDDL text here also exercises the non-default descriptor path.
  options.security_descriptor = L"D:(A;;GA;;;WD)";
  std::wstring name;
  PlatformChannelEndpoint first =
      NamedPlatformChannel::CreateServerEndpoint(options, &name);
  // The given name is used as is; no random name is made up.
  EXPECT_EQ(name, options.server_name);
  PlatformChannelEndpoint second =
      NamedPlatformChannel::CreateServerEndpoint(options, &name);
  EXPECT_TRUE(first.is_valid());
  EXPECT_TRUE(second.is_valid());
}

TEST(NamedPlatformChannelDeathTest, BadSettingsStopTheProcess) {
  std::wstring name;
  // Both values lie just outside 1 … 255, so each one must reach the instance-limit CHECK; the
  // default SDDL converts, so that check is reached.
  for (uint64_t count : {uint64_t{0}, uint64_t{256}}) {
    NamedPlatformChannelOptions options;
    options.max_instances = count;
    EXPECT_DEATH(NamedPlatformChannel::CreateServerEndpoint(options, &name),
                 "");
  }
  NamedPlatformChannelOptions options;
  options.security_descriptor = L"not a descriptor";
  EXPECT_DEATH(NamedPlatformChannel::CreateServerEndpoint(options, &name), "");
}

}  // namespace
}  // namespace conduit
