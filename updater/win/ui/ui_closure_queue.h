#ifndef UPDATER_WIN_UI_UI_CLOSURE_QUEUE_H_
#define UPDATER_WIN_UI_UI_CLOSURE_QUEUE_H_

// Closures posted from any thread to the install user-interface thread as
// thread messages WM_APP + 1. Any process on the desktop can post that
// message to the thread, so the message carries only a key into the set of
// closures this queue posted: the filter runs a closure it finds under its
// key once, and drops (and logs) every other WM_APP + 1.

#include <windows.h>

#include <cstdint>
#include <map>

#include "base/functional/callback.h"
#include "base/synchronization/lock.h"
#include "updater/win/ui/ui_message_loop.h"

namespace updater::ui {

inline constexpr UINT kRunClosureMessage = WM_APP + 1;

class UiClosureQueue : public MessageFilter {
 public:
  // `ui_thread_id` is the thread whose loop has this filter.
  explicit UiClosureQueue(DWORD ui_thread_id);
  ~UiClosureQueue() override;

  DWORD ui_thread_id() const { return ui_thread_id_; }

  // Any thread. False (and the closure dropped) when the message could not
  // be posted.
  bool Post(base::OnceClosure closure);

  // The user-interface thread's filter: takes every WM_APP + 1 thread
  // message.
  bool PreTranslateMessage(MSG* message) override;

  size_t pending_count();

 private:
  const DWORD ui_thread_id_;
  base::Lock lock_;
  std::map<uint64_t, base::OnceClosure> pending_;
};

}  // namespace updater::ui

#endif  // UPDATER_WIN_UI_UI_CLOSURE_QUEUE_H_
