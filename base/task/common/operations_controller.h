#ifndef BASE_TASK_COMMON_OPERATIONS_CONTROLLER_H_
#define BASE_TASK_COMMON_OPERATIONS_CONTROLLER_H_

// OperationsController: lets many threads run short operations on an object
// while its owner can, once, refuse new ones and wait for the running ones
// to end (a task queue's poster, which the queue shuts down when it is
// unregistered). Operations attempted before the owner starts accepting are
// refused. The whole state is one atomic word, so beginning and ending an
// operation never takes a lock; only the shutting-down owner may block.
//
// States: rejecting (initial) -> accepting -> shutting down (final); the
// owner may also shut down straight from rejecting.

#include <atomic>
#include <cstdint>

#include "base/synchronization/waitable_event.h"

namespace base::internal {

class OperationsController {
 public:
  // An admitted operation, ended when the token is destroyed; or nothing.
  class OperationToken {
   public:
    OperationToken(OperationToken&& other) noexcept;
    OperationToken& operator=(OperationToken&&) = delete;
    OperationToken(const OperationToken&) = delete;
    OperationToken& operator=(const OperationToken&) = delete;
    ~OperationToken();

    explicit operator bool() const { return controller_ != nullptr; }

   private:
    friend class OperationsController;
    explicit OperationToken(OperationsController* controller)
        : controller_(controller) {}

    OperationsController* controller_;
  };

  OperationsController();
  OperationsController(const OperationsController&) = delete;
  OperationsController& operator=(const OperationsController&) = delete;
  ~OperationsController();

  // Starts admitting operations; true when attempts had been refused.
  bool StartAcceptingOperations();
  // An admitted token, or an empty one when not accepting.
  OperationToken TryBeginOperation();
  // Refuses new operations and waits until the admitted ones ended.
  void ShutdownAndWaitForZeroOperations();

 private:
  static constexpr uint32_t kShuttingDownBit = 1u << 31;
  static constexpr uint32_t kAcceptingBit = 1u << 30;
  static constexpr uint32_t kFlagsMask = kShuttingDownBit | kAcceptingBit;
  static constexpr uint32_t kCountMask = ~kFlagsMask;

  enum class State { kRejecting, kAccepting, kShuttingDown };
  static State ExtractState(uint32_t word);

  void DecrementBy(uint32_t n);

  std::atomic<uint32_t> state_and_count_{0};
  WaitableEvent shutdown_complete_;
};

}  // namespace base::internal

#endif  // BASE_TASK_COMMON_OPERATIONS_CONTROLLER_H_
