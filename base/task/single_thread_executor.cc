/*
 * Assembles a thread's task machinery: a pump of the chosen type, a sequence manager told that
 * type and whether this is the main thread, and a default queue whose runner the manager makes its
 * default. Teardown drops the queue before the manager.
 */
#include "base/task/single_thread_executor.h"

#include <utility>

#include "base/message_loop/message_pump.h"

namespace base {

SingleThreadExecutor::SingleThreadExecutor(MessagePumpType type,
                                           bool is_main_thread)
    : type_(type) {
  std::unique_ptr<MessagePump> pump = CreateMessagePump(type);
  sequence_manager::SequenceManagerSettings settings;
  settings.message_pump_type = static_cast<int32_t>(type);
  settings.is_main_thread = is_main_thread;
  sequence_manager_ = sequence_manager::CreateSequenceManager(settings);
  default_task_queue_ = sequence_manager_->CreateTaskQueue(
      sequence_manager::DefaultTaskQueueSpec());
  sequence_manager_->SetDefaultTaskRunner(default_task_queue_->task_runner());
  // The pump is bound last, after the default queue and its runner are in place.
  sequence_manager_->BindToMessagePump(std::move(pump));
}

SingleThreadExecutor::~SingleThreadExecutor() {
  // Shuts the queue down (its tasks die unrun) before the manager goes.
  default_task_queue_.reset();
  sequence_manager_.reset();
}

const RefPtr<SingleThreadTaskRunner>& SingleThreadExecutor::task_runner()
    const {
  return default_task_queue_->task_runner();
}

}  // namespace base
