/*
 * Tests the named server across processes. The binary relaunches itself as peer children, and each
 * child's mode picks its behaviour. The server side drives either an EchoServer that plays the
 * typed layer's part or the typed server for Calculator. Each test makes a server, launches peers
 * on their own threads, and spins this sequence with RunUntil until a condition holds; changed_
 * wakes it after each poll, call, new endpoint or child exit. The tests check ids in arrival
 * order, kept connections, contexts seen in calls and disconnects, refusal, pipe ids, retries
 * after a failed pipe creation, and pipes handed to a stopped or destroyed server.
 */
#include "components/named_conduit_ipc_server/named_conduit_ipc_server_base.h"

#include <windows.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/process/process.h"
#include "base/task/run_loop.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/single_thread_executor.h"
#include "base/task/thread_pool.h"
#include "base/task/thread_pool/thread_pool_impl.h"
#include "base/test/child_process_test.h"
#include "base/threading/thread.h"
#include "base/time/time.h"
#include "base/timer/timer.h"
#include "base/win/scoped_handle.h"
#include "components/named_conduit_ipc_server/named_conduit_ipc_server.h"
#include "components/named_conduit_ipc_server/named_conduit_message_pipe_server.h"
#include "conduit/core/test/child_pipe.h"
#include "conduit/core/test/process_node.h"
#include "conduit/core/transport_init.h"
#include "conduit/public/c/system/thunks.h"
#include "conduit/public/cpp/bindings/isolated_connection.h"
#include "conduit/public/cpp/bindings/test/calculator.h"
#include "conduit/public/cpp/platform/named_platform_channel.h"
#include "conduit/public/cpp/platform/platform_handle.h"
#include "conduit/public/cpp/platform/test/channel_child.h"
#include "conduit/public/cpp/system/message.h"
#include "conduit/public/cpp/system/test/pipe_text.h"
#include "gtest/gtest.h"

namespace named_conduit {
namespace {

// The names under which the invitation carries its pipe. The server's options and the number and
// string peers use the same bytes, so both sides match.
constexpr uint64_t kNumericPipeId = 0x1122334455667788;
constexpr char kStringPipeId[] = "named-pipe-id";

// ---- The peers: tests of this binary run in child processes -------------
//
// A child's argument is "<mode>|<server name>|<event name>".
//   talk:    reaches the server, says "hello" and "who", then answers every
//            text with "echo <text>" until it gets "bye" or its pipe closes.
//   number, string: as talk, over an invitation that names its pipe.
//   garbage: writes junk on the named pipe and waits for it to close.
//   silent:  connects and says nothing until the event is signalled.
//   wait:    connects, signals the event, and waits for the pipe to close.
//   add-once: a Calculator client: AddSync(its pid) must answer a receiver
//            id, then it leaves.
//   add-stay: as add-once, then waits for the event and calls again, which
//            must answer the same id.

struct ChildArguments {
  std::wstring mode;
  std::wstring server_name;
  std::wstring event_name;
};

// Splits at the first two '|': "talk|srv|-" gives mode "talk", server "srv" and event "-".
// Anything after the second '|' is the event name.
ChildArguments ParseChildArgument() {
  const std::wstring text = base::test::ChildArgument();
  const size_t first = text.find(L'|');
  const size_t second = text.find(L'|', first + 1);
  return {text.substr(0, first), text.substr(first + 1, second - first - 1),
          text.substr(second + 1)};
}

// The server's pipe may not be up yet, or may be between instances.
conduit::PlatformChannelEndpoint ConnectWithin30Seconds(
    const std::wstring& server_name) {
  conduit::NamedPlatformChannelOptions options;
  options.server_name = server_name;
  // 600 tries, 50 ms apart, make the 30 seconds of the name.
  for (int i = 0; i < 600; ++i) {
    conduit::PlatformChannelEndpoint endpoint =
        conduit::NamedPlatformChannel::ConnectToServer(options);
    if (endpoint.is_valid()) return endpoint;
    ::Sleep(50);
  }
  // An invalid endpoint, which the caller's ASSERT reports.
  return {};
}

// Accepts an invitation that names its pipe and extracts the pipe named
// `name`. Both sides are brokers of their own nodes, so the server sends it
// with the isolated flag among its extra send flags.
conduit::ScopedMessagePipeHandle AcceptNamedPipeInvitation(
    conduit::PlatformChannelEndpoint endpoint, const void* name,
    uint32_t length) {
  conduit::PlatformHandleRecord handle_record;
  conduit::PlatformHandle::ReleaseToRawStruct(endpoint.TakePlatformHandle(),
                                              &handle_record);
  const conduit::TransportEndpointRecord endpoint_record = {
      sizeof(conduit::TransportEndpointRecord), 0, 1, 0, &handle_record};
  const conduit::AcceptInvitationOptions options = {
      sizeof(conduit::AcceptInvitationOptions),
      conduit::kAcceptInvitationIsolated};
  conduit::SystemHandle invitation = conduit::kInvalidSystemHandle;
  if (conduit::AcceptInvitation(&endpoint_record, &options, &invitation) !=
      conduit::kSystemResultOk) {
    return {};
  }
  conduit::SystemHandle pipe = conduit::kInvalidSystemHandle;
  const conduit::SystemResult extracted = conduit::ExtractPipeFromInvitation(
      invitation, name, length, nullptr, &pipe);
  // The invitation is closed whether or not extraction worked.
  conduit::CloseConduitHandle(invitation);
  if (extracted != conduit::kSystemResultOk) return {};
  return conduit::ScopedMessagePipeHandle(conduit::MessagePipeHandle(pipe));
}

// Reads until the server closes the raw pipe.
bool WaitForRawPipeToClose(HANDLE pipe) {
  std::string byte;
  // Each one-byte read waits for data or closure, and the loop ends only when a read fails.
  while (conduit::test::ReadExactly(pipe, 1, &byte)) {
  }
  return true;
}

class PeerProcess : public testing::Test {
 protected:
  void SetUp() override {
    // In the parent run this test is only the children's entry point, so it is skipped there.
    if (!base::test::IsChildRun()) GTEST_SKIP();
    conduit::core::test::EnsureProcessNode();
    // The IPC support scope takes the I/O thread's runner, and TearDown resets it before stopping
    // that thread.
    ASSERT_TRUE(conduit::core::test::StartIoThread(io_thread_));
    scope_.emplace(io_thread_.GetTaskRunner(), 0);
  }
  void TearDown() override {
    scope_.reset();
    io_thread_.Stop();
  }

  base::Thread io_thread_{"ipc!"};
  std::optional<conduit::core::IpcSupportScope> scope_;
};

TEST_F(PeerProcess, Child) {
  const ChildArguments args = ParseChildArgument();
  conduit::PlatformChannelEndpoint endpoint =
      ConnectWithin30Seconds(args.server_name);
  ASSERT_TRUE(endpoint.is_valid());
  // The bytes are no invitation; the child then waits until the server closes the raw pipe.
  if (args.mode == L"garbage") {
    ASSERT_TRUE(
        conduit::test::WriteAll(endpoint.platform_handle().GetHandle(),
                                std::string(64, '\xA5') + "not an invitation"));
    WaitForRawPipeToClose(endpoint.platform_handle().GetHandle());
    return;
  }
  // "silent" holds the connection without a word until the parent signals. "wait" signals once
  // connected, then waits for the server to close the pipe.
  if (args.mode == L"silent" || args.mode == L"wait") {
    base::win::ScopedWinHandle event(
        ::OpenEventW(EVENT_ALL_ACCESS, FALSE, args.event_name.c_str()));
    ASSERT_TRUE(event.IsValid());
    if (args.mode == L"silent") {
      ASSERT_EQ(::WaitForSingleObject(event.Get(), 60000), WAIT_OBJECT_0);
      return;
    }
    ::SetEvent(event.Get());
    WaitForRawPipeToClose(endpoint.platform_handle().GetHandle());
    return;
  }

  if (args.mode.starts_with(L"add-")) {
    base::SingleThreadExecutor executor;
    conduit::test::Remote<conduit::test::CalculatorTraits> calculator(
        conduit::PendingInterfaceRemote(
            conduit::AcceptIsolatedInvitation(std::move(endpoint)),
            conduit::test::Calculator::kVersion));
    const int32_t pid = static_cast<int32_t>(::GetCurrentProcessId());
    int32_t first = 0;
    // The reply is this peer's receiver id, and ids start at 1.
    ASSERT_TRUE(calculator->AddSync(pid, &first));
    ASSERT_GT(first, 0);
    if (args.mode == L"add-once") return;
    base::win::ScopedWinHandle event(
        ::OpenEventW(EVENT_ALL_ACCESS, FALSE, args.event_name.c_str()));
    ASSERT_TRUE(event.IsValid());
    ASSERT_EQ(::WaitForSingleObject(event.Get(), 60000), WAIT_OBJECT_0);
    int32_t second = 0;
    ASSERT_TRUE(calculator->AddSync(pid, &second));
    // The same receiver still serves this peer, so the id is unchanged.
    EXPECT_EQ(second, first);
    return;
  }

  conduit::ScopedMessagePipeHandle pipe;
  if (args.mode == L"number") {
    pipe = AcceptNamedPipeInvitation(std::move(endpoint), &kNumericPipeId,
                                     sizeof(kNumericPipeId));
  } else if (args.mode == L"string") {
    // The - 1 leaves the literal's terminating NUL out of the name.
    pipe = AcceptNamedPipeInvitation(std::move(endpoint), kStringPipeId,
                                     sizeof(kStringPipeId) - 1);
  } else {
    ASSERT_EQ(args.mode, L"talk");
    pipe = conduit::AcceptIsolatedInvitation(std::move(endpoint));
  }
  ASSERT_TRUE(pipe.is_valid());
  ASSERT_EQ(conduit::test::WriteText(pipe.get(), "hello"),
            conduit::kSystemResultOk);
  ASSERT_EQ(conduit::test::ReadText(pipe.get()), "echo hello");
  ASSERT_EQ(conduit::test::WriteText(pipe.get(), "who"),
            conduit::kSystemResultOk);
  // The server answers "who" from the context current during the read, so the answer must name
  // this process and its session.
  DWORD session = 0;
  ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
  ASSERT_EQ(conduit::test::ReadText(pipe.get()),
            "pid " + std::to_string(::GetCurrentProcessId()) + " session " +
                std::to_string(session));
  for (;;) {
    const std::string text = conduit::test::ReadText(pipe.get(), 60);
    // "#9": the server closed the pipe.
    if (text == "bye" || text == "#9") return;
    // Any other reply starting with '#' is a read status, not a text, and fails the child.
    ASSERT_NE(text[0], '#') << text;
    ASSERT_EQ(conduit::test::WriteText(pipe.get(), "echo " + text),
              conduit::kSystemResultOk);
  }
}

// ---- The server side -----------------------------------------------------

// Stands in for the typed layer: each peer's pipe is polled on the server's
// sequence; "who" is answered from the current context and any other text
// is echoed. A pipe whose peer is gone is reported as the typed layer's
// receiver set does: removed first, still current while the handler runs.
class EchoServer : public NamedConduitIpcServerBase {
 public:
  // One tracked pipe, its context, and every text read from it, echoes included.
  struct Peer {
    conduit::ScopedMessagePipeHandle pipe;
    ConnectionInfo info;
    std::vector<std::string> texts;
  };

  EchoServer(const ServerEndpointOptions& options,
             UntypedImplementationProvider provider)
      : NamedConduitIpcServerBase(options, std::move(provider)) {
    // A 10 ms poll on this sequence takes the place of the receiver set's dispatch.
    poll_timer_.Start(FROM_HERE, base::TimeDelta::FromMilliseconds(10),
                      base::BindRepeating(&EchoServer::Poll, this));
  }
  // Same order as the typed server's destructor: stop listening and drop receivers, then drop the
  // kept connections.
  ~EchoServer() override {
    StopServer();
    DestroyConnections();
  }

  ReceiverId current_receiver() const override { return current_; }
  const ConnectionInfo& current_context() const override {
    // During a disconnect the peer is already erased, so its context comes from gone_, which is
    // moved out just before.
    return peers_.count(current_) ? peers_.at(current_).info : gone_.info;
  }

  void Send(ReceiverId id, const std::string& text) {
    // An unknown id fails the test instead of creating an empty Peer through operator[].
    ASSERT_TRUE(peers_.count(id));
    EXPECT_EQ(conduit::test::WriteText(peers_[id].pipe.get(), text),
              conduit::kSystemResultOk);
  }

  std::map<ReceiverId, Peer> peers_;
  // The implementation each peer was bound to.
  std::map<ReceiverId, void*> implementations_;
  // Runs after every change the poll sees.
  base::RepeatingClosure changed_;

 protected:
  ReceiverId TrackMessagePipe(conduit::ScopedMessagePipeHandle pipe,
                              void* implementation,
                              ConnectionInfo info) override {
    // Ids count up from 1 in arrival order, which the tests check; 0 is left to mean no receiver.
    const ReceiverId id = ++last_id_;
    peers_[id] = Peer{std::move(pipe), std::move(info), {}};
    implementations_[id] = implementation;
    // Wakes RunUntil as soon as a peer is bound.
    if (changed_) changed_.Run();
    return id;
  }
  bool UntrackMessagePipe(ReceiverId id) override {
    return peers_.erase(id) != 0;
  }
  void UntrackAllMessagePipes() override { peers_.clear(); }

 private:
  // Each pipe is read without waiting until a '#' status ends its turn, and "#9" marks the peer as
  // gone. Gone peers are handled after the loop, because erasing from peers_ while iterating over
  // it would invalidate the loop.
  void Poll() {
    std::vector<ReceiverId> gone;
    for (auto& [id, peer] : peers_) {
      current_ = id;
      for (;;) {
        const std::string text = conduit::test::ReadText(peer.pipe.get(), 0);
        if (text == "#9") gone.push_back(id);
        if (text[0] == '#') break;
        peer.texts.push_back(text);
        // A peer's own echo replies are recorded but never answered, so the two sides do not echo
        // each other forever.
        if (text.starts_with("echo ")) continue;
        const std::string answer =
            text == "who"
                ? "pid " + std::to_string(current_context().pid) + " session " +
                      std::to_string(current_context().session_id)
                : "echo " + text;
        conduit::test::WriteText(peer.pipe.get(), answer);
      }
    }
    for (ReceiverId id : gone) {
      current_ = id;
      // Moved out and erased before OnIpcDisconnected, as the receiver set removes a receiver
      // before its handler runs; current_context() then reads gone_.
      gone_ = std::move(peers_[id]);
      peers_.erase(id);
      OnIpcDisconnected();
    }
    // Outside a poll, no receiver is current.
    current_ = 0;
    // Wakes RunUntil only when a peer left or peers remain whose texts may have changed.
    if ((!gone.empty() || !peers_.empty()) && changed_) changed_.Run();
  }

  ReceiverId last_id_ = 0;
  ReceiverId current_ = 0;
  Peer gone_;
  base::RepeatingTaskTimer poll_timer_;
};

class NamedServerTest : public testing::Test {
 protected:
  void SetUp() override {
    conduit::core::test::EnsureProcessNode();
    ASSERT_TRUE(conduit::core::test::StartIoThread(io_thread_));
    scope_.emplace(io_thread_.GetTaskRunner(), 0);
    base::CreateGlobalThreadPool("NamedServer");
    base::GetGlobalThreadPool()->Start(base::ThreadPoolInitParams(3), nullptr);
    // The process id keeps names apart across test processes running at once, and the counter
    // keeps them apart across tests in one process.
    options_.server_name = L"norv_named_server_" +
                           std::to_wstring(::GetCurrentProcessId()) + L"_" +
                           std::to_wstring(++counter_);
  }
  void TearDown() override {
    // Children are joined first, so no child thread posts to this sequence after teardown begins.
    for (std::thread& child : children_) child.join();
    server_.reset();
    {
      // Lets the connector's delegate go on this sequence.
      base::RunLoop run_loop;
      run_loop.QuitWhenIdle();
      run_loop.Run();
    }
    // The pool is flushed and joined before the IPC scope and the I/O thread go.
    base::GetGlobalThreadPool()->FlushForTesting();
    base::GetGlobalThreadPool()->JoinForTesting();
    base::SetGlobalThreadPool(nullptr);
    scope_.reset();
    io_thread_.Stop();
  }

  // Makes the server; `provider` null serves every peer with `this`.
  void MakeServer(EchoServer::UntypedImplementationProvider provider = {}) {
    if (!provider) {
      provider = base::BindRepeating(
          [](void* self, const ConnectionInfo&) { return self; },
          static_cast<void*>(this));
    }
    server_ = std::make_unique<EchoServer>(options_, std::move(provider));
    // Counts new pipe instances and wakes RunUntil, since some tests wait on that count.
    server_->set_endpoint_created_callback(base::BindRepeating(
        [](int* count, base::RepeatingClosure* changed) {
          ++*count;
          if (*changed) changed->Run();
        },
        &endpoints_created_, &changed_));
    // changed_ is read through a pointer when it runs, because RunUntil replaces it for every
    // loop.
    server_->changed_ = base::BindRepeating(
        [](base::RepeatingClosure* changed) {
          if (*changed) changed->Run();
        },
        &changed_);
    server_->SetDisconnectHandler(base::BindRepeating(
        [](NamedServerTest* test) {
          const ReceiverId id = test->server_->current_receiver();
          // The receiver is already gone, its context still readable.
          EXPECT_EQ(test->server_->peers_.count(id), 0u);
          // Records the leaving peer's id and the pid of its context.
          test->disconnected_.push_back(
              {id, test->server_->current_context().pid});
        },
        this));
  }

  // Runs the child test "Child" in `mode` on a thread of its own.
  void LaunchPeer(const std::wstring& mode,
                  const std::wstring& event_name = L"-") {
    const std::wstring argument =
        mode + L"|" + options_.server_name + L"|" + event_name;
    // Captured so that the child's thread can post its wake-up back to this sequence.
    auto runner = base::GetCurrentSequencedTaskRunner();
    const size_t index = exit_codes_.size();
    // 0xDEAD marks a child still running, as Exited reads it. The shared_ptr keeps each slot alive
    // for the thread, and the atomic lets that thread write it.
    exit_codes_.push_back(std::make_shared<std::atomic<DWORD>>(0xDEAD));
    auto code = exit_codes_[index];
    children_.emplace_back([argument, runner, code, this] {
      *code = base::test::RunChildTest("PeerProcess.Child", argument);
      runner->PostTask(FROM_HERE, base::BindOnce(
                                      [](base::RepeatingClosure* changed) {
                                        if (*changed) changed->Run();
                                      },
                                      &changed_));
    });
  }

  DWORD ExitCode(size_t index) const { return *exit_codes_[index]; }
  bool Exited(size_t index) const { return ExitCode(index) != 0xDEAD; }

  // Runs this sequence's tasks until `done` holds (checked after each
  // change), at most 90 seconds.
  bool RunUntil(std::function<bool()> done) {
    const base::TimeTicks end =
        base::TimeTicksNow() + base::TimeDelta::FromSeconds(90);
    while (!done()) {
      if (base::TimeTicksNow() > end) return false;
      base::RunLoop run_loop;
      // Any change quits the loop early so that done() is checked again. The 200 ms timer bounds
      // each wait when nothing signals, as with conditions that depend only on time.
      changed_ = run_loop.MakeQuitClosure();
      base::OneShotTaskTimer timeout;
      timeout.Start(FROM_HERE, base::TimeDelta::FromMilliseconds(200),
                    run_loop.MakeQuitClosure());
      run_loop.Run();
      // Reset so that a later change does not run the quit closure of a finished loop.
      changed_.Reset();
    }
    return true;
  }

  // The peer whose texts include "who", in the order they said it.
  std::vector<ReceiverId> PeersThatAsked() const {
    // Ordered by receiver id, since peers_ is a map; a peer that says "who" twice appears twice.
    std::vector<ReceiverId> ids;
    for (const auto& [id, peer] : server_->peers_) {
      for (const std::string& text : peer.texts)
        if (text == "who") ids.push_back(id);
    }
    return ids;
  }

  static inline int counter_ = 0;
  // This test's sequence: tasks posted to it run only inside RunUntil and in TearDown's run loop.
  base::SingleThreadExecutor executor_;
  base::Thread io_thread_{"ipc!"};
  std::optional<conduit::core::IpcSupportScope> scope_;
  ServerEndpointOptions options_;
  std::unique_ptr<EchoServer> server_;
  int endpoints_created_ = 0;
  base::RepeatingClosure changed_;
  std::vector<std::pair<ReceiverId, uint32_t>> disconnected_;
  std::vector<std::thread> children_;
  std::vector<std::shared_ptr<std::atomic<DWORD>>> exit_codes_;
};

// Two talkers get ids 1 and 2, each with a kept connection and a full context. One leaving reaches
// the handler with its own pid while the other still echoes. Stopping closes the rest, and a
// restart goes on with id 3.
TEST_F(NamedServerTest, PeersAreServedAndOneLeavingLeavesTheOthers) {
  // Asks for each peer's process handle to be opened, which the loop below checks.
  options_.open_peer_process = true;
  MakeServer();
  server_->StartServer();
  server_->StartServer();  // does nothing
  LaunchPeer(L"talk");
  LaunchPeer(L"talk");
  ASSERT_TRUE(RunUntil([&] { return PeersThatAsked().size() == 2; }));
  ASSERT_EQ(server_->peers_.size(), 2u);
  EXPECT_EQ(server_->peers_.begin()->first, 1u);
  EXPECT_EQ(server_->peers_.rbegin()->first, 2u);
  EXPECT_EQ(server_->active_connection_count_for_testing(), 2u);
  for (const auto& [id, peer] : server_->peers_) {
    EXPECT_EQ(server_->implementations_[id], this);
    EXPECT_NE(peer.info.pid, ::GetCurrentProcessId());
    EXPECT_NE(peer.info.session_id, ConnectionInfo::kUnknownSessionId);
    ASSERT_TRUE(peer.info.process.HasValidHandle());
    EXPECT_EQ(::GetProcessId(peer.info.process.GetHandle()), peer.info.pid);
  }
  // Read before peer 1 leaves, to compare with what the handler sees.
  const uint32_t first_pid = server_->peers_[1].info.pid;

  // Peer 1 leaves; the handler sees it as current; peer 2 still answers.
  server_->Send(1, "bye");
  ASSERT_TRUE(RunUntil([&] { return !disconnected_.empty(); }));
  EXPECT_EQ(disconnected_,
            (std::vector<std::pair<ReceiverId, uint32_t>>{{1, first_pid}}));
  EXPECT_EQ(server_->active_connection_count_for_testing(), 1u);
  server_->Send(2, "ping");
  ASSERT_TRUE(RunUntil([&] {
    return server_->peers_.count(2) &&
           server_->peers_[2].texts.back() == "echo ping";
  }));

  // Stopping closes the other peer's pipe; starting again serves new ones.
  server_->StopServer();
  EXPECT_TRUE(server_->peers_.empty());
  EXPECT_EQ(server_->active_connection_count_for_testing(), 0u);
  // The talkers exit cleanly once their pipes close ("#9").
  ASSERT_TRUE(RunUntil([&] { return Exited(0) && Exited(1); }));
  EXPECT_EQ(ExitCode(0), 0u);
  EXPECT_EQ(ExitCode(1), 0u);
  server_->StartServer();
  LaunchPeer(L"talk");
  ASSERT_TRUE(RunUntil([&] { return PeersThatAsked().size() == 1; }));
  // Ids are not reused after a stop and restart.
  EXPECT_EQ(server_->peers_.begin()->first, 3u);
  server_->Send(3, "bye");
  ASSERT_TRUE(RunUntil([&] { return Exited(2); }));
  EXPECT_EQ(ExitCode(2), 0u);
}

// Neither a silent peer nor one that writes junk may stall the server. The junk peer is reported
// gone as id 2 and exits, id 1 stays held, and id 3 keeps talking.
TEST_F(NamedServerTest, GarbageAndSilentPeersDoNotDisturbOthers) {
  MakeServer();
  server_->StartServer();
  const std::wstring event_name = L"Local\\norv_silent_" + options_.server_name;
  base::win::ScopedWinHandle silent_may_go(
      ::CreateEventW(nullptr, TRUE, FALSE, event_name.c_str()));
  ASSERT_TRUE(silent_may_go.IsValid());

  // Ids in order of arrival: 1 silent, 2 garbage, 3 talk.
  LaunchPeer(L"silent", event_name);
  // Waiting for each peer in turn fixes the arrival order that the ids rely on.
  ASSERT_TRUE(RunUntil([&] { return server_->peers_.size() == 1; }));
  LaunchPeer(L"garbage");
  // The junk peer may already be gone by the time a poll runs, so either outcome lets the next
  // peer start.
  ASSERT_TRUE(RunUntil(
      [&] { return server_->peers_.size() == 2 || !disconnected_.empty(); }));
  LaunchPeer(L"talk");
  ASSERT_TRUE(
      RunUntil([&] { return PeersThatAsked() == std::vector<ReceiverId>{3}; }));

  // The garbage peer was dropped and saw its pipe close.
  ASSERT_TRUE(RunUntil([&] { return Exited(1); }));
  EXPECT_EQ(ExitCode(1), 0u);
  ASSERT_TRUE(RunUntil([&] { return !disconnected_.empty(); }));
  EXPECT_EQ(disconnected_.front().first, 2u);

  // The silent one is still held, and the talker still answers.
  EXPECT_TRUE(server_->peers_.count(1));
  server_->Send(3, "still there");
  ASSERT_TRUE(RunUntil(
      [&] { return server_->peers_[3].texts.back() == "echo still there"; }));
  server_->Send(3, "bye");
  ::SetEvent(silent_may_go.Get());
  // "bye" ends the talker and the event ends the silent peer; their closed pipes empty peers_.
  ASSERT_TRUE(RunUntil([&] { return server_->peers_.empty(); }));
  ASSERT_TRUE(RunUntil([&] { return Exited(0) && Exited(2); }));
  EXPECT_EQ(ExitCode(0), 0u);
  EXPECT_EQ(ExitCode(2), 0u);
  EXPECT_EQ(server_->active_connection_count_for_testing(), 0u);
}

// A provider that returns null refuses every peer. It is asked once per peer, nothing is bound,
// and both waiting children see their pipes close.
TEST_F(NamedServerTest, ARefusedPeerIsNeverBoundAndSeesItsPipeClose) {
  int asked = 0;
  MakeServer(base::BindRepeating(
      [](int* asked, const ConnectionInfo& info) -> void* {
        ++*asked;
        // The context already names the peer process when the provider is asked.
        EXPECT_NE(info.pid, 0u);
        return nullptr;
      },
      &asked));
  server_->StartServer();
  const std::wstring event_name = L"Local\\norv_wait_" + options_.server_name;
  base::win::ScopedWinHandle connected(
      ::CreateEventW(nullptr, TRUE, FALSE, event_name.c_str()));
  LaunchPeer(L"wait", event_name);
  LaunchPeer(L"wait", event_name);
  ASSERT_TRUE(RunUntil([&] { return Exited(0) && Exited(1); }));
  EXPECT_EQ(ExitCode(0), 0u);
  EXPECT_EQ(ExitCode(1), 0u);
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(server_->peers_.empty());
}

// With a message pipe id set, numeric or string, the invitation carries the pipe under that id and
// the peer extracts it by name.
TEST_F(NamedServerTest, InvitationsCarryTheConfiguredPipeIdAndFlags) {
  struct Case {
    const wchar_t* mode;
    ServerEndpointOptions::MessagePipeId id;
  } cases[] = {{L"number", kNumericPipeId}, {L"string", kStringPipeId}};
  size_t index = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode);
    options_.message_pipe_id = c.id;
    options_.extra_send_flags = conduit::kSendInvitationIsolated;
    // A fresh name for each case, so the new server's pipe does not meet the one MakeServer is
    // about to replace.
    options_.server_name += L"_";
    MakeServer();
    server_->StartServer();
    LaunchPeer(c.mode);
    ASSERT_TRUE(RunUntil([&] { return PeersThatAsked().size() == 1; }));
    // No isolated connection comes with an invitation built this way.
    EXPECT_EQ(server_->active_connection_count_for_testing(), 0u);
    server_->Send(server_->peers_.begin()->first, "bye");
    ASSERT_TRUE(RunUntil([&] { return Exited(index); }));
    EXPECT_EQ(ExitCode(index), 0u);
    ++index;
  }
}

// A single-instance pipe of the same name makes the server's creation fail. No endpoint may appear
// while that pipe lives, and one must appear after it closes.
TEST_F(NamedServerTest, APipeThatCannotBeCreatedIsTriedAgainLater) {
  // Another pipe of the name, allowing one instance, blocks the server's.
  base::win::ScopedWinHandle squatter(::CreateNamedPipeW(
      conduit::BuildPipePath(options_.server_name, false).c_str(),
      PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE, PIPE_TYPE_BYTE, 1,
      4096, 4096, 0, nullptr));
  ASSERT_TRUE(squatter.IsValid());
  MakeServer();
  const base::TimeTicks start = base::TimeTicksNow();
  server_->StartServer();
  ASSERT_TRUE(RunUntil([&] {
    return base::TimeTicksNow() - start > base::TimeDelta::FromSeconds(1);
  }));
  EXPECT_EQ(endpoints_created_, 0);
  squatter.Close();
  ASSERT_TRUE(RunUntil([&] { return endpoints_created_ > 0; }));
  // The first endpoint comes no sooner than 2.9 seconds after the start, so the failed creation
  // was tried again later and not at once.
  EXPECT_GE(base::TimeTicksNow() - start,
            base::TimeDelta::FromMilliseconds(2900));
  LaunchPeer(L"talk");
  ASSERT_TRUE(RunUntil([&] { return PeersThatAsked().size() == 1; }));
  server_->Send(1, "bye");
  ASSERT_TRUE(RunUntil([&] { return Exited(0); }));
  EXPECT_EQ(ExitCode(0), 0u);
}

// A peer connects while this sequence is blocked, so the handover of its pipe sits queued. The
// server is then destroyed or stopped, and the peer must see its pipe close.
TEST_F(NamedServerTest, AHandoverToAServerThatStoppedOrWentClosesThePipe) {
  for (const bool destroy : {true, false}) {
    SCOPED_TRACE(destroy ? "destroyed" : "stopped");
    options_.server_name += L"_";
    endpoints_created_ = 0;
    MakeServer();
    server_->StartServer();
    // Waits for a listening pipe instance before the peer is launched.
    ASSERT_TRUE(RunUntil([&] { return endpoints_created_ > 0; }));
    const std::wstring event_name = L"Local\\norv_wait_" + options_.server_name;
    base::win::ScopedWinHandle connected(
        ::CreateEventW(nullptr, TRUE, FALSE, event_name.c_str()));
    const size_t child = exit_codes_.size();
    LaunchPeer(L"wait", event_name);
    // This sequence runs nothing meanwhile, so the handover waits in its
    // queue while the server stops or goes.
    ASSERT_EQ(::WaitForSingleObject(connected.Get(), 60000), WAIT_OBJECT_0);
    ::Sleep(500);
    // The peer has connected and half a second has passed, with the handover still queued on this
    // sequence.
    if (destroy) {
      server_.reset();
    } else {
      server_->StopServer();
    }
    ASSERT_TRUE(RunUntil([&] { return Exited(child); }));
    EXPECT_EQ(ExitCode(child), 0u);
    if (!destroy) {
      // The late pipe was not bound to the stopped server.
      EXPECT_TRUE(server_->peers_.empty());
    }
  }
}

// ---- The typed server, serving Calculator peers --------------------------

// Answers each call with the caller's receiver id and notes who called.
class PeerCalculator : public conduit::test::Calculator {
 public:
  // What one call saw: the receiver and the context pid current during it, the argument (the
  // caller's pid), and whether the peer's process handle was open.
  struct Call {
    ReceiverId id;
    uint32_t context_pid;
    int32_t value;
    bool process_opened;
  };
  using Server = NamedConduitIpcServer<conduit::test::CalculatorTraits>;

  void Add(int32_t value, base::OnceCallback<void(int32_t)> reply) override {
    calls.push_back({server->current_receiver(), server->current_context().pid,
                     value,
                     server->current_context().process.HasValidHandle()});
    // The reply is the caller's receiver id, which the child checks is positive and stays the
    // same.
    std::move(reply).Run(static_cast<int32_t>(server->current_receiver()));
    if (*changed) changed->Run();
  }
  void AddSync(int32_t value,
               base::OnceCallback<void(int32_t)> reply) override {
    // Sync calls take the same path, and the children use AddSync.
    Add(value, std::move(reply));
  }
  void SetObserver(conduit::PendingInterfaceRemote) override {}
  void Hangup(uint32_t) override {}

  // Set once the server exists; calls only arrive after StartServer.
  Server* server = nullptr;
  base::RepeatingClosure* changed = nullptr;
  std::vector<Call> calls;
};

// The typed server serves two Calculator peers, each under its own id and context. The peer that
// leaves reaches the handler as id 2 with its pid. The other is still served under id 1, and then
// leaves too.
TEST_F(NamedServerTest, TypedServerServesPeersAndOutlivesOneLeaving) {
  options_.open_peer_process = true;
  PeerCalculator calculator;
  calculator.changed = &changed_;
  std::vector<ConnectionInfo> asked;
  PeerCalculator::Server server(
      options_,
      base::BindRepeating(
          [](PeerCalculator* impl, std::vector<ConnectionInfo>* asked,
             const ConnectionInfo& info) -> conduit::test::Calculator* {
            // Only the pid and session are copied; the process handle stays empty.
            asked->push_back({info.pid, {}, info.session_id});
            return impl;
          },
          &calculator, &asked));
  calculator.server = &server;
  std::vector<std::pair<ReceiverId, uint32_t>> left;
  server.SetDisconnectHandler(base::BindRepeating(
      [](PeerCalculator::Server* server,
         std::vector<std::pair<ReceiverId, uint32_t>>* left,
         base::RepeatingClosure* changed) {
        left->push_back(
            {server->current_receiver(), server->current_context().pid});
        if (*changed) changed->Run();
      },
      &server, &left, &changed_));
  // Outside any call no receiver is current, and the context is NoConnectionInfo() with pid 0.
  EXPECT_EQ(server.current_receiver(), 0u);
  EXPECT_EQ(server.current_context().pid, 0u);
  server.StartServer();

  const std::wstring event_name = L"Local\\norv_stay_" + options_.server_name;
  base::win::ScopedWinHandle stay_may_go_on(
      ::CreateEventW(nullptr, TRUE, FALSE, event_name.c_str()));
  ASSERT_TRUE(stay_may_go_on.IsValid());

  LaunchPeer(L"add-stay", event_name);
  ASSERT_TRUE(RunUntil([&] { return calculator.calls.size() == 1; }));
  LaunchPeer(L"add-once");
  // The add-once peer leaves right after its reply, so its disconnection and its exit are awaited
  // together.
  ASSERT_TRUE(RunUntil([&] { return !left.empty() && Exited(1); }));
  EXPECT_EQ(ExitCode(1), 0u);
  ASSERT_EQ(calculator.calls.size(), 2u);
  ASSERT_EQ(asked.size(), 2u);
  // Each call was seen under its own peer's id and context.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(calculator.calls[i].id, i + 1);
    // Each child sends its own pid, so the argument must equal the pid in the context current
    // during its call.
    EXPECT_EQ(calculator.calls[i].context_pid,
              static_cast<uint32_t>(calculator.calls[i].value));
    EXPECT_EQ(calculator.calls[i].context_pid, asked[i].pid);
    EXPECT_TRUE(calculator.calls[i].process_opened);
  }
  EXPECT_EQ(left, (std::vector<std::pair<ReceiverId, uint32_t>>{
                      {2, calculator.calls[1].context_pid}}));
  // Only the staying peer's receiver and connection remain.
  EXPECT_EQ(server.receiver_count_for_testing(), 1u);
  EXPECT_EQ(server.active_connection_count_for_testing(), 1u);

  // The peer that stayed is still served under its id.
  ::SetEvent(stay_may_go_on.Get());
  ASSERT_TRUE(RunUntil([&] { return Exited(0); }));
  EXPECT_EQ(ExitCode(0), 0u);
  ASSERT_EQ(calculator.calls.size(), 3u);
  // Id 1 again, because the same receiver served the later call.
  EXPECT_EQ(calculator.calls[2].id, 1u);
  ASSERT_TRUE(RunUntil([&] { return left.size() == 2; }));
  EXPECT_EQ(left[1].first, 1u);
  EXPECT_EQ(server.receiver_count_for_testing(), 0u);
  EXPECT_EQ(server.active_connection_count_for_testing(), 0u);
}

}  // namespace
}  // namespace named_conduit
