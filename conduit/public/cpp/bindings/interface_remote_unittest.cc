// Typed remotes and receivers of a hand-written interface: in one process
// over a local pipe, and between a client process and a server process.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "base/process/process.h"
#include "base/task/run_loop.h"
#include "base/task/single_thread_executor.h"
#include "base/test/child_process_test.h"
#include "base/threading/thread.h"
#include "conduit/core/test/child_pipe.h"
#include "conduit/core/test/process_node.h"
#include "conduit/core/transport_init.h"
#include "conduit/public/cpp/bindings/isolated_connection.h"
#include "conduit/public/cpp/bindings/test/calculator.h"
#include "conduit/public/cpp/platform/platform_channel.h"
#include "conduit/public/cpp/platform/test/channel_child.h"
#include "gtest/gtest.h"

namespace conduit {
namespace {

using test::Calculator;
using test::CalculatorTraits;
using test::Observer;
using test::ObserverTraits;

// Keeps a running total; tells its observer of each new total.
class CalculatorImpl : public Calculator {
 public:
  // `on_hangup` runs once, after Hangup has reset the receiver. ServerChild passes its loop's quit
  // closure, so the child process ends when the parent hangs up.
  explicit CalculatorImpl(base::OnceClosure on_hangup = {})
      : on_hangup_(std::move(on_hangup)) {}

  void Bind(PendingInterfaceReceiver pending) {
    receiver_.Bind(std::move(pending));
  }

  // Tells the observer before running the reply. A value of kDropReply returns before the total is
  // touched and destroys `reply` unrun; DroppedReplyDisconnects expects that to disconnect the
  // interface.
  void Add(int32_t value, base::OnceCallback<void(int32_t)> reply) override {
    if (value == kDropReply) return;
    total_ += value;
    if (observer_.is_bound()) observer_->OnTotal(total_);
    std::move(reply).Run(total_);
  }
  // Same arithmetic and kDropReply handling as Add. Only the caller's side differs: it blocks in
  // AddSync until `reply` runs or the interface disconnects.
  void AddSync(int32_t value,
               base::OnceCallback<void(int32_t)> reply) override {
    Add(value, std::move(reply));
  }
  // Later totals go to this observer; until it is bound, Add tells nobody.
  void SetObserver(PendingInterfaceRemote observer) override {
    observer_.Bind(std::move(observer));
  }
  // Resets first, so the peer receives the reason with the disconnection; for example, Hangup(42)
  // reaches the remote's reason handler as 42 and "hung up". `on_hangup_` is moved out, so it runs
  // at most once.
  void Hangup(uint32_t reason) override {
    receiver_.ResetWithReason(reason, "hung up");
    if (on_hangup_) std::move(on_hangup_).Run();
  }

  // Sentinel input that makes Add and AddSync drop the reply instead of answering.
  static constexpr int32_t kDropReply = -1;

 private:
  // Starts at 0 in every implementation, so a fresh server after a reconnect answers AddSync(2)
  // with 2.
  int32_t total_ = 0;
  test::Remote<ObserverTraits> observer_;
  // Dispatches into `this` from construction on; Bind only hands it the pipe.
  test::Receiver<CalculatorTraits> receiver_{this};
  base::OnceClosure on_hangup_;
};

// Records every total it is told, in arrival order.
class ObserverImpl : public Observer {
 public:
  void OnTotal(int32_t total) override { totals.push_back(total); }
  std::vector<int32_t> totals;
};

// Returns once the executor's queue has drained: the quit closure ends the loop only when no work
// is pending, so replies and disconnections already on their way get dispatched first.
void RunUntilIdle(base::SingleThreadExecutor& executor) {
  base::RunLoop loop;
  executor.task_runner()->PostTask(FROM_HERE, loop.MakeQuitWhenIdleClosure());
  loop.Run();
}

// Joins a reason and its text the way the tests compare them; 7 and "hung up" give "7:hung up".
std::string Describe(uint32_t reason, const std::string& text) {
  return std::to_string(reason) + ":" + text;
}

class InterfaceRemoteTest : public ::testing::Test {
 protected:
  // Makes sure the process has a node before any pipe is created. `executor_` supplies this
  // thread's default runner, which bindings bound without a runner use.
  void SetUp() override { core::test::EnsureProcessNode(); }
  base::SingleThreadExecutor executor_;
};

TEST_F(InterfaceRemoteTest, CallsGetRepliesAndCallbacksComeBack) {
  // Both ends live in this process and are served on this thread.
  test::PendingPair pair = test::MakePendingPair(Calculator::kVersion);
  CalculatorImpl impl;
  impl.Bind(std::move(pair.receiver));
  test::Remote<CalculatorTraits> remote(std::move(pair.remote));

  test::PendingPair observer_pair = test::MakePendingPair(0);
  ObserverImpl observer;
  test::Receiver<ObserverTraits> observer_receiver(&observer);
  observer_receiver.Bind(std::move(observer_pair.receiver));
  remote->SetObserver(std::move(observer_pair.remote));

  std::vector<int32_t> replies;
  remote->Add(2, base::BindOnce([](std::vector<int32_t>* out,
                                   int32_t v) { out->push_back(v); },
                                &replies));
  // Both ends share this thread: SetObserver and Add wait in the queue
  // while the synchronous call overtakes them inside its wait.
  int32_t total = 0;
  EXPECT_TRUE(remote->AddSync(3, &total));
  EXPECT_EQ(total, 3);
  RunUntilIdle(executor_);
  // AddSync(3) ran first, with no observer set, and answered 3. SetObserver and then Add(2) ran in
  // order, giving 5, so both the queued reply and the observer see 5 alone.
  EXPECT_EQ(replies, std::vector<int32_t>{5});
  EXPECT_EQ(observer.totals, std::vector<int32_t>{5});
}

TEST_F(InterfaceRemoteTest, ConfiguringTwiceAnswersFalse) {
  test::PendingPair pair = test::MakePendingPair(1);
  InterfaceRemote remote;
  remote.Bind(std::move(pair.remote), nullptr);
  // The version comes from the pending remote; here it is 1, from MakePendingPair.
  EXPECT_EQ(remote.version(), 1u);
  // The first call turns the bound pipe into a router and an endpoint client.
  EXPECT_TRUE(remote.ConfigureEndpointClient(false, false, false, nullptr,
                                             Calculator::kName));
  // No pipe is left waiting, so this call answers false and its validator is destroyed.
  EXPECT_FALSE(remote.ConfigureEndpointClient(
      false, false, false, CalculatorTraits::ResponseValidator(),
      Calculator::kName));
}

// Either side going away reaches the other, with the reason when one was
// given; a remote never used still closes its pipe.
TEST_F(InterfaceRemoteTest, DisconnectionReachesTheOtherSide) {
  {
    test::PendingPair pair = test::MakePendingPair(1);
    CalculatorImpl impl;
    impl.Bind(std::move(pair.receiver));
    test::Remote<CalculatorTraits> remote(std::move(pair.remote));
    std::optional<std::string> told;
    // Registered before Hangup, so the reason that ResetWithReason sends is caught; RunUntilIdle
    // then delivers it.
    remote.set_disconnect_with_reason_handler(base::BindOnce(
        [](std::optional<std::string>* told, uint32_t reason,
           const std::string& text) { *told = Describe(reason, text); },
        &told));
    remote->Hangup(42);
    RunUntilIdle(executor_);
    EXPECT_EQ(told, "42:hung up");
  }
  {
    test::PendingPair pair = test::MakePendingPair(1);
    ObserverImpl observer;
    test::Receiver<ObserverTraits> receiver(&observer);
    receiver.Bind(std::move(pair.receiver));
    bool told = false;
    receiver.set_disconnect_handler(
        base::BindOnce([](bool* told) { *told = true; }, &told));
    test::Remote<ObserverTraits> remote(std::move(pair.remote));
    // This remote never made a call, so Reset only closes its pipe; the receiver still learns of
    // it.
    remote.Reset();
    RunUntilIdle(executor_);
    EXPECT_TRUE(told);
  }
}

// A dropped reply callback disconnects the interface; a synchronous call
// whose interface disconnects returns without a reply.
TEST_F(InterfaceRemoteTest, DroppedReplyDisconnects) {
  test::PendingPair pair = test::MakePendingPair(1);
  CalculatorImpl impl;
  impl.Bind(std::move(pair.receiver));
  test::Remote<CalculatorTraits> remote(std::move(pair.remote));
  int32_t total = 0;
  EXPECT_FALSE(remote->AddSync(CalculatorImpl::kDropReply, &total));
  RunUntilIdle(executor_);
  // Once the queued work has run, the remote's endpoint client records the disconnection.
  EXPECT_TRUE(remote.endpoint_client()->encountered_error());
}

TEST_F(InterfaceRemoteTest, FlushWaitsForThePeer) {
  test::PendingPair pair = test::MakePendingPair(1);
  CalculatorImpl impl;
  impl.Bind(std::move(pair.receiver));
  test::Remote<CalculatorTraits> remote(std::move(pair.remote));
  std::vector<int32_t> replies;
  remote->Add(4, base::BindOnce([](std::vector<int32_t>* out,
                                   int32_t v) { out->push_back(v); },
                                &replies));
  // Returns only after the peer has handled everything sent before it. The reply to Add(4) is
  // therefore already in `replies` without running the executor, and a fresh server answers 0 + 4.
  remote.FlushForTesting();
  EXPECT_EQ(replies, std::vector<int32_t>{4});
}

// ---------------------------------------------------------------------------
// Between processes: the child serves a Calculator on the pipe of its
// invitation until the parent hangs up or disconnects.

class InterfaceProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::test::EnsureProcessNode();
    ASSERT_TRUE(core::test::StartIoThread(io_thread_));
    // IPC support runs on the IO thread started just above; the scope lives until TearDown.
    scope_.emplace(io_thread_.GetTaskRunner(), 0);
  }
  void TearDown() override {
    // The scope was given the IO thread's runner, so it is ended while that thread still runs.
    scope_.reset();
    io_thread_.Stop();
  }

  // A child serving "ServerChild", and the remote of its Calculator.
  base::Process StartServer(test::Remote<CalculatorTraits>* remote) {
    PlatformChannel channel;
    base::Process child = test::LaunchChildWithChannel(
        "InterfaceProcessTest.ServerChild", channel);
    EXPECT_TRUE(child.HasValidHandle());
    IsolatedPipeConnection connection;
    // Sends an isolated invitation with a duplicate of the child's process handle and binds the
    // local end at once; calls made before the child accepts wait in the pipe.
    remote->Bind(PendingInterfaceRemote(
        connection.ConnectToProcess(channel.TakeLocalEndpoint(),
                                    child.DuplicateProcess()),
        Calculator::kVersion));
    // Returned so the caller can wait for the child's exit code.
    return child;
  }

  base::SingleThreadExecutor executor_;
  base::Thread io_thread_{"ipc!"};
  std::optional<core::IpcSupportScope> scope_;
};

TEST_F(InterfaceProcessTest, ServerChild) {
  // Runs only inside the launched child; the normal test run skips it.
  if (!base::test::IsChildRun()) GTEST_SKIP();
  base::RunLoop loop;
  // Hangup quits this loop, so the child returns once the parent hangs up, and the parent expects
  // exit code 0.
  CalculatorImpl impl(loop.MakeQuitClosure());
  impl.Bind(PendingInterfaceReceiver(
      AcceptIsolatedInvitation(test::RecoverChildEndpoint())));
  loop.Run();
}

TEST_F(InterfaceProcessTest, ClientCallsServerProcess) {
  test::Remote<CalculatorTraits> remote;
  base::Process child = StartServer(&remote);

  // Replies, synchronous and not.
  base::RunLoop replied;
  std::vector<int32_t> replies;
  remote->Add(
      10, base::BindOnce(
              [](std::vector<int32_t>* out, base::OnceClosure done, int32_t v) {
                out->push_back(v);
                std::move(done).Run();
              },
              &replies, replied.MakeQuitClosure()));
  replied.Run();
  EXPECT_EQ(replies, std::vector<int32_t>{10});
  int32_t total = 0;
  // Totals carry across calls on one server: 10 from Add, then 10 + 5 = 15.
  EXPECT_TRUE(remote->AddSync(5, &total));
  EXPECT_EQ(total, 15);
  // A wait for the reply alone.
  EXPECT_TRUE(remote->AddSync(1, &total, /*exclusive=*/true));
  // 15 + 1 = 16.
  EXPECT_EQ(total, 16);

  // A callback interface passed the other way.
  test::PendingPair observer_pair = test::MakePendingPair(0);
  ObserverImpl observer;
  test::Receiver<ObserverTraits> observer_receiver(&observer);
  observer_receiver.Bind(std::move(observer_pair.receiver));
  remote->SetObserver(std::move(observer_pair.remote));
  // SetObserver is handled first on the same pipe, so this call, which takes the total to 17, is
  // the first the observer hears of.
  EXPECT_TRUE(remote->AddSync(1, &total));
  // OnTotal comes back on the observer's own pipe, not with the reply, so the test flushes and
  // runs the executor before it reads the totals.
  remote.FlushForTesting();
  RunUntilIdle(executor_);
  EXPECT_EQ(observer.totals, std::vector<int32_t>{17});

  // The server disconnects with a reason; its observer remote goes too.
  base::RunLoop disconnected;
  std::string told;
  remote.set_disconnect_with_reason_handler(base::BindOnce(
      [](std::string* told, base::OnceClosure done, uint32_t reason,
         const std::string& text) {
        *told = Describe(reason, text);
        std::move(done).Run();
      },
      &told, disconnected.MakeQuitClosure()));
  base::RunLoop observer_gone;
  // The child's implementation owns the observer remote, so this receiver is disconnected when the
  // child ends.
  observer_receiver.set_disconnect_handler(observer_gone.MakeQuitClosure());
  // The server resets with reason 7 and quits its loop; both handlers must run before the checks
  // below.
  remote->Hangup(7);
  disconnected.Run();
  observer_gone.Run();
  EXPECT_EQ(told, "7:hung up");
  EXPECT_EQ(test::WaitForChild(child), 0u);
  // The remote stays disconnected, so a synchronous call now fails.
  EXPECT_FALSE(remote->AddSync(1, &total));

  // And a new server for a reconnect.
  base::Process second = StartServer(&remote);
  EXPECT_TRUE(remote->AddSync(2, &total));
  EXPECT_EQ(total, 2);
  // Reason 0 ends the second child the same way the first one ended.
  remote->Hangup(0);
  EXPECT_EQ(test::WaitForChild(second), 0u);
}

// The client going away ends the server's binding; the server's exit
// reaches the client.
TEST_F(InterfaceProcessTest, EitherProcessGoingAwayIsSeen) {
  test::Remote<CalculatorTraits> remote;
  base::Process child = StartServer(&remote);
  int32_t total = 0;
  ASSERT_TRUE(remote->AddSync(1, &total));
  // Kills the child with exit code 9 and does not wait for it to end.
  child.Terminate(9, false);
  base::RunLoop gone;
  // Set after Terminate: the disconnection is dispatched on this thread, which runs no tasks until
  // gone.Run(). The reason arguments are ignored.
  remote.set_disconnect_with_reason_handler(
      base::BindOnce([](base::OnceClosure done, uint32_t,
                        const std::string&) { std::move(done).Run(); },
                     gone.MakeQuitClosure()));
  gone.Run();
  // The exit code is the one that Terminate gave.
  EXPECT_EQ(test::WaitForChild(child), 9u);
}

}  // namespace
}  // namespace conduit
