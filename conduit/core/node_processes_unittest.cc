// Nodes in separate processes joined by invitations over named pipes: the
// whole node transport over the driver transport, with real processes
// under the same test binary.

#include <windows.h>

#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/test/child_process_test.h"
#include "base/threading/thread.h"
#include "base/time/time.h"
#include "conduit/core/driver_object.h"
#include "conduit/core/invitation.h"
#include "conduit/core/test/child_pipe.h"
#include "conduit/core/transport.h"
#include "conduit/core/transport_init.h"
#include "gtest/gtest.h"
#include "portalnet/api.h"

namespace conduit::core {
namespace {

using portalnet::ApiHandle;
using portalnet::ResultCode;

const portalnet::NodeTransportApi& Api() { return GetNodeTransportApi(); }

std::vector<uint8_t> Name(uint32_t number) {
  std::vector<uint8_t> name(4);
  std::memcpy(name.data(), &number, 4);
  return name;
}

struct Endpoint {
  PlatformHandleRecord handle;
  TransportEndpointRecord record;
};
// An endpoint record over `pipe`, which it now owns.
Endpoint MakeEndpoint(base::win::ScopedWinHandle pipe) {
  Endpoint endpoint;
  endpoint.handle = {sizeof(PlatformHandleRecord), kPlatformHandleTypeWindows,
                     reinterpret_cast<uintptr_t>(pipe.TakePointer())};
  endpoint.record = {sizeof(TransportEndpointRecord), 0, 1, 0,
                     &endpoint.handle};
  return endpoint;
}

ResultCode PutText(ApiHandle portal, std::string_view text,
                   std::vector<ApiHandle> handles = {}) {
  return Api().Put(portal, text.data(), text.size(), handles.data(),
                   handles.size(), 0, nullptr);
}

// The next parcel on `portal` within `seconds`: its text, or "#<code>"
// when none comes (14: nothing yet, 5: the peer is gone). Handles that
// ride it go to `handles`.
std::string NextText(ApiHandle portal, std::vector<ApiHandle>* handles = nullptr,
                     int seconds = 40) {
  const base::TimeTicks end =
      base::TimeTicksNow() +
      base::TimeDelta::FromMicroseconds(int64_t{seconds} * 1'000'000);
  char buffer[512];
  ApiHandle attached[8] = {};
  for (;;) {
    size_t num_bytes = sizeof(buffer);
    size_t num_handles = 8;
    const ResultCode result = Api().Get(portal, 0, nullptr, buffer, &num_bytes,
                                        attached, &num_handles, nullptr);
    if (result == portalnet::kResultOk) {
      for (size_t i = 0; i < num_handles; ++i) {
        if (handles) {
          handles->push_back(attached[i]);
        } else {
          Api().Close(attached[i], 0, nullptr);
        }
      }
      return std::string(buffer, num_bytes);
    }
    if (result != portalnet::kResultUnavailable ||
        base::TimeTicksNow() > end) {
      return "#" + std::to_string(result);
    }
    ::Sleep(1);
  }
}

// Every process of these tests: a broker node of its own and an I/O thread
// for its transports.
class NodeProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Thread::Options options;
    options.message_pump_type = base::MessagePumpType::kIo;
    ASSERT_TRUE(io_thread_.StartWithOptions(std::move(options)));
    io_thread_.WaitUntilThreadStarted();
    Transport::SetIoTaskRunner(io_thread_.GetTaskRunner());
    TransportConfiguration configuration;
    configuration.acts_as_broker = true;
    InitMessageTransport(configuration);
  }
  void TearDown() override {
    for (ApiHandle handle : handles_) Api().Close(handle, 0, nullptr);
    io_thread_.Stop();
    Transport::SetIoTaskRunner(nullptr);
  }

  // Closed at the end of the test.
  ApiHandle Keep(ApiHandle handle) {
    handles_.push_back(handle);
    return handle;
  }

  base::Thread io_thread_{"ipc!"};
  std::vector<ApiHandle> handles_;
};

// A child process joined by an invitation over its own pipe.
struct Child {
  base::win::ScopedWinHandle server;
  std::thread runner;
  DWORD exit_code = 1;

  // Starts `test` in a child connected to a new pipe and waits for it to
  // open its end.
  void Start(const char* test) {
    const std::wstring name = test::UniquePipeName(L"node_child");
    server = CreateServerPipe(name);
    ASSERT_TRUE(server.IsValid());
    runner = std::thread(
        [this, test, name] { exit_code = base::test::RunChildTest(test, name); });
    ASSERT_TRUE(test::WaitForClient(server.Get()));
  }
  // Invites the child with `count` pipes attached as names 0..count-1.
  std::vector<ApiHandle> Invite(size_t count) {
    base::RefPtr<Invitation> invitation = Invitation::Create();
    std::vector<ApiHandle> pipes(count);
    for (size_t i = 0; i < count; ++i) {
      EXPECT_EQ(invitation->Attach(Name(i), &pipes[i]), portalnet::kResultOk);
    }
    Endpoint endpoint = MakeEndpoint(std::move(server));
    const InvitationOptions isolated{24, kSendIsolated};
    EXPECT_EQ(invitation->Send(nullptr, &endpoint.record, nullptr, 0, &isolated),
              portalnet::kResultOk);
    return pipes;
  }
  DWORD Wait() {
    if (runner.joinable()) runner.join();
    return exit_code;
  }
};

// The invited side: accepts on the pipe named by the argument and takes
// `count` pipes out of the invitation.
std::vector<ApiHandle> AcceptInvitation(size_t count) {
  base::win::ScopedWinHandle pipe =
      OpenClientPipe(base::test::ChildArgument());
  EXPECT_TRUE(pipe.IsValid());
  Endpoint endpoint = MakeEndpoint(std::move(pipe));
  const InvitationOptions isolated{8, kAcceptIsolated};
  const ApiHandle box = Invitation::Accept(&endpoint.record, &isolated);
  EXPECT_NE(box, 0u);
  std::vector<ApiHandle> pipes(count);
  if (!box) return pipes;
  base::RefPtr<DriverObject> object = UnboxDriverObject(box);
  auto* invitation = static_cast<Invitation*>(object.get());
  for (size_t i = 0; i < count; ++i) {
    EXPECT_EQ(invitation->Extract(Name(i), &pipes[i]), portalnet::kResultOk);
  }
  return pipes;
}

// Echoes every text on pipe 0 and pipe 1 as "echo <text>" until "bye"
// comes on pipe 0.
TEST_F(NodeProcessTest, EchoChild) {
  if (!base::test::IsChildRun()) GTEST_SKIP();
  std::vector<ApiHandle> pipes = AcceptInvitation(2);
  for (ApiHandle pipe : pipes) Keep(pipe);
  for (;;) {
    const std::string first = NextText(pipes[0], nullptr, 1);
    if (first == "bye") break;
    if (first[0] != '#') PutText(pipes[0], "echo " + first);
    ASSERT_TRUE(first == "#14" || first[0] != '#') << first;
    const std::string second = NextText(pipes[1], nullptr, 0);
    if (second[0] != '#') PutText(pipes[1], "echo " + second);
  }
}

TEST_F(NodeProcessTest, AnInvitationJoinsTwoProcesses) {
  Child child;
  ASSERT_NO_FATAL_FAILURE(child.Start("NodeProcessTest.EchoChild"));
  std::vector<ApiHandle> pipes = child.Invite(2);
  for (ApiHandle pipe : pipes) Keep(pipe);
  ASSERT_EQ(PutText(pipes[0], "hello"), portalnet::kResultOk);
  ASSERT_EQ(PutText(pipes[1], "second pipe"), portalnet::kResultOk);
  EXPECT_EQ(NextText(pipes[0]), "echo hello");
  EXPECT_EQ(NextText(pipes[1]), "echo second pipe");
  // Many in a row keep their order.
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(PutText(pipes[0], std::to_string(i)), portalnet::kResultOk);
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(NextText(pipes[0]), "echo " + std::to_string(i));

  ASSERT_EQ(PutText(pipes[0], "bye"), portalnet::kResultOk);
  EXPECT_EQ(child.Wait(), 0u);
  // The child's end closed when it left.
  EXPECT_EQ(NextText(pipes[0]), "#5");
}

}  // namespace
}  // namespace conduit::core
