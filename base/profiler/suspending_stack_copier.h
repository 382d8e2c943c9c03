#ifndef BASE_PROFILER_SUSPENDING_STACK_COPIER_H_
#define BASE_PROFILER_SUSPENDING_STACK_COPIER_H_

// SuspendingStackCopier: copies a thread's stack by suspending it for the
// length of the copy. Nothing between suspension and resumption allocates
// or takes a lock, so a target holding the heap lock cannot deadlock us.

#include <memory>

#include "base/profiler/suspendable_thread_delegate_win.h"
#include "base/profiler/thread_stack_copier.h"

namespace base {

class SuspendingStackCopier : public ThreadStackCopier {
 public:
  explicit SuspendingStackCopier(
      std::unique_ptr<SuspendableThreadDelegate> delegate);
  ~SuspendingStackCopier() override;

  bool CopyStack(StackCopyBuffer* buffer, uintptr_t* stack_top,
                 TimeTicks* sample_time, CONTEXT* context,
                 StackCopyObserver* observer) override;
  std::vector<uintptr_t> GetRegistersToRewrite(CONTEXT* context) override;
  void SetRewrittenRegisters(CONTEXT* context,
                             const std::vector<uintptr_t>& values) override;

 private:
  const std::unique_ptr<SuspendableThreadDelegate> delegate_;
};

}  // namespace base

#endif  // BASE_PROFILER_SUSPENDING_STACK_COPIER_H_
