#ifndef BASE_THREADING_SEQUENCE_TOKEN_H_
#define BASE_THREADING_SEQUENCE_TOKEN_H_

// Identities of the sequence and of the task that the calling thread runs.
//
// A `SequenceToken` names a sequence: every task of one sequence runs with
// the same token, whatever thread runs it. A thread that runs no task under
// a `TaskScope` gets a token of its own on first request and keeps it, so a
// plain thread is a sequence of its own. Tokens come from process-wide
// counters starting at 0; -1 is the invalid token.
//
// The current tokens are per-thread values, touched only by their thread.

#include <cstdint>

namespace base {

class SequenceToken {
 public:
  // The invalid token.
  constexpr SequenceToken() = default;

  static SequenceToken Create();
  // The calling thread's current token; a thread without one takes a new
  // token and keeps it.
  static SequenceToken GetForCurrentThread();

  bool IsValid() const { return value_ != -1; }
  int32_t ToInternalValue() const { return value_; }

  // Equal when the values are and this token is valid: an invalid token
  // equals nothing.
  bool operator==(const SequenceToken& other) const {
    return value_ == other.value_ && IsValid();
  }

 private:
  friend class TaskScope;

  explicit constexpr SequenceToken(int32_t value) : value_(value) {}

  int32_t value_ = -1;
};

class TaskToken {
 public:
  constexpr TaskToken() = default;

  static TaskToken Create();
  // The token of the task the calling thread runs; invalid outside tasks.
  static TaskToken GetForCurrentThread();

  bool IsValid() const { return value_ != -1; }
  int32_t ToInternalValue() const { return value_; }
  bool operator==(const TaskToken& other) const {
    return value_ == other.value_ && IsValid();
  }

 private:
  friend class TaskScope;

  explicit constexpr TaskToken(int32_t value) : value_(value) {}

  int32_t value_ = -1;
};

// Marks the calling thread as running a new task of the given sequence for
// the life of the scope; the previous tokens and flags come back at its end.
// Scopes nest and must end in reverse order.
class TaskScope {
 public:
  TaskScope(SequenceToken sequence_token, bool is_single_threaded,
            bool runs_synchronously = false);
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;
  ~TaskScope();

 private:
  const TaskToken previous_task_token_;
  const SequenceToken previous_sequence_token_;
  const bool previous_is_single_threaded_;
  const bool previous_runs_synchronously_;
};

// Whether the current task runs synchronously inside another task.
bool CurrentTaskIsRunningSynchronously();
// Whether the current sequence is bound to one thread; true outside tasks.
bool CurrentSequenceIsSingleThreaded();

}  // namespace base

#endif  // BASE_THREADING_SEQUENCE_TOKEN_H_
