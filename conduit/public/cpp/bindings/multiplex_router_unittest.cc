// Two routers on the two ends of a real message pipe.

#include <optional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/functional/bind.h"

#include "base/task/run_loop.h"
#include "base/task/single_thread_executor.h"
#include "conduit/core/test/process_node.h"
#include "conduit/public/c/system/thunks.h"
#include "conduit/public/cpp/bindings/interface_endpoint_client.h"
#include "conduit/public/cpp/bindings/multiplex_router.h"
#include "conduit/public/cpp/bindings/pipe_control_message_handler.h"
#include "conduit/public/cpp/bindings/pipe_control_message_proxy.h"
#include "gtest/gtest.h"

namespace conduit {
namespace {

class MultiplexRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::test::EnsureProcessNode();
    ScopedMessagePipeHandle a, b;
    ASSERT_EQ(CreateMessagePipe(&a, &b), kSystemResultOk);
    remote_side_ = MultiplexRouter::Create(
        std::move(a), RouterConfig::kMultiInterface, true,
        executor_.task_runner(), "conduit.test.Sample");
    receiver_side_ = MultiplexRouter::Create(
        std::move(b), RouterConfig::kMultiInterface, false,
        executor_.task_runner(), "conduit.test.Sample");
  }
  void TearDown() override {
    remote_side_->ClosePipe();
    receiver_side_->ClosePipe();
  }

  void RunUntilIdle() {
    base::RunLoop loop;
    executor_.task_runner()->PostTask(FROM_HERE,
                                      loop.MakeQuitWhenIdleClosure());
    loop.Run();
  }

  base::SingleThreadExecutor executor_;
  base::RefPtr<MultiplexRouter> remote_side_;
  base::RefPtr<MultiplexRouter> receiver_side_;
};

TEST_F(MultiplexRouterTest, EachEndAssignsIdsFromItsOwnHalf) {
  EXPECT_EQ(remote_side_->AssignInterfaceIdForTesting(), 0x80000001u);
  EXPECT_EQ(remote_side_->AssignInterfaceIdForTesting(), 0x80000002u);
  // An id already in use is skipped.
  ScopedInterfaceEndpointHandle taken =
      receiver_side_->MakeLocalEndpointHandle(1);
  EXPECT_EQ(receiver_side_->AssignInterfaceIdForTesting(), 2u);
  // One handle per id.
  EXPECT_FALSE(receiver_side_->MakeLocalEndpointHandle(1).is_valid());
  EXPECT_FALSE(
      receiver_side_->MakeLocalEndpointHandle(kInvalidInterfaceId).is_valid());
}

// Closing an associated endpoint, or the primary one with a reason, tells
// the peer; closing the primary one without a reason does not (the peer
// learns of it when the pipe closes).
TEST_F(MultiplexRouterTest, ClosedEndpointsAreAnnouncedToThePeer) {
  ScopedInterfaceEndpointHandle primary =
      remote_side_->MakeLocalEndpointHandle(kPrimaryInterfaceId);
  ScopedInterfaceEndpointHandle peer_primary =
      receiver_side_->MakeLocalEndpointHandle(kPrimaryInterfaceId);
  ScopedInterfaceEndpointHandle associated =
      remote_side_->MakeLocalEndpointHandle(0x80000005);
  ScopedInterfaceEndpointHandle peer_associated =
      receiver_side_->MakeLocalEndpointHandle(0x80000005);

  associated.ResetWithReason(42, "done here");
  RunUntilIdle();
  std::optional<MultiplexRouter::EndpointStateForTesting> state =
      receiver_side_->EndpointStateOf(0x80000005);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->peer_closed);
  EXPECT_EQ(state->disconnect_reason,
            (DisconnectReason{42, "done here"}));

  primary.reset();
  RunUntilIdle();
  EXPECT_FALSE(receiver_side_->EndpointStateOf(kPrimaryInterfaceId)->peer_closed);
  EXPECT_FALSE(receiver_side_->error_seen());
}

// An event for an unknown id changes nothing; a repeated one, or one
// followed by a pipe failure, queues exactly one notification.
TEST_F(MultiplexRouterTest, PeerClosureIsNotifiedOnce) {
  EXPECT_TRUE(receiver_side_->OnPeerEndpointClosed(77, std::nullopt));
  EXPECT_FALSE(receiver_side_->EndpointStateOf(77));

  std::vector<DisconnectReason> told;
  auto client = std::make_unique<InterfaceEndpointClient>(
      receiver_side_->MakeLocalEndpointHandle(3), nullptr, nullptr,
      std::span<const uint32_t>(), executor_.task_runner(), 0,
      "conduit.test.Sample");
  client->set_disconnect_with_reason_handler(base::BindOnce(
      [](std::vector<DisconnectReason>* told, uint32_t reason,
         const std::string& text) { told->push_back({reason, text}); },
      &told));
  receiver_side_->OnPeerEndpointClosed(3, DisconnectReason{1, "first"});
  receiver_side_->OnPeerEndpointClosed(3, DisconnectReason{2, "second"});
  remote_side_->ClosePipe();
  RunUntilIdle();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], (DisconnectReason{2, "second"}));
  EXPECT_EQ(receiver_side_->EndpointStateOf(3)->pending_notifications, 0u);
}

// After the pipe failed every record is peer-closed, and so is a handle
// made later; a client attached to it is told (queued, not on the spot).
TEST_F(MultiplexRouterTest, PipeErrorMarksEveryEndpointPeerClosed) {
  ScopedInterfaceEndpointHandle before =
      receiver_side_->MakeLocalEndpointHandle(kPrimaryInterfaceId);
  remote_side_->ClosePipe();
  RunUntilIdle();
  EXPECT_TRUE(receiver_side_->error_seen());
  EXPECT_TRUE(receiver_side_->EndpointStateOf(kPrimaryInterfaceId)->peer_closed);

  ScopedInterfaceEndpointHandle after =
      receiver_side_->MakeLocalEndpointHandle(9);
  ASSERT_TRUE(after.is_valid());
  EXPECT_TRUE(receiver_side_->EndpointStateOf(9)->peer_closed);
  int told = 0;
  auto client = std::make_unique<InterfaceEndpointClient>(
      std::move(after), nullptr, nullptr, std::span<const uint32_t>(),
      executor_.task_runner(), 0, "conduit.test.Sample");
  client->set_disconnect_handler(
      base::BindOnce([](int* told) { ++*told; }, &told));
  EXPECT_EQ(told, 0);
  EXPECT_EQ(receiver_side_->EndpointStateOf(9)->pending_notifications, 1u);
  RunUntilIdle();
  EXPECT_EQ(told, 1);
  // Closing a peer-closed endpoint finishes its record.
  client.reset();
  EXPECT_FALSE(receiver_side_->EndpointStateOf(9));
}

TEST_F(MultiplexRouterTest, FlushRequestPausesUntilTheFlushPipeCloses) {
  ScopedMessagePipeHandle flush, flusher;
  ASSERT_EQ(CreateMessagePipe(&flush, &flusher), kSystemResultOk);
  EXPECT_TRUE(receiver_side_->WaitForFlushToComplete(std::move(flush)));
  EXPECT_TRUE(receiver_side_->paused());
  flusher.reset();
  RunUntilIdle();
  EXPECT_FALSE(receiver_side_->paused());

  // A flush that is over already does not pause.
  ASSERT_EQ(CreateMessagePipe(&flush, &flusher), kSystemResultOk);
  flusher.reset();
  EXPECT_TRUE(receiver_side_->WaitForFlushToComplete(std::move(flush)));
  EXPECT_FALSE(receiver_side_->paused());
}

}  // namespace
}  // namespace conduit
