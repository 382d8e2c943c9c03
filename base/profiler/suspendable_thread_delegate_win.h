#ifndef BASE_PROFILER_SUSPENDABLE_THREAD_DELEGATE_WIN_H_
#define BASE_PROFILER_SUSPENDABLE_THREAD_DELEGATE_WIN_H_

// SuspendableThreadDelegate: access to one thread of this process for the
// stack copier: its handle, stack base, register context and suspension.
// The handle is held for the delegate's life, so the thread id cannot be
// reused by another thread meanwhile. Failing to open the thread stops the
// process: profilers are only made for live threads of this process.

#include <windows.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "base/win/scoped_handle.h"

namespace base {

// Resumes the thread when destroyed, if it was suspended.
class ScopedThreadSuspension {
 public:
  explicit ScopedThreadSuspension(HANDLE thread);
  ScopedThreadSuspension(const ScopedThreadSuspension&) = delete;
  ScopedThreadSuspension& operator=(const ScopedThreadSuspension&) = delete;
  virtual ~ScopedThreadSuspension();

  virtual bool WasSuccessful() const;

 protected:
  // For test doubles: no thread, never successful unless overridden.
  ScopedThreadSuspension();

 private:
  friend class SuspendableThreadDelegate;
  void Suspend();

  HANDLE thread_ = nullptr;
  bool was_successful_ = false;
};

class SuspendableThreadDelegate {
 public:
  explicit SuspendableThreadDelegate(DWORD thread_id);
  SuspendableThreadDelegate(const SuspendableThreadDelegate&) = delete;
  SuspendableThreadDelegate& operator=(const SuspendableThreadDelegate&) =
      delete;
  virtual ~SuspendableThreadDelegate();

  virtual DWORD GetThreadId() const;
  // 0 while the thread's environment block cannot be found or holds no
  // stack yet (a thread that has not started); every copy then fails.
  virtual uintptr_t GetStackBase() const;
  virtual std::vector<uintptr_t> GetRegistersToRewrite(CONTEXT* context);
  virtual void SetRewrittenRegisters(CONTEXT* context,
                                     const std::vector<uintptr_t>& values);
  virtual std::unique_ptr<ScopedThreadSuspension> SuspendThread();
  // Also false once the thread has ended: its context and stack are gone.
  virtual bool GetThreadContext(CONTEXT* context);
  virtual bool CanCopyStack(uintptr_t stack_pointer);

 private:
  const DWORD thread_id_;
  win::ScopedWinHandle thread_;
  mutable uintptr_t stack_base_ = 0;
};

// True when every page of [stack_pointer, stack_base) is committed and
// none is a guard page, so reading the range cannot fault.
bool CanCopyStackRange(uintptr_t stack_pointer, uintptr_t stack_base);

}  // namespace base

#endif  // BASE_PROFILER_SUSPENDABLE_THREAD_DELEGATE_WIN_H_
