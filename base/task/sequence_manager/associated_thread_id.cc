/*
 * Records the bound thread and the thread running a task of the sequence synchronously, both as
 * atomic Windows thread ids where zero means none. The in-sequence id changes only by
 * compare-and-swap: Start succeeds only from zero and Stop only from the calling thread's own id,
 * so overlapping or unmatched calls stop the process.
 */
#include "base/task/sequence_manager/associated_thread_id.h"

#include <windows.h>

#include "base/check.h"

namespace base::sequence_manager::internal {

// static
RefPtr<AssociatedThreadId> AssociatedThreadId::CreateUnbound() {
  return RefPtr<AssociatedThreadId>(new AssociatedThreadId());
}

// static
RefPtr<AssociatedThreadId> AssociatedThreadId::CreateBound() {
  RefPtr<AssociatedThreadId> id = CreateUnbound();
  id->BindToCurrentThread();
  return id;
}

void AssociatedThreadId::BindToCurrentThread() {
  sequence_token_ = SequenceToken::GetForCurrentThread();
  bound_thread_id_.store(::GetCurrentThreadId());
}

bool AssociatedThreadId::IsBoundToCurrentThread() const {
  const uint32_t current = ::GetCurrentThreadId();
  // A thread other than the bound one answers false before the in-sequence check, so only the
  // bound thread is stopped while another thread is in sequence.
  if (bound_thread_id_.load() != current) return false;
  CHECK(in_sequence_thread_id_.load() == 0);
  return true;
}

void AssociatedThreadId::CheckInSequence() const {
  const uint32_t in_sequence = in_sequence_thread_id_.load();
  CHECK(in_sequence == 0 || in_sequence == ::GetCurrentThreadId());
}

void AssociatedThreadId::StartInSequenceWithCurrentThread() {
  uint32_t expected = 0;
  CHECK(in_sequence_thread_id_.compare_exchange_strong(expected,
                                                       ::GetCurrentThreadId()));
}

void AssociatedThreadId::StopInSequenceWithCurrentThread() {
  uint32_t expected = ::GetCurrentThreadId();
  CHECK(in_sequence_thread_id_.compare_exchange_strong(expected, 0));
}

}  // namespace base::sequence_manager::internal
