#ifndef BASE_TASK_DELAYED_TASK_HANDLE_H_
#define BASE_TASK_DELAYED_TASK_HANDLE_H_

// DelayedTaskHandle: what a cancelable delayed post returns. It owns at most
// one delegate that knows how to cancel the posted task. The handle is
// valid from the post until the task starts running or is cancelled.
// Destroying the handle does not cancel explicitly, but the delegate goes
// with it, so the task will not run either. Use the handle only on the
// sequence that runs the task. Move-only.

#include <memory>

namespace base {

class DelayedTaskHandle {
 public:
  // Implemented by each kind of runner that hands out handles.
  class Delegate {
   public:
    virtual ~Delegate() = default;
    // True while the task can still be cancelled: it has neither started
    // nor been cancelled.
    virtual bool IsValid() const = 0;
    // Makes sure the task never runs.
    virtual void CancelTask() = 0;
  };

  DelayedTaskHandle();
  explicit DelayedTaskHandle(std::unique_ptr<Delegate> delegate);
  DelayedTaskHandle(DelayedTaskHandle&&) noexcept;
  DelayedTaskHandle& operator=(DelayedTaskHandle&&) noexcept;
  DelayedTaskHandle(const DelayedTaskHandle&) = delete;
  DelayedTaskHandle& operator=(const DelayedTaskHandle&) = delete;
  ~DelayedTaskHandle();

  bool IsValid() const;
  // Cancels the task and drops the delegate; harmless on an empty handle.
  void CancelTask();

 private:
  std::unique_ptr<Delegate> delegate_;
};

}  // namespace base

#endif  // BASE_TASK_DELAYED_TASK_HANDLE_H_
