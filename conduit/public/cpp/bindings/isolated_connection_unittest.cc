/*
 * Checks the invitation functions in two ways. The first fixture swaps the system's entry points
 * for fakes that copy each record they receive into one global. Tests can then compare struct
 * sizes, flags, names, targets and the handles closed, in order, against what the code built. The
 * second fixture joins real processes: a child launched with a platform channel, or a client that
 * reaches a named server, gets its pipe by accepting an isolated invitation and trades text with
 * the parent.
 */
#include "conduit/public/cpp/bindings/isolated_connection.h"

#include <windows.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process/process.h"
#include "base/test/child_process_test.h"
#include "base/threading/thread.h"
#include "conduit/core/test/child_pipe.h"
#include "conduit/core/test/process_node.h"
#include "conduit/core/transport_init.h"
#include "conduit/public/c/system/thunks.h"
#include "conduit/public/cpp/platform/named_platform_channel.h"
#include "conduit/public/cpp/platform/platform_channel.h"
#include "conduit/public/cpp/platform/test/channel_child.h"
#include "conduit/public/cpp/system/test/pipe_text.h"
#include "gtest/gtest.h"

namespace conduit {
namespace {

// ---- What reaches the system: a table of fakes that record it ----------

struct Recorded {
  // Holds everything the fakes saw in one test; SetUp and each loop case start it empty.
  std::vector<uint8_t> attach_name;
  std::vector<uint8_t> extract_name;
  bool sent = false;
  PlatformHandleRecord handle = {};
  TransportEndpointRecord endpoint = {};
  bool has_target = false;
  TargetProcessRecord target = {};
  SendInvitationOptions send_options = {};
  std::string connection_name;
  AcceptInvitationOptions accept_options = {};
  // Lists the handles passed to close, in order; the tests use it to tell which side released
  // what.
  std::vector<SystemHandle> closed;
  // Sets what FakeSend answers, so a test can make the system refuse.
  SystemResult send_result = kSystemResultOk;
};
Recorded g_seen;

// The two values differ, so the closed list shows which handle was closed.
constexpr SystemHandle kInvitation = 0x100;
constexpr SystemHandle kPipe = 0x200;

SystemResult FakeClose(SystemHandle handle) {
  g_seen.closed.push_back(handle);
  return kSystemResultOk;
}
SystemResult FakeCreateInvitation(const SystemOptions*, SystemHandle* out) {
  *out = kInvitation;
  return kSystemResultOk;
}
SystemResult FakeAttach(SystemHandle, const void* name, uint32_t length,
                        const SystemOptions*, SystemHandle* pipe) {
  const auto* bytes = static_cast<const uint8_t*>(name);
  // Records the name bytes exactly as given, with their length, and always hands out kPipe.
  g_seen.attach_name.assign(bytes, bytes + length);
  *pipe = kPipe;
  return kSystemResultOk;
}
SystemResult FakeExtract(SystemHandle, const void* name, uint32_t length,
                         const SystemOptions*, SystemHandle* pipe) {
  const auto* bytes = static_cast<const uint8_t*>(name);
  g_seen.extract_name.assign(bytes, bytes + length);
  *pipe = kPipe;
  return kSystemResultOk;
}
// Takes the endpoint's handle, as the system does.
void TakeEndpoint(const TransportEndpointRecord* endpoint) {
  // Copies the records before closing, so the test can still compare the raw handle value after
  // the event is gone.
  g_seen.endpoint = *endpoint;
  g_seen.handle = endpoint->platform_handles[0];
  // Closing here mirrors the system taking the handle, so the event made by Endpoint does not
  // outlive the call.
  PlatformHandle::FromRawStruct(g_seen.handle).Reset();
}
SystemResult FakeSend(SystemHandle, const TargetProcessRecord* target,
                      const TransportEndpointRecord* endpoint,
                      SystemProcessErrorHandler, uintptr_t,
                      const SendInvitationOptions* options) {
  g_seen.sent = true;
  TakeEndpoint(endpoint);
  g_seen.has_target = target != nullptr;
  if (target) g_seen.target = *target;
  g_seen.send_options = *options;
  // Copies the name only when a pointer was passed; a builder send leaves it empty.
  if (options->connection_name) {
    g_seen.connection_name.assign(options->connection_name,
                                  options->connection_name_length);
  }
  // Answers whatever the test set, which is success by default.
  return g_seen.send_result;
}
SystemResult FakeAccept(const TransportEndpointRecord* endpoint,
                        const AcceptInvitationOptions* options,
                        SystemHandle* invitation) {
  TakeEndpoint(endpoint);
  g_seen.accept_options = *options;
  *invitation = kInvitation;
  return kSystemResultOk;
}

class InvitationRecordsTest : public testing::Test {
 protected:
  void SetUp() override {
    // Saves the real table, to be put back in TearDown.
    saved_ = GetSystemThunks();
    // Slots that are not assigned stay zero, so only the fakes below are installed.
    SystemThunkTable table = {};
    table.size = sizeof(table);
    table.slots[3 - 1] = reinterpret_cast<const void*>(&FakeClose);
    table.slots[37 - 1] = reinterpret_cast<const void*>(&FakeCreateInvitation);
    table.slots[38 - 1] = reinterpret_cast<const void*>(&FakeAttach);
    table.slots[39 - 1] = reinterpret_cast<const void*>(&FakeExtract);
    table.slots[40 - 1] = reinterpret_cast<const void*>(&FakeSend);
    table.slots[41 - 1] = reinterpret_cast<const void*>(&FakeAccept);
    SetSystemThunks(table);
    // Cleared after the table is in place, so nothing from an earlier test carries over.
    g_seen = Recorded();
  }
  void TearDown() override { SetSystemThunks(saved_); }

  // An endpoint over a fresh event; the fakes close it.
  static PlatformChannelEndpoint Endpoint(HANDLE* raw) {
    // An event serves as the endpoint's handle. `raw` keeps its value for comparison with what the
    // fakes received.
    base::win::ScopedWinHandle event(
        ::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    *raw = event.Get();
    return PlatformChannelEndpoint(PlatformHandle(std::move(event)));
  }

  SystemThunkTable saved_;
};

// The name under which the isolated functions attach and extract.
const std::vector<uint8_t> kZeroName = {0, 0, 0, 0};

TEST_F(InvitationRecordsTest, AnIsolatedSendCarriesOnePipeAndTheName) {
  struct Case {
    std::string name;
    bool with_target;
  } cases[] = {{"", false}, {"CONNECTION-7", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_seen = Recorded();
    HANDLE raw = nullptr;
    // The value is only passed through; the checks below expect it back as the target record's
    // process field.
    const HANDLE target = c.with_target ? reinterpret_cast<HANDLE>(0x7A8) : 0;
    ScopedMessagePipeHandle pipe =
        SendIsolatedInvitation(Endpoint(&raw), c.name, target);
    EXPECT_EQ(pipe->value(), kPipe);
    EXPECT_EQ(g_seen.attach_name, kZeroName);
    ASSERT_TRUE(g_seen.sent);
    EXPECT_EQ(g_seen.endpoint.struct_size, 24u);
    EXPECT_EQ(g_seen.endpoint.type, 0u);
    EXPECT_EQ(g_seen.endpoint.num_platform_handles, 1u);
    EXPECT_EQ(g_seen.handle.struct_size, 16u);
    EXPECT_EQ(g_seen.handle.type, 3u);
    EXPECT_EQ(g_seen.handle.value, reinterpret_cast<uintptr_t>(raw));
    EXPECT_EQ(g_seen.has_target, c.with_target);
    if (c.with_target) {
      EXPECT_EQ(g_seen.target.struct_size, 16u);
      EXPECT_EQ(g_seen.target.flags, 0u);
      EXPECT_EQ(g_seen.target.process, 0x7A8u);
    }
    EXPECT_EQ(g_seen.send_options.struct_size, 24u);
    EXPECT_EQ(g_seen.send_options.flags, kSendInvitationIsolated);
    // An empty name gives length 0.
    EXPECT_EQ(g_seen.send_options.connection_name_length, c.name.size());
    EXPECT_EQ(g_seen.connection_name, c.name);
    // The system consumed the invitation; only the pipe is closed, by its
    // owner.
    pipe.reset();
    EXPECT_EQ(g_seen.closed, std::vector<SystemHandle>{kPipe});
  }
}

TEST_F(InvitationRecordsTest, ARefusedSendClosesTheInvitationAndKeepsThePipe) {
  // Makes FakeSend refuse the invitation.
  g_seen.send_result = kSystemResultInvalidArgument;
  HANDLE raw = nullptr;
  ScopedMessagePipeHandle pipe = SendIsolatedInvitation(Endpoint(&raw), "");
  EXPECT_EQ(pipe->value(), kPipe);
  // The refused invitation is closed by its scoped handle. The pipe is still returned, and it is
  // closed only when `pipe` goes out of scope after this check.
  EXPECT_EQ(g_seen.closed, std::vector<SystemHandle>{kInvitation});
}

TEST_F(InvitationRecordsTest, AcceptingExtractsUnderTheZeroName) {
  HANDLE raw = nullptr;
  ScopedMessagePipeHandle pipe = AcceptIsolatedInvitation(Endpoint(&raw));
  EXPECT_EQ(pipe->value(), kPipe);
  EXPECT_EQ(g_seen.accept_options.struct_size, 8u);
  EXPECT_EQ(g_seen.accept_options.flags, kAcceptInvitationIsolated);
  EXPECT_EQ(g_seen.handle.value, reinterpret_cast<uintptr_t>(raw));
  EXPECT_EQ(g_seen.extract_name, kZeroName);
  // Only the accepted invitation is closed; the extracted pipe is still held.
  EXPECT_EQ(g_seen.closed, std::vector<SystemHandle>{kInvitation});
  (void)pipe.release();
}

TEST_F(InvitationRecordsTest, ABuilderSendsItsOwnFlagsAndNoName) {
  InvitationBuilder builder;
  // Shows the byte order: the low byte comes first.
  ScopedMessagePipeHandle pipe = builder.AttachMessagePipe(0x0807060504030201);
  EXPECT_EQ(g_seen.attach_name, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  (void)pipe.release();
  // A string name is attached as its characters, without a terminator.
  pipe = builder.AttachMessagePipe("named");
  EXPECT_EQ(g_seen.attach_name,
            (std::vector<uint8_t>{'n', 'a', 'm', 'e', 'd'}));
  (void)pipe.release();
  builder.set_extra_flags(4);
  HANDLE raw = nullptr;
  EXPECT_EQ(builder.Send(nullptr, Endpoint(&raw)), kSystemResultOk);
  EXPECT_EQ(g_seen.send_options.flags, 4u);
  EXPECT_EQ(g_seen.send_options.connection_name, nullptr);
  EXPECT_EQ(g_seen.send_options.connection_name_length, 0u);
  // Send was given no target process.
  EXPECT_FALSE(g_seen.has_target);
  // The builder no longer holds the invitation.
  EXPECT_TRUE(g_seen.closed.empty());
}

TEST_F(InvitationRecordsTest, ConnectionsHaveDistinctHexNames) {
  IsolatedPipeConnection first;
  IsolatedPipeConnection second;
  // The tokens are random, so two connections differ.
  EXPECT_NE(first.name(), second.name());
  ASSERT_EQ(first.name().size(), 32u);
  EXPECT_EQ(first.name().find_first_not_of("0123456789ABCDEF"),
            std::string::npos);
  HANDLE raw = nullptr;
  // Connect sends the connection's own name and no target.
  ScopedMessagePipeHandle pipe = first.Connect(Endpoint(&raw));
  EXPECT_EQ(g_seen.connection_name, first.name());
  EXPECT_FALSE(g_seen.has_target);
  (void)pipe.release();
}

// ---- Two processes joined by a platform channel -------------------------

class IsolatedConnectionProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    core::test::EnsureProcessNode();
    ASSERT_TRUE(core::test::StartIoThread(io_thread_));
    // Same IPC setup as the bindings tests: a process node, and an IO thread that carries the
    // support scope.
    scope_.emplace(io_thread_.GetTaskRunner(), 0);
  }
  void TearDown() override { io_thread_.Stop(); }

  base::Thread io_thread_{"ipc!"};
  std::optional<core::IpcSupportScope> scope_;
};

// Accepts the invitation on the end its parent passed and answers each
// text with "echo <text>" until "bye".
TEST_F(IsolatedConnectionProcessTest, EchoChild) {
  // Runs only inside the launched child.
  if (!base::test::IsChildRun()) GTEST_SKIP();
  ScopedMessagePipeHandle pipe =
      AcceptIsolatedInvitation(test::RecoverChildEndpoint());
  ASSERT_TRUE(pipe.is_valid());
  for (;;) {
    // Blocks for the next text. A text starting with '#' is treated as a failure, not echoed.
    const std::string text = test::ReadText(pipe.get());
    ASSERT_NE(text[0], '#') << text;
    if (text == "bye") return;
    ASSERT_EQ(test::WriteText(pipe.get(), "echo " + text), kSystemResultOk);
  }
}

TEST_F(IsolatedConnectionProcessTest, AChildGetsAMessagePipe) {
  PlatformChannel channel;
  base::Process child = test::LaunchChildWithChannel(
      "IsolatedConnectionProcessTest.EchoChild", channel);
  ASSERT_TRUE(child.HasValidHandle());
  IsolatedPipeConnection connection;
  // Written before the child has accepted: it waits in the pipe.
  ScopedMessagePipeHandle pipe = connection.ConnectToProcess(
      channel.TakeLocalEndpoint(), child.DuplicateProcess());
  ASSERT_TRUE(pipe.is_valid());
  ASSERT_EQ(test::WriteText(pipe.get(), "hello"), kSystemResultOk);
  // One round trip first.
  EXPECT_EQ(test::ReadText(pipe.get()), "echo hello");
  // Twenty writes before any read: they queue in the pipe and come back echoed in the same order.
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(test::WriteText(pipe.get(), std::to_string(i)), kSystemResultOk);
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(test::ReadText(pipe.get()), "echo " + std::to_string(i));
  // "bye" makes the child return, and the parent expects exit code 0.
  ASSERT_EQ(test::WriteText(pipe.get(), "bye"), kSystemResultOk);
  EXPECT_EQ(test::WaitForChild(child), 0u);
  // The child's end went with it.
  EXPECT_EQ(test::ReadText(pipe.get()), "#9");
}

// A child that fails before it connects must not hang the test.
bool WaitForClientWithin60Seconds(HANDLE server) {
  base::win::ScopedWinHandle event(
      ::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED overlapped = {};
  overlapped.hEvent = event.Get();
  // Overlapped connect: a true result means a client is already connected.
  if (::ConnectNamedPipe(server, &overlapped)) return true;
  const DWORD error = ::GetLastError();
  // A client that connected between the pipe's creation and this call counts as a success too.
  if (error == ERROR_PIPE_CONNECTED) return true;
  // Any error other than a pending operation means no client.
  if (error != ERROR_IO_PENDING) return false;
  // Waits up to 60000 ms, then cancels the pending connect so that the result below can complete.
  if (::WaitForSingleObject(event.Get(), 60000) != WAIT_OBJECT_0)
    ::CancelIoEx(server, &overlapped);
  DWORD ignored = 0;
  // Blocks until the operation is finished; a cancelled connect gives false.
  return ::GetOverlappedResult(server, &overlapped, &ignored, TRUE) != FALSE;
}

// Reaches the named server given as its argument, accepts its invitation
// and answers one text.
TEST_F(IsolatedConnectionProcessTest, NamedClientChild) {
  if (!base::test::IsChildRun()) GTEST_SKIP();
  NamedPlatformChannelOptions options;
  // The parent passes the server's name as the child's argument.
  options.server_name = base::test::ChildArgument();
  PlatformChannelEndpoint endpoint =
      NamedPlatformChannel::ConnectToServer(options);
  ASSERT_TRUE(endpoint.is_valid());
  // The parent sends its invitation over the server end once it sees this connection.
  ScopedMessagePipeHandle pipe = AcceptIsolatedInvitation(std::move(endpoint));
  ASSERT_TRUE(pipe.is_valid());
  const std::string text = test::ReadText(pipe.get());
  ASSERT_EQ(test::WriteText(pipe.get(), "named " + text), kSystemResultOk);
  // The parent's pipe goes out of scope after one answer. This read then gives the same text the
  // parent got in AChildGetsAMessagePipe once its peer was gone.
  EXPECT_EQ(test::ReadText(pipe.get()), "#9");
}

TEST_F(IsolatedConnectionProcessTest, AClientOfANamedServerGetsAMessagePipe) {
  // Opens the server end of a named channel under a generated name.
  NamedPlatformChannel server{NamedPlatformChannelOptions()};
  ASSERT_TRUE(server.server_endpoint().is_valid());
  DWORD child_code = 1;
  // RunChildTest blocks until the child exits, so it runs on its own thread while this one waits
  // for the connection and serves it.
  std::thread runner([&] {
    child_code = base::test::RunChildTest(
        "IsolatedConnectionProcessTest.NamedClientChild", server.server_name());
  });
  // Reads the raw pipe handle while the endpoint still owns it; the endpoint is taken only after a
  // client has connected.
  const bool connected = WaitForClientWithin60Seconds(
      server.server_endpoint().platform_handle().GetHandle());
  // Without a client the exchange is skipped, but the thread is still joined and the test fails on
  // `connected`.
  if (connected) {
    IsolatedPipeConnection connection;
    ScopedMessagePipeHandle pipe =
        connection.Connect(server.TakeServerEndpoint());
    EXPECT_EQ(test::WriteText(pipe.get(), "hi"), kSystemResultOk);
    EXPECT_EQ(test::ReadText(pipe.get()), "named hi");
  }
  // Joined before the checks, so `child_code` holds the child's exit code.
  runner.join();
  EXPECT_TRUE(connected);
  EXPECT_EQ(child_code, 0u);
}

}  // namespace
}  // namespace conduit
