#ifndef BASE_TASK_SINGLE_THREAD_EXECUTOR_H_
#define BASE_TASK_SINGLE_THREAD_EXECUTOR_H_

// Turns the calling thread (the main thread of every mode, a service's
// thread) into a task-running thread: a message pump of the chosen kind and
// a sequence manager whose default queue's runner becomes the thread's
// current default. Tasks run while the thread runs a RunLoop.
//
//   SingleThreadExecutor executor(MessagePumpType::kDefault,
//                                 /*is_main_thread=*/true);
//   RunLoop run_loop;
//   ...
//   run_loop.Run();
//
// Lives on the stack of that thread and is destroyed there, after its last
// run loop returned; queued tasks are then destroyed unrun.

#include <memory>

#include "base/memory/ref_ptr.h"
#include "base/message_loop/message_pump_type.h"
#include "base/task/sequence_manager/sequence_manager.h"
#include "base/task/sequence_manager/task_queue.h"
#include "base/task/single_thread_task_runner.h"

namespace base {

class SingleThreadExecutor {
 public:
  explicit SingleThreadExecutor(
      MessagePumpType type = MessagePumpType::kDefault,
      bool is_main_thread = false);
  SingleThreadExecutor(const SingleThreadExecutor&) = delete;
  SingleThreadExecutor& operator=(const SingleThreadExecutor&) = delete;
  ~SingleThreadExecutor();

  const RefPtr<SingleThreadTaskRunner>& task_runner() const;
  sequence_manager::SequenceManager* sequence_manager() const {
    return sequence_manager_.get();
  }
  MessagePumpType type() const { return type_; }

 private:
  std::unique_ptr<sequence_manager::SequenceManager> sequence_manager_;
  sequence_manager::TaskQueueHandle default_task_queue_;
  const MessagePumpType type_;
};

}  // namespace base

#endif  // BASE_TASK_SINGLE_THREAD_EXECUTOR_H_
