#ifndef BASE_TASK_THREAD_POOL_TASK_TRAITS_H_
#define BASE_TASK_THREAD_POOL_TASK_TRAITS_H_

// TaskTraits: what a thread-pool post asks of the pool, six bytes copied
// into every task source: priority, an optional requested thread type (the
// ceiling of the task's priority), shutdown behaviour, thread policy, and
// whether the task may block or wait on synchronisation primitives. Each of
// the first four bytes carries bit 7 when the caller set it explicitly.
//
//   TaskTraits traits = TaskTraits()
//                           .WithPriority(TaskPriority::kBestEffort)
//                           .WithShutdownBehavior(
//                               TaskShutdownBehavior::kBlockShutdown)
//                           .WithMayBlock();
//
// Defaults: user blocking, no thread type, skip on shutdown, prefer
// background, no blocking, no waits.

#include <cstdint>

#include "base/check.h"
#include "base/threading/platform_thread.h"

namespace base {

enum class TaskPriority : uint8_t {
  kBestEffort = 0,
  kUserVisible = 1,
  kUserBlocking = 2,
  kHighest = kUserBlocking,
};

enum class TaskShutdownBehavior : uint8_t {
  // Not waited for; does not start once shutdown has begun.
  kContinueOnShutdown = 0,
  // Does not start once shutdown has begun; a started one is waited for.
  kSkipOnShutdown = 1,
  // Always runs; shutdown waits for it.
  kBlockShutdown = 2,
};

enum class ThreadPolicy : uint8_t {
  kPreferBackground = 0,
  kMustUseForeground = 1,
};

class TaskTraits {
 public:
  constexpr TaskTraits() = default;

  constexpr TaskTraits WithPriority(TaskPriority priority) const {
    TaskTraits traits = *this;
    traits.priority_ = static_cast<uint8_t>(priority) | kExplicitBit;
    return traits;
  }
  constexpr TaskTraits WithThreadType(ThreadType thread_type) const {
    TaskTraits traits = *this;
    traits.thread_type_ = static_cast<uint8_t>(thread_type) | kExplicitBit;
    return traits;
  }
  constexpr TaskTraits WithShutdownBehavior(
      TaskShutdownBehavior behavior) const {
    TaskTraits traits = *this;
    traits.shutdown_behavior_ = static_cast<uint8_t>(behavior) | kExplicitBit;
    return traits;
  }
  constexpr TaskTraits WithThreadPolicy(ThreadPolicy policy) const {
    TaskTraits traits = *this;
    traits.thread_policy_ = static_cast<uint8_t>(policy) | kExplicitBit;
    return traits;
  }
  constexpr TaskTraits WithMayBlock() const {
    TaskTraits traits = *this;
    traits.may_block_ = 1;
    return traits;
  }
  constexpr TaskTraits WithBaseSyncPrimitives() const {
    TaskTraits traits = *this;
    traits.with_sync_primitives_ = 1;
    return traits;
  }

  TaskPriority priority() const {
    const uint8_t value = priority_ & kValueMask;
    CHECK(value <= static_cast<uint8_t>(TaskPriority::kHighest));
    return static_cast<TaskPriority>(value);
  }
  bool priority_set_explicitly() const { return priority_ & kExplicitBit; }
  // Stores a new priority, marked as set explicitly.
  void UpdatePriority(TaskPriority priority) {
    priority_ = static_cast<uint8_t>(priority) | kExplicitBit;
  }

  bool has_thread_type() const { return thread_type_ & kExplicitBit; }
  ThreadType thread_type() const {
    return static_cast<ThreadType>(thread_type_ & kValueMask);
  }
  TaskShutdownBehavior shutdown_behavior() const {
    return static_cast<TaskShutdownBehavior>(shutdown_behavior_ & kValueMask);
  }
  bool shutdown_behavior_set_explicitly() const {
    return shutdown_behavior_ & kExplicitBit;
  }
  ThreadPolicy thread_policy() const {
    return static_cast<ThreadPolicy>(thread_policy_ & kValueMask);
  }
  bool may_block() const { return may_block_ != 0; }
  bool with_base_sync_primitives() const { return with_sync_primitives_ != 0; }

  friend bool operator==(const TaskTraits&, const TaskTraits&) = default;

 private:
  static constexpr uint8_t kExplicitBit = 0x80;
  static constexpr uint8_t kValueMask = 0x7F;

  uint8_t priority_ = static_cast<uint8_t>(TaskPriority::kUserBlocking);
  uint8_t thread_type_ = 0;
  uint8_t shutdown_behavior_ =
      static_cast<uint8_t>(TaskShutdownBehavior::kSkipOnShutdown);
  uint8_t thread_policy_ = 0;
  uint8_t may_block_ = 0;
  uint8_t with_sync_primitives_ = 0;
};
static_assert(sizeof(TaskTraits) == 6);

// The priority a source posted with `traits` from a thread whose posting
// thread type is `posting_thread_type` schedules at: the requested thread
// type capped by the posting thread's type when the traits carry one, else
// the traits' priority. The value ranges over the thread types (0 to 4).
uint32_t EffectivePriority(const TaskTraits& traits,
                           ThreadType posting_thread_type);

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_TASK_TRAITS_H_
