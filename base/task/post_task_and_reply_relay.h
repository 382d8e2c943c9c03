#ifndef BASE_TASK_POST_TASK_AND_REPLY_RELAY_H_
#define BASE_TASK_POST_TASK_AND_REPLY_RELAY_H_

// The carrier of one post-task-and-reply: the task goes to the target
// runner, the reply comes back to the runner of the posting sequence.
// Whatever path the relay takes (task run, task dropped unrun, reply post
// refused), its reply is destroyed on the posting sequence, never on the
// target: bound arguments of the reply may only be touched there.
// Move-only; a moved-from relay holds nothing.

#include "base/functional/callback.h"
#include "base/location.h"
#include "base/memory/ref_ptr.h"

namespace base {

class SequencedTaskRunner;

namespace internal {

class PostTaskAndReplyRelay {
 public:
  PostTaskAndReplyRelay(const Location& from_here, OnceClosure task,
                        OnceClosure reply,
                        RefPtr<SequencedTaskRunner> reply_runner);
  PostTaskAndReplyRelay(PostTaskAndReplyRelay&&) noexcept;
  // Not needed, and it would have to move a pending reply to its sequence.
  PostTaskAndReplyRelay& operator=(PostTaskAndReplyRelay&&) = delete;
  PostTaskAndReplyRelay(const PostTaskAndReplyRelay&) = delete;
  PostTaskAndReplyRelay& operator=(const PostTaskAndReplyRelay&) = delete;
  ~PostTaskAndReplyRelay();

  // On the target sequence: runs the task and posts the reply back.
  static void RunTaskAndPostReply(PostTaskAndReplyRelay relay);

 private:
  static void RunReply(PostTaskAndReplyRelay relay);

  Location from_here_;
  OnceClosure task_;
  OnceClosure reply_;
  RefPtr<SequencedTaskRunner> reply_runner_;
};

}  // namespace internal
}  // namespace base

#endif  // BASE_TASK_POST_TASK_AND_REPLY_RELAY_H_
