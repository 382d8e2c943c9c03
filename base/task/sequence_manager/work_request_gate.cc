/*
 * Keeps three bits in one atomic word (bound, in a work batch, work requested) and turns each
 * event into an answer saying whether the pump must be woken. A wake-up is asked for only when a
 * request arrives while idle (bound, no batch, nothing requested), at Bind when a request came
 * first, or at a batch's end that saw a request or has an immediate task next. OnWorkStarted
 * clears the request bit, so a request made during the batch is left for DidCheckForMoreWork.
 */
#include "base/task/sequence_manager/work_request_gate.h"

#include <utility>

namespace base::sequence_manager::internal {

WorkRequestGate::WorkRequestGate(RefPtr<AssociatedThreadId> associated_thread)
    : associated_thread_(std::move(associated_thread)) {}

WorkRequestGate::~WorkRequestGate() = default;

WorkRequestGate::Answer WorkRequestGate::Bind() {
  const uint32_t previous = state_.fetch_or(kBound);
  return (previous & kWorkRequested) ? Answer::kScheduleWork
                                     : Answer::kNotNeeded;
}

WorkRequestGate::Answer WorkRequestGate::OnWorkRequested() {
  // Within a work batch every post after the first finds the request already
  // recorded: reading first keeps posting threads from taking the line from
  // one another for a write that changes nothing.
  if (state_.load() & kWorkRequested) return Answer::kNotNeeded;
  const uint32_t previous = state_.fetch_or(kWorkRequested);
  // Before Bind previous is 0, and during a batch it holds kInWorkBatch, so neither wakes the pump
  // here; Bind or the batch's end answers instead.
  return previous == kIdle ? Answer::kScheduleWork : Answer::kNotNeeded;
}

WorkRequestGate::Answer WorkRequestGate::OnDelayedWorkRequested() const {
  return state_.load() == kIdle ? Answer::kScheduleWork : Answer::kNotNeeded;
}

void WorkRequestGate::OnWorkStarted() { state_.store(kBound | kInWorkBatch); }

WorkRequestGate::Answer WorkRequestGate::DidCheckForMoreWork(
    bool next_task_is_immediate) {
  if (next_task_is_immediate) {
    state_.store(kBound | kWorkRequested);
    return Answer::kScheduleWork;
  }
  // Clearing only kInWorkBatch keeps kWorkRequested when a request came during the batch, so later
  // requests find a wake-up already pending.
  const uint32_t previous = state_.fetch_and(~kInWorkBatch);
  return (previous & kWorkRequested) ? Answer::kScheduleWork
                                     : Answer::kNotNeeded;
}

std::string WorkRequestGate::DescribeState() const {
  const uint32_t state = state_.load();
  std::string text = (state & kBound) ? "bound" : "unbound";
  if (state & kInWorkBatch) text += ", in work batch";
  if (state & kWorkRequested) text += ", work requested";
  return text;
}

}  // namespace base::sequence_manager::internal
