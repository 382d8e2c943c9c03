/*
 * Keeps the state in the top two bits and the operation count in the low 30 bits of one atomic
 * word. Each transition is a single fetch_or, fetch_add or fetch_sub, and the previous value it
 * returns tells the caller what happened. Every attempt raises the count first. A refused attempt
 * is taken back at once during shutdown, or all together by the next state change. DecrementBy is
 * the only place that signals the owner, and it does so only when it removes the last count while
 * shutting down.
 */
#include "base/task/common/operations_controller.h"

#include <utility>

#include "base/check.h"

namespace base::internal {

OperationsController::OperationToken::OperationToken(
    OperationToken&& other) noexcept
    : controller_(std::exchange(other.controller_, nullptr)) {}

OperationsController::OperationToken::~OperationToken() {
  if (controller_) controller_->DecrementBy(1);
}

OperationsController::OperationsController()
    : shutdown_complete_(WaitableEvent::ResetPolicy::kManual,
                         WaitableEvent::InitialState::kNotSignaled) {}

OperationsController::~OperationsController() {
  // Tokens must not outlive the controller.
  CHECK((state_and_count_.load() & kCountMask) == 0);
}

// static
OperationsController::State OperationsController::ExtractState(uint32_t word) {
  // Shutting down outranks accepting, because both bits stay set when shutdown follows accepting.
  if (word & kShuttingDownBit) return State::kShuttingDown;
  if (word & kAcceptingBit) return State::kAccepting;
  return State::kRejecting;
}

bool OperationsController::StartAcceptingOperations() {
  // Example: three refused attempts leave the word at 3. This call reads 3, sets the bit, takes
  // the 3 back and answers true.
  const uint32_t previous = state_and_count_.fetch_or(kAcceptingBit);
  const uint32_t refused = previous & kCountMask;
  if (refused) DecrementBy(refused);
  return refused != 0;
}

OperationsController::OperationToken OperationsController::TryBeginOperation() {
  const uint32_t previous = state_and_count_.fetch_add(1);
  switch (ExtractState(previous)) {
    case State::kRejecting:
      // Stays counted until accepting or shutdown unwinds it.
      return OperationToken(nullptr);
    case State::kAccepting:
      return OperationToken(this);
    case State::kShuttingDown:
      // Taking the attempt back may be what drops the count to zero, so it goes through
      // DecrementBy and can wake the owner.
      DecrementBy(1);
      return OperationToken(nullptr);
  }
  return OperationToken(nullptr);
}

void OperationsController::ShutdownAndWaitForZeroOperations() {
  const uint32_t previous = state_and_count_.fetch_or(kShuttingDownBit);
  switch (ExtractState(previous)) {
    case State::kRejecting:
      if (previous & kCountMask) {
        DecrementBy(previous & kCountMask);
      }
      return;
    case State::kAccepting:
      // Waits only when tokens were out, since only the DecrementBy that removes the last token
      // signals.
      if (previous & kCountMask) shutdown_complete_.Wait(FROM_HERE);
      return;
    case State::kShuttingDown:
      return;
  }
}

void OperationsController::DecrementBy(uint32_t n) {
  const uint32_t previous = state_and_count_.fetch_sub(n);
  // Stops the process if more would be taken back than was counted, which would borrow from the
  // flag bits.
  CHECK((previous & kCountMask) >= n);
  if (ExtractState(previous) == State::kShuttingDown &&
      (previous & kCountMask) == n) {
    shutdown_complete_.Signal();
  }
}

}  // namespace base::internal
