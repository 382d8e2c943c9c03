#ifndef BASE_TASK_DEFERRED_POST_SCOPE_H_
#define BASE_TASK_DEFERRED_POST_SCOPE_H_

// DeferredPostScope: while the outermost scope is open on a thread, posts
// made on that thread through PostOrDefer are held and made, in order, when
// that scope closes. Task queues open one around each post they accept, so
// that code running inside a post (tracing, for one) never re-enters a
// queue's lock. Inner scopes change nothing. Per thread; stack only.

#include <vector>

#include "base/functional/callback.h"
#include "base/location.h"
#include "base/memory/ref_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "base/time/time.h"

namespace base {

class DeferredPostScope {
 public:
  DeferredPostScope();
  DeferredPostScope(const DeferredPostScope&) = delete;
  DeferredPostScope& operator=(const DeferredPostScope&) = delete;
  ~DeferredPostScope();

  // Posts at once, or holds the post when a scope is open on this thread
  // (then answers true: the post will be made when the scope closes).
  static bool PostOrDefer(RefPtr<SequencedTaskRunner> runner,
                          const Location& from_here, OnceClosure task,
                          TimeDelta delay);

  static bool IsActive();

 private:
  struct DeferredPost {
    RefPtr<SequencedTaskRunner> runner;
    Location from_here;
    OnceClosure task;
    TimeDelta delay;
  };

  std::vector<DeferredPost> deferred_;
  bool outermost_;
};

}  // namespace base

#endif  // BASE_TASK_DEFERRED_POST_SCOPE_H_
