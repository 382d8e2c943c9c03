/*
 * Wraps an optional cancellation delegate: validity asks the delegate, and cancelling hands the
 * request on and then drops it, so IsValid answers false afterwards and a second cancel does
 * nothing.
 */
#include "base/task/delayed_task_handle.h"

#include <utility>

namespace base {

DelayedTaskHandle::DelayedTaskHandle() = default;

DelayedTaskHandle::DelayedTaskHandle(std::unique_ptr<Delegate> delegate)
    : delegate_(std::move(delegate)) {}

DelayedTaskHandle::DelayedTaskHandle(DelayedTaskHandle&&) noexcept = default;

DelayedTaskHandle& DelayedTaskHandle::operator=(DelayedTaskHandle&&) noexcept =
    default;

DelayedTaskHandle::~DelayedTaskHandle() = default;

bool DelayedTaskHandle::IsValid() const {
  return delegate_ && delegate_->IsValid();
}

void DelayedTaskHandle::CancelTask() {
  if (!delegate_) return;
  delegate_->CancelTask();
  delegate_.reset();
}

}  // namespace base
