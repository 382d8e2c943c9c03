/*
 * Holds posts made through PostOrDefer while a scope is open on the thread and makes them, in
 * order, when the outermost scope closes. A thread-local pointer names that outermost scope; inner
 * scopes never replace it, so their posts land in the outer list and wait for it.
 */
#include "base/task/deferred_post_scope.h"

#include <utility>

namespace base {
namespace {

constinit thread_local DeferredPostScope* g_active_scope = nullptr;

}  // namespace

DeferredPostScope::DeferredPostScope() : outermost_(!g_active_scope) {
  if (outermost_) g_active_scope = this;
}

DeferredPostScope::~DeferredPostScope() {
  if (!outermost_) return;
  g_active_scope = nullptr;
  // Posting may defer nothing now: the scope is no longer active.
  std::vector<DeferredPost> deferred = std::move(deferred_);
  for (DeferredPost& post : deferred) {
    post.runner->PostDelayedTask(post.from_here, std::move(post.task),
                                 post.delay);
  }
}

// static
bool DeferredPostScope::PostOrDefer(RefPtr<SequencedTaskRunner> runner,
                                    const Location& from_here, OnceClosure task,
                                    TimeDelta delay) {
  // With no open scope the runner's own answer is returned; a held post answers true whatever the
  // later post returns.
  if (!g_active_scope) {
    return runner->PostDelayedTask(from_here, std::move(task), delay);
  }
  g_active_scope->deferred_.push_back(
      DeferredPost{std::move(runner), from_here, std::move(task), delay});
  return true;
}

// static
bool DeferredPostScope::IsActive() { return g_active_scope != nullptr; }

}  // namespace base
