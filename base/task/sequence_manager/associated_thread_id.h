#ifndef BASE_TASK_SEQUENCE_MANAGER_ASSOCIATED_THREAD_ID_H_
#define BASE_TASK_SEQUENCE_MANAGER_ASSOCIATED_THREAD_ID_H_

// AssociatedThreadId: the record of the thread a sequence manager is bound
// to, shared by the manager, its queues, their runners and the wake-up
// queues. It also records the thread (if any) that runs a task of the
// sequence synchronously on the sequence's behalf (RunOrPostTask), and
// stops the process when that thread and the bound thread would overlap.
// Reference-counted across threads; the ids are read from any thread.

#include <atomic>
#include <cstdint>

#include "base/atomic_ref_count.h"
#include "base/memory/ref_ptr.h"
#include "base/threading/sequence_token.h"

namespace base::sequence_manager::internal {

class AssociatedThreadId {
 public:
  static RefPtr<AssociatedThreadId> CreateUnbound();
  static RefPtr<AssociatedThreadId> CreateBound();

  AssociatedThreadId(const AssociatedThreadId&) = delete;
  AssociatedThreadId& operator=(const AssociatedThreadId&) = delete;

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

  // Binds to the calling thread and takes its sequence token.
  void BindToCurrentThread();

  bool IsBound() const { return bound_thread_id_.load() != 0; }
  // Whether the calling thread is the bound one. Asked on the bound thread
  // while another thread runs a task of the sequence, stops the process.
  bool IsBoundToCurrentThread() const;
  // The check before every access to main-thread-only state: no other
  // thread may be running a task of the sequence synchronously.
  void CheckInSequence() const;

  // Around a synchronous run on a thread other than the bound one.
  void StartInSequenceWithCurrentThread();
  void StopInSequenceWithCurrentThread();

  SequenceToken sequence_token() const { return sequence_token_; }
  uint32_t bound_thread_id() const { return bound_thread_id_.load(); }

 private:
  AssociatedThreadId() = default;
  ~AssociatedThreadId() = default;

  mutable AtomicRefCount ref_count_;
  std::atomic<uint32_t> bound_thread_id_{0};
  std::atomic<uint32_t> in_sequence_thread_id_{0};
  SequenceToken sequence_token_;
};

}  // namespace base::sequence_manager::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_ASSOCIATED_THREAD_ID_H_
