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
#include "portalnet/api_object.h"
#include "portalnet/node.h"
#include "portalnet/router.h"

namespace conduit::core {
namespace {

using portalnet::ApiHandle;
using portalnet::ResultCode;

const portalnet::NodeTransportApi& NodeApi() { return GetNodeTransportApi(); }

std::vector<uint8_t> NodeName(uint32_t number) {
  std::vector<uint8_t> name(4);
  std::memcpy(name.data(), &number, 4);
  return name;
}

struct NodeEndpoint {
  PlatformHandleRecord handle;
  TransportEndpointRecord record;
};
// An endpoint record over `pipe`, which it now owns.
NodeEndpoint MakeEndpoint(base::win::ScopedWinHandle pipe) {
  NodeEndpoint endpoint;
  endpoint.handle = {sizeof(PlatformHandleRecord), kPlatformHandleTypeWindows,
                     reinterpret_cast<uintptr_t>(pipe.TakePointer())};
  endpoint.record = {sizeof(TransportEndpointRecord), 0, 1, 0,
                     &endpoint.handle};
  return endpoint;
}

ResultCode PutText(ApiHandle portal, std::string_view text,
                   std::vector<ApiHandle> handles = {}) {
  return NodeApi().Put(portal, text.data(), text.size(), handles.data(),
                       handles.size(), 0, nullptr);
}

// The next parcel on `portal` within `seconds`: its text, or "#<code>"
// when none comes (14: nothing yet, 5: the peer is gone). Handles that
// ride it go to `handles`.
std::string NextText(ApiHandle portal,
                     std::vector<ApiHandle>* handles = nullptr,
                     int seconds = 40) {
  const base::TimeTicks end =
      base::TimeTicksNow() +
      base::TimeDelta::FromMicroseconds(int64_t{seconds} * 1'000'000);
  char buffer[512];
  ApiHandle attached[8] = {};
  for (;;) {
    size_t num_bytes = sizeof(buffer);
    size_t num_handles = 8;
    const ResultCode result =
        NodeApi().Get(portal, 0, nullptr, buffer, &num_bytes, attached,
                      &num_handles, nullptr);
    if (result == portalnet::kResultOk) {
      for (size_t i = 0; i < num_handles; ++i) {
        if (handles) {
          handles->push_back(attached[i]);
        } else {
          NodeApi().Close(attached[i], 0, nullptr);
        }
      }
      return std::string(buffer, num_bytes);
    }
    if (result != portalnet::kResultUnavailable || base::TimeTicksNow() > end) {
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
    ASSERT_TRUE(test::StartIoThread(io_thread_));
    Transport::SetIoTaskRunner(io_thread_.GetTaskRunner());
    TransportConfiguration configuration;
    configuration.acts_as_broker = true;
    InitMessageTransport(configuration);
  }
  void TearDown() override {
    for (ApiHandle handle : handles_) NodeApi().Close(handle, 0, nullptr);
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
  // `extra` follows the pipe's name in the child's argument, after "|".
  void Start(const char* test, const std::wstring& extra = L"") {
    const std::wstring name = test::UniquePipeName(L"node_child");
    server = CreateServerPipe(name);
    ASSERT_TRUE(server.IsValid());
    const std::wstring argument = extra.empty() ? name : name + L"|" + extra;
    runner = std::thread([this, test, argument] {
      exit_code = base::test::RunChildTest(test, argument);
    });
    ASSERT_TRUE(test::WaitForClient(server.Get()));
  }
  // Invites the child with `count` pipes attached as names 0..count-1.
  std::vector<ApiHandle> Invite(size_t count) {
    base::RefPtr<Invitation> invitation = Invitation::Create();
    std::vector<ApiHandle> pipes(count);
    for (size_t i = 0; i < count; ++i) {
      EXPECT_EQ(invitation->Attach(NodeName(i), &pipes[i]),
                portalnet::kResultOk);
    }
    NodeEndpoint endpoint = MakeEndpoint(std::move(server));
    const InvitationOptions isolated{24, kSendIsolated};
    EXPECT_EQ(
        invitation->Send(nullptr, &endpoint.record, nullptr, 0, &isolated),
        portalnet::kResultOk);
    return pipes;
  }
  DWORD Wait() {
    if (runner.joinable()) runner.join();
    return exit_code;
  }
  // A failed check may leave early; the runner ends within a minute.
  ~Child() { Wait(); }
};

// The invited side: accepts on the pipe named by the argument and takes
// `count` pipes out of the invitation.
std::vector<ApiHandle> AcceptInvitation(size_t count,
                                        const std::wstring& pipe_name) {
  base::win::ScopedWinHandle pipe = OpenClientPipe(pipe_name);
  // A pipe another child serves may not be there yet.
  for (int i = 0; i < 3000 && !pipe.IsValid(); ++i) {
    ::Sleep(10);
    pipe = OpenClientPipe(pipe_name);
  }
  EXPECT_TRUE(pipe.IsValid());
  NodeEndpoint endpoint = MakeEndpoint(std::move(pipe));
  const InvitationOptions isolated{8, kAcceptIsolated};
  const ApiHandle box = Invitation::Accept(&endpoint.record, &isolated);
  EXPECT_NE(box, 0u);
  std::vector<ApiHandle> pipes(count);
  if (!box) return pipes;
  base::RefPtr<DriverObject> object = UnboxDriverObject(box);
  auto* invitation = static_cast<Invitation*>(object.get());
  for (size_t i = 0; i < count; ++i) {
    EXPECT_EQ(invitation->Extract(NodeName(i), &pipes[i]),
              portalnet::kResultOk);
  }
  return pipes;
}

// Echoes every text on pipe 0 and pipe 1 as "echo <text>" until "bye"
// comes on pipe 0.
TEST_F(NodeProcessTest, EchoChild) {
  if (!base::test::IsChildRun()) GTEST_SKIP();
  std::vector<ApiHandle> pipes =
      AcceptInvitation(2, base::test::ChildArgument());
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

// ---- Three processes: a portal goes from A to B and on to C ------------

// The pipe names in a child's argument, split at "|".
std::vector<std::wstring> ArgumentParts() {
  std::vector<std::wstring> parts;
  const std::wstring argument = base::test::ChildArgument();
  size_t start = 0;
  for (;;) {
    const size_t bar = argument.find(L'|', start);
    parts.push_back(argument.substr(start, bar - start));
    if (bar == std::wstring::npos) return parts;
    start = bar + 1;
  }
}

std::string OwnNodeName() {
  return portalnet::ApiObject::As<portalnet::Node>(GetNode())
      ->OwnName()
      .ToString();
}

std::string OutwardLink(ApiHandle portal) {
  return portalnet::ApiObject::As<portalnet::Router>(portal)
      ->DescribeOutwardLink();
}

constexpr int kFromA = 400;
constexpr int kFromB = 10;
constexpr int kFromC = 200;

// B: invited by A (control pipe), invites C over its own pipe (one pipe to
// C). The portal A sends on the control pipe gets kFromB parcels and goes
// on to C. B leaves when A says "exit".
TEST_F(NodeProcessTest, RelayChild) {
  if (!base::test::IsChildRun()) GTEST_SKIP();
  const std::vector<std::wstring> names = ArgumentParts();
  ASSERT_EQ(names.size(), 2u);
  const ApiHandle control = Keep(AcceptInvitation(1, names[0])[0]);
  base::win::ScopedWinHandle server = CreateServerPipe(names[1]);
  ASSERT_TRUE(server.IsValid());
  ASSERT_TRUE(test::WaitForClient(server.Get()));
  base::RefPtr<Invitation> invitation = Invitation::Create();
  ApiHandle to_c = 0;
  ASSERT_EQ(invitation->Attach(NodeName(0), &to_c), portalnet::kResultOk);
  Keep(to_c);
  NodeEndpoint endpoint = MakeEndpoint(std::move(server));
  const InvitationOptions isolated{24, kSendIsolated};
  ASSERT_EQ(invitation->Send(nullptr, &endpoint.record, nullptr, 0, &isolated),
            portalnet::kResultOk);

  std::vector<ApiHandle> carried;
  ASSERT_EQ(NextText(control, &carried), "portal");
  ASSERT_EQ(carried.size(), 1u);
  for (int i = 0; i < kFromB; ++i)
    ASSERT_EQ(PutText(carried[0], "b" + std::to_string(i)),
              portalnet::kResultOk);
  ASSERT_EQ(PutText(to_c, "portal", carried), portalnet::kResultOk);
  EXPECT_EQ(NextText(control, nullptr, 55), "exit");
}

// C: invited by A (control pipe) and by B (one pipe). It sends kFromC
// parcels on the portal that comes from B, checks what A sent on it, and
// answers "after" once B is gone.
TEST_F(NodeProcessTest, EndChild) {
  if (!base::test::IsChildRun()) GTEST_SKIP();
  const std::vector<std::wstring> names = ArgumentParts();
  ASSERT_EQ(names.size(), 2u);
  const ApiHandle control = Keep(AcceptInvitation(1, names[0])[0]);
  ASSERT_EQ(PutText(control, OwnNodeName()), portalnet::kResultOk);
  const ApiHandle from_b = Keep(AcceptInvitation(1, names[1])[0]);
  std::vector<ApiHandle> carried;
  ASSERT_EQ(NextText(from_b, &carried), "portal");
  ASSERT_EQ(carried.size(), 1u);
  const ApiHandle portal = Keep(carried[0]);
  for (int i = 0; i < kFromC; ++i)
    ASSERT_EQ(PutText(portal, "c" + std::to_string(i)), portalnet::kResultOk);
  std::string verdict = "ok";
  for (int i = 0; i < kFromA && verdict == "ok"; ++i) {
    const std::string got = NextText(portal);
    if (got != "a" + std::to_string(i))
      verdict = "a" + std::to_string(i) + " was " + got;
  }
  ASSERT_EQ(PutText(control, verdict), portalnet::kResultOk);
  EXPECT_EQ(NextText(portal, nullptr, 55), "after");
  ASSERT_EQ(PutText(portal, "after back"), portalnet::kResultOk);
  EXPECT_EQ(NextText(control, nullptr, 55), "exit");
}

TEST_F(NodeProcessTest, APortalSentOnTwiceEndsUpLinkedDirectly) {
  Child b, c;
  const std::wstring b_to_c = test::UniquePipeName(L"b_to_c");
  ASSERT_NO_FATAL_FAILURE(b.Start("NodeProcessTest.RelayChild", b_to_c));
  ASSERT_NO_FATAL_FAILURE(c.Start("NodeProcessTest.EndChild", b_to_c));
  const ApiHandle to_b = Keep(b.Invite(1)[0]);
  const ApiHandle to_c = Keep(c.Invite(1)[0]);
  const std::string c_name = NextText(to_c);
  ASSERT_EQ(c_name.size(), 32u) << c_name;

  ApiHandle x = 0, y = 0;
  ASSERT_EQ(NodeApi().OpenPortals(GetNode(), 0, nullptr, &x, &y),
            portalnet::kResultOk);
  Keep(x);
  ASSERT_EQ(PutText(x, "a0"), portalnet::kResultOk);
  ASSERT_EQ(PutText(to_b, "portal", {y}), portalnet::kResultOk);
  // A keeps sending while the portal moves on from B to C.
  for (int i = 1; i < kFromA; ++i) {
    ASSERT_EQ(PutText(x, "a" + std::to_string(i)), portalnet::kResultOk);
    if (i % 20 == 0) ::Sleep(5);
  }
  for (int i = 0; i < kFromB; ++i)
    ASSERT_EQ(NextText(x), "b" + std::to_string(i));
  for (int i = 0; i < kFromC; ++i)
    ASSERT_EQ(NextText(x), "c" + std::to_string(i));
  EXPECT_EQ(NextText(to_c), "ok");

  // The route ends up direct: x's link names C's node, and it still works
  // once B has gone.
  const base::TimeTicks end =
      base::TimeTicksNow() + base::TimeDelta::FromMicroseconds(20'000'000);
  while (OutwardLink(x).find("to " + c_name) == std::string::npos &&
         base::TimeTicksNow() < end) {
    ::Sleep(10);
  }
  EXPECT_NE(OutwardLink(x).find("central link"), std::string::npos)
      << OutwardLink(x);
  EXPECT_NE(OutwardLink(x).find("to " + c_name), std::string::npos)
      << OutwardLink(x);
  ASSERT_EQ(PutText(to_b, "exit"), portalnet::kResultOk);
  EXPECT_EQ(b.Wait(), 0u);
  ASSERT_EQ(PutText(x, "after"), portalnet::kResultOk);
  EXPECT_EQ(NextText(x), "after back");
  // Nothing came twice.
  EXPECT_EQ(NextText(x, nullptr, 1), "#14");
  ASSERT_EQ(PutText(to_c, "exit"), portalnet::kResultOk);
  EXPECT_EQ(c.Wait(), 0u);
}

}  // namespace
}  // namespace conduit::core
