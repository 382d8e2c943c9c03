#ifndef BASE_TASK_THREAD_POOL_SERVICE_THREAD_H_
#define BASE_TASK_THREAD_POOL_SERVICE_THREAD_H_

// ServiceThread: the thread pool's service thread, which hosts the delayed
// tasks' timer and the thread groups' periodic task-limit adjustment. A
// dedicated thread runs the tasks posted to its single-thread runner in
// order of their run times (posting order among equal times), sleeping on
// an event in between.
//
// Start() once; Stop() (also done by the destructor) ends the thread after
// the running task; later posts are refused and the tasks still waiting
// are destroyed unrun on the stopping thread. The runner may outlive the
// thread object. Start and Stop run on the owning thread; posts come from
// any thread.

#include <memory>
#include <string>

#include "base/memory/ref_ptr.h"
#include "base/task/single_thread_task_runner.h"
#include "base/threading/platform_thread.h"

namespace base::internal {

class ServiceThread : public ThreadEntryDelegate {
 public:
  explicit ServiceThread(std::string name);
  ServiceThread(const ServiceThread&) = delete;
  ServiceThread& operator=(const ServiceThread&) = delete;
  ~ServiceThread() override;

  // False when the thread could not be created.
  bool Start();
  void Stop();
  bool IsRunning() const { return thread_handle_ != nullptr; }

  // Refuses posts before Start and after Stop.
  RefPtr<SingleThreadTaskRunner> task_runner() const;

  // ThreadEntryDelegate:
  void RunThreadBody() override;

 private:
  class Runner;

  const std::string name_;
  const RefPtr<Runner> runner_;
  PlatformThreadHandle thread_handle_ = nullptr;
};

}  // namespace base::internal

#endif  // BASE_TASK_THREAD_POOL_SERVICE_THREAD_H_
