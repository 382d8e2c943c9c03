#include "base/task/task_runner.h"

#include <utility>

#include "base/check.h"
#include "base/task/post_task_and_reply_relay.h"
#include "base/task/scoped_thread_pool_post_guard.h"
#include "base/task/sequenced_task_runner.h"

namespace base {

TaskRunner::TaskRunner() = default;

TaskRunner::~TaskRunner() = default;

bool TaskRunner::PostTask(const Location& from_here, OnceClosure task) {
  return PostDelayedTask(from_here, std::move(task), TimeDelta());
}

bool TaskRunner::PostTaskAndReply(const Location& from_here, OnceClosure task,
                                  OnceClosure reply) {
  const bool has_sequenced_context = HasCurrentSequencedTaskRunner();
  RefPtr<SequencedTaskRunner> reply_runner;
  if (has_sequenced_context) reply_runner = GetCurrentSequencedTaskRunner();
  const bool posted = PostTask(
      from_here, BindOnce(&internal::PostTaskAndReplyRelay::RunTaskAndPostReply,
                          internal::PostTaskAndReplyRelay(
                              from_here, std::move(task), std::move(reply),
                              std::move(reply_runner))));
  // A refused post without a reply sequence is tolerated so that shutdown
  // paths stay simple; an accepted one would have nowhere to reply.
  CHECK(!posted || has_sequenced_context);
  return posted;
}

void TaskRunner::AddRef() const { ref_count_.Increment(); }

void TaskRunner::Release() const {
  if (ref_count_.Decrement()) OnDestruct();
}

void TaskRunner::OnDestruct() const { delete this; }

namespace internal {

PostTaskAndReplyRelay::PostTaskAndReplyRelay(
    const Location& from_here, OnceClosure task, OnceClosure reply,
    RefPtr<SequencedTaskRunner> reply_runner)
    : from_here_(from_here),
      task_(std::move(task)),
      reply_(std::move(reply)),
      reply_runner_(std::move(reply_runner)) {}

PostTaskAndReplyRelay::PostTaskAndReplyRelay(
    PostTaskAndReplyRelay&& other) noexcept
    : from_here_(other.from_here_),
      task_(std::move(other.task_)),
      reply_(std::move(other.reply_)),
      reply_runner_(std::move(other.reply_runner_)) {}

PostTaskAndReplyRelay::~PostTaskAndReplyRelay() {
  if (reply_runner_ && reply_ && !reply_runner_->RunsTasksInCurrentSequence()) {
    // Send the reply home to be destroyed there. If even that post is
    // refused the relay is leaked: destroying it here is the one thing that
    // must not happen.
    ScopedThreadPoolPostGuard guard;
    RefPtr<SequencedTaskRunner> reply_runner = reply_runner_;
    auto* homeward = new PostTaskAndReplyRelay(std::move(*this));
    reply_runner->DeleteSoon(from_here_, homeward);
    return;
  }
  reply_runner_.reset();
  reply_.Reset();
  task_.Reset();
}

// static
void PostTaskAndReplyRelay::RunTaskAndPostReply(PostTaskAndReplyRelay relay) {
  CHECK(relay.task_);
  std::move(relay.task_).Run();
  SequencedTaskRunner* reply_runner = relay.reply_runner_.get();
  const Location from_here = relay.from_here_;
  reply_runner->PostTask(
      from_here, BindOnce(&PostTaskAndReplyRelay::RunReply, std::move(relay)));
}

// static
void PostTaskAndReplyRelay::RunReply(PostTaskAndReplyRelay relay) {
  std::move(relay.reply_).Run();
}

}  // namespace internal
}  // namespace base
