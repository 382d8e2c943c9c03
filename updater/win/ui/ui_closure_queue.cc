/*
 * Keeps each posted closure in a locked map under a random nonzero key and sends only the key as a
 * thread message. The user-interface thread's filter then removes the entry under that key and
 * runs it.
 */
#include "updater/win/ui/ui_closure_queue.h"

#include <utility>

#include "base/logging.h"
#include "base/rand_util.h"

namespace updater::ui {

UiClosureQueue::UiClosureQueue(DWORD ui_thread_id)
    : ui_thread_id_(ui_thread_id) {}

UiClosureQueue::~UiClosureQueue() = default;

bool UiClosureQueue::Post(base::OnceClosure closure) {
  uint64_t key;
  {
    base::AutoLock hold(lock_);
    // Random keys: another process can neither guess one to run a pending
    // closure out of turn nor tell how many were posted.
    do {
      key = base::RandomUInt64();
    } while (key == 0 || pending_.count(key));
    // The entry must exist before the message is posted, because the user-interface thread may
    // fetch it before Post returns.
    pending_.emplace(key, std::move(closure));
  }
  if (::PostThreadMessageW(ui_thread_id_, kRunClosureMessage, 0,
                           static_cast<LPARAM>(key))) {
    return true;
  }
  PLOG(ERROR) << "Cannot post to the user-interface thread";
  // No message will ever ask for this key, so the closure is dropped here.
  base::AutoLock hold(lock_);
  pending_.erase(key);
  return false;
}

bool UiClosureQueue::PreTranslateMessage(MSG* message) {
  if (message->message != kRunClosureMessage || message->hwnd) return false;
  base::OnceClosure closure;
  // Post always sends wParam 0 to this thread, so any other thread or wParam cannot carry one of
  // its keys.
  if (::GetCurrentThreadId() == ui_thread_id_ && message->wParam == 0) {
    base::AutoLock hold(lock_);
    auto it = pending_.find(static_cast<uint64_t>(message->lParam));
    if (it != pending_.end()) {
      closure = std::move(it->second);
      pending_.erase(it);
    }
  }
  if (!closure) {
    LOG(WARNING) << "Dropped a user-interface message that no closure of "
                    "this process sent: wParam "
                 << message->wParam << ", lParam " << message->lParam;
    return true;
  }
  // Runs after the entry is erased and outside the lock, so it runs at most once and may Post
  // again.
  std::move(closure).Run();
  return true;
}

size_t UiClosureQueue::pending_count() {
  base::AutoLock hold(lock_);
  return pending_.size();
}

}  // namespace updater::ui
