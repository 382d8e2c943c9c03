#ifndef BASE_SEQUENCE_CHECKER_H_
#define BASE_SEQUENCE_CHECKER_H_

// `SequenceBindingChecker` lets an object that must be used on one sequence
// verify that it is:
//
//   CHECK(checker_.CalledOnBoundSequence());
//
// The checker binds itself to the constructing sequence (a plain thread is a
// sequence of its own). `Detach` unbinds it, and the next check binds it to
// the caller's sequence, so that an object can move. While its bound thread
// ends and its thread-local storage is torn down, checks on that thread pass
// (so that objects destroyed at thread exit can check), after which the
// sequence binding is dropped and only that thread passes.
//
// Thread-safe: two threads racing for the first check after a detach bind
// it exactly once, and the loser's check fails.

#include <cstdint>

#include "base/synchronization/lock.h"

namespace base {

class SequenceBindingChecker {
 public:
  SequenceBindingChecker();
  SequenceBindingChecker(const SequenceBindingChecker&) = delete;
  SequenceBindingChecker& operator=(const SequenceBindingChecker&) = delete;
  ~SequenceBindingChecker() = default;

  [[nodiscard]] bool CalledOnBoundSequence();
  void Detach();

 private:
  void BindLocked();

  Lock lock_;
  int32_t bound_token_ = -1;
  uint32_t bound_thread_id_ = 0;
};

}  // namespace base

#endif  // BASE_SEQUENCE_CHECKER_H_
