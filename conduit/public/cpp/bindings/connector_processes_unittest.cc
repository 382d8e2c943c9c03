// Synchronous calls between two real processes over connectors: each side
// blocks in its sequence's synchronous wait while its connector keeps
// serving the pipe. Both calling each other at once, a call made from inside
// the handling of the peer's call, and a peer that dies mid-call all end
// with their result and without a hang.

#include <windows.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/functional/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/single_thread_executor.h"
#include "base/test/child_process_test.h"
#include "base/threading/thread.h"
#include "base/win/scoped_handle.h"
#include "conduit/core/test/child_pipe.h"
#include "conduit/core/transport.h"
#include "conduit/core/transport_init.h"
#include "conduit/public/c/system/thunks.h"
#include "conduit/public/cpp/bindings/connector.h"
#include "conduit/public/cpp/bindings/message.h"
#include "conduit/public/cpp/bindings/sync_event_waiter.h"
#include "gtest/gtest.h"

namespace conduit {
namespace {

// Message names.
constexpr uint32_t kRequest = 1;  // A call; its reply carries its id.
constexpr uint32_t kReply = 2;
constexpr uint32_t kCallBack = 3;  // A call whose handler first calls back.
constexpr uint32_t kDie = 4;       // The handler ends its process.

constexpr char kPipeName[] = "p";

// This process's node and I/O thread, made once.
void EnsureNode() {
  static const bool done = [] {
    static base::Thread io_thread("ipc!");
    CHECK(core::test::StartIoThread(io_thread));
    core::Transport::SetIoTaskRunner(io_thread.GetTaskRunner());
    core::TransportConfiguration configuration;
    configuration.acts_as_broker = true;
    core::InitMessageTransport(configuration);
    return true;
  }();
  (void)done;
}

Message MakeMessage(uint32_t name, uint64_t id) {
  Message message(name, 0, 8);
  const size_t offset = message.payload_buffer()->Allocate(8);
  std::memcpy(message.mutable_data() + offset, &id, 8);
  return message;
}

// Set by a child that was told to die, named after its pipe.
base::win::ScopedWinHandle OpenDyingEvent(const std::wstring& pipe_name) {
  const std::wstring name =
      L"Local\\" + pipe_name.substr(pipe_name.rfind(L'\\') + 1) + L".dying";
  return base::win::ScopedWinHandle(
      ::CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
}

uint64_t IdOf(Message* message) {
  uint64_t id = 0;
  if (message->PayloadSize() >= 8) std::memcpy(&id, message->GetPayload(), 8);
  return id;
}

// One end of a call channel: synchronous calls out, and handling of the
// peer's calls, which are served even while this side waits for a reply.
class Peer : public MessageReceiver {
 public:
  explicit Peer(ScopedMessagePipeHandle pipe, uint64_t first_id)
      : next_id_(first_id),
        connector_(std::move(pipe), Connector::SendMode::kSingleThreaded,
                   "conduit.test.Calls") {
    connector_.SetIncomingReceiver(this);
    connector_.SetErrorHandler(base::BindOnce(
        [](bool* disconnected) { *disconnected = true; }, &disconnected_));
    connector_.StartReceiving(base::GetCurrentSequencedTaskRunner(), true);
  }

  // "reply" when the reply came, "disconnected" when the pipe failed first.
  std::string Call(uint32_t name) {
    const uint64_t id = next_id_++;
    bool replied = false;
    pending_[id] = &replied;
    Message message = MakeMessage(name, id);
    connector_.Accept(&message);
    base::WaitableEvent unused;
    SyncEventWaiter waiter(&unused, base::RepeatingClosure());
    const bool* flags[] = {&replied, &disconnected_};
    waiter.SyncWait(flags, 2);
    pending_.erase(id);
    return replied ? "reply" : "disconnected";
  }

  bool Accept(Message* message) override {
    const uint64_t id = IdOf(message);
    switch (message->name()) {
      case kReply: {
        auto it = pending_.find(id);
        if (it != pending_.end()) *it->second = true;
        return true;
      }
      case kCallBack:
        // A nested call to the caller, who is blocked in its own call.
        nested_result = Call(kRequest);
        [[fallthrough]];
      case kRequest: {
        ++calls_served;
        Message reply = MakeMessage(kReply, id);
        return connector_.Accept(&reply);
      }
      case kDie:
        // The parent ends this process from outside: under Wine a process
        // that ends itself while its other threads run can stay stuck in
        // the kernel call forever (seen about once in 200 runs under load).
        ::SetEvent(OpenDyingEvent(base::test::ChildArgument()).Get());
        ::Sleep(INFINITE);
        return true;
    }
    return false;
  }

  bool disconnected() const { return disconnected_; }
  const bool* disconnected_flag() const { return &disconnected_; }

  int calls_served = 0;
  std::string nested_result;

 private:
  uint64_t next_id_;
  bool disconnected_ = false;
  std::map<uint64_t, bool*> pending_;
  Connector connector_;
};

// The parent's side of a child joined by an isolated invitation.
class ChildProcess {
 public:
  explicit ChildProcess(const char* test) {
    const std::wstring name = core::test::UniquePipeName(L"sync_calls");
    server_ = core::CreateServerPipe(name);
    CHECK(server_.IsValid());
    dying_ = OpenDyingEvent(name);
    CHECK(dying_.IsValid());
    runner_ = std::thread([this, test, name] {
      exit_code_ = base::test::RunChildTest(test, name);
    });
  }
  ~ChildProcess() { Wait(); }

  ScopedMessagePipeHandle Invite() {
    EXPECT_TRUE(core::test::WaitForClient(server_.Get()));
    ULONG pid = 0;
    EXPECT_TRUE(::GetNamedPipeClientProcessId(server_.Get(), &pid));
    process_ = base::win::ScopedWinHandle(
        ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
    SystemHandle invitation = 0;
    EXPECT_EQ(CreateInvitation(nullptr, &invitation), kSystemResultOk);
    SystemHandle pipe = 0;
    EXPECT_EQ(AttachPipeToInvitation(invitation, kPipeName, 1, nullptr, &pipe),
              kSystemResultOk);
    const PlatformHandleRecord handle = {
        sizeof(PlatformHandleRecord), kPlatformHandleRecordTypeWindows,
        reinterpret_cast<uintptr_t>(server_.TakePointer())};
    const TransportEndpointRecord endpoint = {sizeof(TransportEndpointRecord),
                                              0, 1, 0, &handle};
    const SendInvitationOptions options = {
        sizeof(SendInvitationOptions), kSendInvitationIsolated, nullptr, 0, 0};
    EXPECT_EQ(
        SendInvitation(invitation, nullptr, &endpoint, nullptr, 0, &options),
        kSystemResultOk);
    return ScopedMessagePipeHandle(MessagePipeHandle(pipe));
  }

  // Ends the child with `code` once it says it is dying.
  void EndWhenDying(UINT code) {
    killer_ = std::thread([this, code] {
      if (::WaitForSingleObject(dying_.Get(), 60000) == WAIT_OBJECT_0)
        ::TerminateProcess(process_.Get(), code);
    });
  }

  DWORD Wait() {
    if (runner_.joinable()) runner_.join();
    if (killer_.joinable()) {
      ::SetEvent(dying_.Get());
      killer_.join();
    }
    return exit_code_;
  }

 private:
  base::win::ScopedWinHandle server_;
  base::win::ScopedWinHandle dying_;
  base::win::ScopedWinHandle process_;
  std::thread killer_;
  std::thread runner_;
  DWORD exit_code_ = 0xFFFFFFFF;
};

// The child's side: the pipe out of the invitation on the named pipe.
ScopedMessagePipeHandle AcceptFromParent() {
  base::win::ScopedWinHandle pipe =
      core::OpenClientPipe(base::test::ChildArgument());
  EXPECT_TRUE(pipe.IsValid());
  const PlatformHandleRecord handle = {
      sizeof(PlatformHandleRecord), kPlatformHandleRecordTypeWindows,
      reinterpret_cast<uintptr_t>(pipe.TakePointer())};
  const TransportEndpointRecord endpoint = {sizeof(TransportEndpointRecord), 0,
                                            1, 0, &handle};
  const AcceptInvitationOptions options = {sizeof(AcceptInvitationOptions),
                                           kAcceptInvitationIsolated};
  SystemHandle invitation = 0;
  EXPECT_EQ(AcceptInvitation(&endpoint, &options, &invitation),
            kSystemResultOk);
  SystemHandle message_pipe = 0;
  EXPECT_EQ(ExtractPipeFromInvitation(invitation, kPipeName, 1, nullptr,
                                      &message_pipe),
            kSystemResultOk);
  CloseConduitHandle(invitation);
  return ScopedMessagePipeHandle(MessagePipeHandle(message_pipe));
}

// Calls the parent at once (while the parent calls it), then serves until
// the parent hangs up.
TEST(ConnectorProcessTest, CallingChild) {
  if (!base::test::IsChildRun()) GTEST_SKIP();
  EnsureNode();
  base::SingleThreadExecutor executor;
  Peer peer(AcceptFromParent(), 1000);
  EXPECT_EQ(peer.Call(kRequest), "reply");
  base::WaitableEvent unused;
  SyncEventWaiter waiter(&unused, base::RepeatingClosure());
  const bool* flags[] = {peer.disconnected_flag()};
  waiter.SyncWait(flags, 1);
}

TEST(ConnectorProcessTest, SimultaneousAndReentrantSyncCalls) {
  EnsureNode();
  base::SingleThreadExecutor executor;
  ChildProcess child("ConnectorProcessTest.CallingChild");
  {
    Peer peer(child.Invite(), 1);
    // The child calls us at the same time; we serve its call while waiting.
    EXPECT_EQ(peer.Call(kRequest), "reply");
    // The child's handler calls back into us while we wait for its reply.
    EXPECT_EQ(peer.Call(kCallBack), "reply");
    EXPECT_EQ(peer.calls_served, 2);
    EXPECT_FALSE(peer.disconnected());
  }
  EXPECT_EQ(child.Wait(), 0u);
}

TEST(ConnectorProcessTest, PeerDyingMidCallEndsTheCall) {
  EnsureNode();
  base::SingleThreadExecutor executor;
  ChildProcess child("ConnectorProcessTest.CallingChild");
  Peer peer(child.Invite(), 1);
  child.EndWhenDying(7);
  EXPECT_EQ(peer.Call(kRequest), "reply");
  EXPECT_EQ(peer.Call(kDie), "disconnected");
  EXPECT_TRUE(peer.disconnected());
  EXPECT_EQ(child.Wait(), 7u);
}

}  // namespace
}  // namespace conduit
