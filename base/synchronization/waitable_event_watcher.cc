#include "base/synchronization/waitable_event_watcher.h"

#include <utility>

#include "base/check.h"

namespace base {

WaitableEventWatcher::WaitableEventWatcher() = default;

WaitableEventWatcher::~WaitableEventWatcher() = default;

bool WaitableEventWatcher::StartWatching(
    WaitableEvent* event, EventCallback callback,
    RefPtr<SequencedTaskRunner> /*task_runner*/) {
  // A handle that is still being waited for must not be closed under the
  // wait.
  if (watcher_.IsWatching()) watcher_.StopWatching();

  callback_ = std::move(callback);
  event_ = event;

  HANDLE duplicate = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), event->handle(),
                         ::GetCurrentProcess(), &duplicate, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return false;
  }
  {
    const DWORD last_error = ::GetLastError();
    duplicated_event_handle_.Set(duplicate);
    ::SetLastError(last_error);
  }
  return watcher_.WatchOnce(duplicated_event_handle_.Get(), this, FROM_HERE);
}

void WaitableEventWatcher::StopWatching() {
  callback_.Reset();
  event_ = nullptr;
  watcher_.StopWatching();
  duplicated_event_handle_.Close();
}

void WaitableEventWatcher::HandleSignaled(HANDLE /*object*/) {
  WaitableEvent* const event = std::exchange(event_, nullptr);
  EventCallback callback = std::move(callback_);
  CHECK(!callback.is_null()) << "a signal without a callback";
  duplicated_event_handle_.Close();
  // May start a new watch or destroy this watcher.
  std::move(callback).Run(event);
}

}  // namespace base
