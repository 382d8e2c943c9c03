#ifndef BASE_THREADING_SCOPED_BLOCKING_CALL_H_
#define BASE_THREADING_SCOPED_BLOCKING_CALL_H_

// Scopes that announce blocking work on the calling thread.
//
// Every operation that may block (file and registry access, child
// processes, waits) opens a `ScopedBlockingCall`; waits on events, locks,
// condition variables and thread joins open a
// `ScopedBlockingCallWithBaseSyncPrimitives`. The outermost scope of a
// thread tells the thread's `BlockingObserver` (thread-pool workers have
// one) that the thread blocks, so that the pool can add a worker in its
// place; a will-block scope inside a may-block one upgrades the
// announcement. Scopes nest on one thread and must close in reverse order.
// Closing a scope keeps the caller's last Windows error and errno, so that a
// caller reads its blocking call's own error right after the scope.

#include "base/location.h"

namespace base {

enum class BlockingKind {
  // The work may block: a file access that is probably cached.
  kMayBlock = 0,
  // The work will block: a wait for another thread or process.
  kWillBlock = 1,
};

// Told, on the blocking thread, when the thread enters and leaves blocking
// work. Implemented by the thread pool, which does its own locking.
class BlockingObserver {
 public:
  virtual ~BlockingObserver() = default;
  // The thread entered its outermost blocking scope.
  virtual void OnBlockingBegin(BlockingKind kind) = 0;
  // A will-block scope opened inside a may-block one.
  virtual void OnBlockingUpgrade() = 0;
  // The outermost scope closed.
  virtual void OnBlockingEnd() = 0;
};

// Installs (or, with null, removes) the calling thread's observer.
void SetCurrentThreadBlockingObserver(BlockingObserver* observer);

namespace internal {

enum class BlockingCallCategory { kRegular, kBaseSyncPrimitives };

// The bookkeeping shared by both scope kinds.
class UncheckedScopedBlockingCall {
 public:
  UncheckedScopedBlockingCall(const Location& location, BlockingKind kind,
                              BlockingCallCategory category);
  UncheckedScopedBlockingCall(const UncheckedScopedBlockingCall&) = delete;
  UncheckedScopedBlockingCall& operator=(const UncheckedScopedBlockingCall&) =
      delete;
  ~UncheckedScopedBlockingCall();

 private:
  BlockingObserver* const observer_;
  UncheckedScopedBlockingCall* const enclosing_;
  UncheckedScopedBlockingCall** const innermost_slot_;
  const bool is_will_block_;
  const Location location_;
  const BlockingCallCategory category_;
};

}  // namespace internal

class ScopedBlockingCall {
 public:
  ScopedBlockingCall(const Location& location, BlockingKind kind);
  ScopedBlockingCall(const ScopedBlockingCall&) = delete;
  ScopedBlockingCall& operator=(const ScopedBlockingCall&) = delete;
  ~ScopedBlockingCall();

 private:
  internal::UncheckedScopedBlockingCall call_;
};

class ScopedBlockingCallWithBaseSyncPrimitives {
 public:
  ScopedBlockingCallWithBaseSyncPrimitives(const Location& location,
                                           BlockingKind kind);
  ScopedBlockingCallWithBaseSyncPrimitives(
      const ScopedBlockingCallWithBaseSyncPrimitives&) = delete;
  ScopedBlockingCallWithBaseSyncPrimitives& operator=(
      const ScopedBlockingCallWithBaseSyncPrimitives&) = delete;
  ~ScopedBlockingCallWithBaseSyncPrimitives();

 private:
  internal::UncheckedScopedBlockingCall call_;
};

}  // namespace base

#endif  // BASE_THREADING_SCOPED_BLOCKING_CALL_H_
