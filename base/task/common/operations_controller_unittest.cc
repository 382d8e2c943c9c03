/*
 * Drives the controller through its states on one thread, and uses a second thread as the blocked
 * owner for the wait.
 */
#include "base/task/common/operations_controller.h"

#include <atomic>
#include <optional>
#include <thread>

#include "gtest/gtest.h"

namespace base::internal {
namespace {

TEST(OperationsControllerTest, RefusesUntilAccepting) {
  OperationsController controller;
  // Each refused attempt stays counted, so StartAcceptingOperations finds 3 and answers true.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(controller.TryBeginOperation());
  EXPECT_TRUE(controller.StartAcceptingOperations());
  {
    OperationsController::OperationToken token = controller.TryBeginOperation();
    EXPECT_TRUE(token);
  }
  // The count is back at 0: shutdown returns at once, twice.
  controller.ShutdownAndWaitForZeroOperations();
  controller.ShutdownAndWaitForZeroOperations();
  EXPECT_FALSE(controller.TryBeginOperation());
}

TEST(OperationsControllerTest, ShutdownStraightFromRejecting) {
  OperationsController controller;
  EXPECT_FALSE(controller.TryBeginOperation());
  // The one refused attempt is still counted here; shutdown from rejecting takes it back and
  // returns without waiting.
  controller.ShutdownAndWaitForZeroOperations();
  EXPECT_FALSE(controller.TryBeginOperation());
}

TEST(OperationsControllerTest, ShutdownWaitsForRunningOperations) {
  OperationsController controller;
  EXPECT_FALSE(controller.StartAcceptingOperations());
  std::optional<OperationsController::OperationToken> first(
      controller.TryBeginOperation());
  std::optional<OperationsController::OperationToken> second(
      controller.TryBeginOperation());
  ASSERT_TRUE(*first && *second);
  std::atomic<bool> returned{false};
  std::thread owner([&] {
    controller.ShutdownAndWaitForZeroOperations();
    returned = true;
  });
  // A late attempt is refused and must not wake the owner early.
  while (controller.TryBeginOperation()) {
  }
  // Each token admitted by the loop died at the end of its condition, so the loop stopped only
  // once shutdown had begun. Dropping one of the two tokens leaves a count of 1, and the owner
  // keeps waiting.
  first.reset();
  EXPECT_FALSE(returned);
  second.reset();
  // Releasing the last token makes DecrementBy signal, so the owner returns and join completes.
  owner.join();
  EXPECT_TRUE(returned);
}

}  // namespace
}  // namespace base::internal
