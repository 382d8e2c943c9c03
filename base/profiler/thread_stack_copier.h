#ifndef BASE_PROFILER_THREAD_STACK_COPIER_H_
#define BASE_PROFILER_THREAD_STACK_COPIER_H_

// ThreadStackCopier: copies the stack of one thread into a StackCopyBuffer,
// rewriting every word that points into the copied range so the copy can be
// walked after the thread runs again. `CloneStack` moves such a copy into a
// buffer of its own, again rewriting its internal pointers.

#include <windows.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "base/profiler/stack_copy_buffer.h"
#include "base/time/time.h"

namespace base {

// Told while the target thread is suspended. Implementations must neither
// allocate nor wait for a lock: the suspended thread may hold either.
class StackCopyObserver {
 public:
  virtual ~StackCopyObserver() = default;
  virtual void CaptureWhileSuspended() = 0;
};

class ThreadStackCopier {
 public:
  virtual ~ThreadStackCopier() = default;

  // Copies the stack into `buffer`. On success `*stack_top` is one past the
  // copy's last byte and `context`'s stack registers point into the copy.
  // `*sample_time` is set whether or not the copy succeeds.
  virtual bool CopyStack(StackCopyBuffer* buffer, uintptr_t* stack_top,
                         TimeTicks* sample_time, CONTEXT* context,
                         StackCopyObserver* observer) = 0;

  // Rbx, Rbp and Rsp, in that order.
  virtual std::vector<uintptr_t> GetRegistersToRewrite(CONTEXT* context) = 0;
  virtual void SetRewrittenRegisters(CONTEXT* context,
                                     const std::vector<uintptr_t>& values) = 0;

  // Copies [buffer->data(), *stack_top) into a new buffer of exactly that
  // size, moving `*stack_top` and `context`'s stack registers with it.
  std::unique_ptr<StackCopyBuffer> CloneStack(const StackCopyBuffer& buffer,
                                              uintptr_t* stack_top,
                                              CONTEXT* context);
};

// Maps `value` from [bottom, top) into the copy starting at `copy_start`;
// other values are returned unchanged.
uintptr_t TranslateStackPointer(uintptr_t bottom, uintptr_t top,
                                uintptr_t copy_start, uintptr_t value);

// Copies [bottom, top) to `destination` at the same offset modulo
// `alignment`, rewriting words that point into the source range. Returns
// where the copy starts.
uintptr_t CopyStackAndRewritePointers(uintptr_t bottom, uintptr_t top,
                                      size_t alignment, uintptr_t* destination);

}  // namespace base

#endif  // BASE_PROFILER_THREAD_STACK_COPIER_H_
