/*
 * Keeps a per-thread chain of blocking scopes through g_innermost_blocking_call, and tells the
 * observer only when the outermost scope begins and ends, and when a will-block scope first
 * appears inside may-block ones. Each scope saves the observer that is installed when it opens.
 */
#include "base/threading/scoped_blocking_call.h"

#include <windows.h>

#include <cerrno>

#include "base/trace_event/trace_event.h"

namespace base {

namespace {

constinit thread_local BlockingObserver* g_blocking_observer = nullptr;
constinit thread_local internal::UncheckedScopedBlockingCall*
    g_innermost_blocking_call = nullptr;

}  // namespace

void SetCurrentThreadBlockingObserver(BlockingObserver* observer) {
  g_blocking_observer = observer;
}

namespace internal {

// is_will_block_ is inherited from the enclosing scope, so an upgrade is reported only when the
// first will-block scope opens in a chain.
UncheckedScopedBlockingCall::UncheckedScopedBlockingCall(
    const Location& location, BlockingKind kind, BlockingCallCategory category)
    : observer_(g_blocking_observer),
      enclosing_(g_innermost_blocking_call),
      innermost_slot_(&g_innermost_blocking_call),
      is_will_block_(kind == BlockingKind::kWillBlock ||
                     (enclosing_ && enclosing_->is_will_block_)),
      location_(location),
      category_(category) {
  *innermost_slot_ = this;
  // The observer is the one saved at construction, so installing another observer later does not
  // affect a scope already open.
  if (observer_) {
    if (!enclosing_) {
      observer_->OnBlockingBegin(kind);
    } else if (kind == BlockingKind::kWillBlock &&
               !enclosing_->is_will_block_) {
      observer_->OnBlockingUpgrade();
    }
  }
  TRACE_EVENT_BEGIN("base",
                    category_ == BlockingCallCategory::kRegular
                        ? "ScopedBlockingCall"
                        : "ScopedBlockingCallWithBaseSyncPrimitives",
                    location_);
}

// The previous innermost scope is restored last, so scopes must close in reverse order of opening.
UncheckedScopedBlockingCall::~UncheckedScopedBlockingCall() {
  TRACE_EVENT_END("base");
  // The observer's own system calls must not change what the caller reads
  // from GetLastError or errno right after the blocking call.
  const DWORD last_error = ::GetLastError();
  const int saved_errno = errno;
  ::SetLastError(ERROR_SUCCESS);
  errno = 0;
  // Only the outermost scope reports the end.
  if (observer_ && !enclosing_) {
    observer_->OnBlockingEnd();
  }
  ::SetLastError(last_error);
  errno = saved_errno;
  *innermost_slot_ = enclosing_;
}

}  // namespace internal

ScopedBlockingCall::ScopedBlockingCall(const Location& location,
                                       BlockingKind kind)
    : call_(location, kind, internal::BlockingCallCategory::kRegular) {}

ScopedBlockingCall::~ScopedBlockingCall() = default;

ScopedBlockingCallWithBaseSyncPrimitives::
    ScopedBlockingCallWithBaseSyncPrimitives(const Location& location,
                                             BlockingKind kind)
    : call_(location, kind,
            internal::BlockingCallCategory::kBaseSyncPrimitives) {}

ScopedBlockingCallWithBaseSyncPrimitives::
    ~ScopedBlockingCallWithBaseSyncPrimitives() = default;

}  // namespace base
