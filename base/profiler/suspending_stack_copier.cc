/*
 * Takes one sample of a thread's stack. It suspends the thread, reads its registers, checks that
 * the stack fits the buffer and is readable, and copies it with its pointers moved into the
 * buffer. It then resumes the thread and moves the saved registers into the copy. Everything
 * specific to the thread goes through the delegate.
 */
#include "base/profiler/suspending_stack_copier.h"

#include <utility>

namespace base {

SuspendingStackCopier::SuspendingStackCopier(
    std::unique_ptr<SuspendableThreadDelegate> delegate)
    : delegate_(std::move(delegate)) {}

SuspendingStackCopier::~SuspendingStackCopier() = default;

bool SuspendingStackCopier::CopyStack(StackCopyBuffer* buffer,
                                      uintptr_t* stack_top,
                                      TimeTicks* sample_time, CONTEXT* context,
                                      StackCopyObserver* observer) {
  // Read before the suspension, so any query GetStackBase makes runs while the target is still
  // running.
  const uintptr_t base = delegate_->GetStackBase();
  uintptr_t bottom = 0;
  uintptr_t copy_start = 0;
  bool copied = false;
  {
    std::unique_ptr<ScopedThreadSuspension> suspension =
        delegate_->SuspendThread();
    *sample_time = TimeTicksNow();
    if (suspension->WasSuccessful() && delegate_->GetThreadContext(context)) {
      bottom = context->Rsp;
      // Unsigned: a stack pointer above the base gives a huge size. The
      // copy keeps the source's offset modulo 16, which must fit as well.
      const uintptr_t used = base - bottom;
      // Example: a buffer of 256 and a stack pointer 8 mod 16 allow at most 248 used bytes, since
      // 256 + 8 exceeds 256 but 248 + 8 does not.
      if (used <= buffer->size() && used + (bottom & 15) <= buffer->size() &&
          delegate_->CanCopyStack(bottom)) {
        observer->CaptureWhileSuspended();
        // The copy happens inside the scope; the thread resumes when suspension is destroyed at
        // its end.
        copy_start =
            CopyStackAndRewritePointers(bottom, base, 16, buffer->data());
        copied = true;
      }
    }
  }
  if (!copied) return false;
  *stack_top = copy_start + (base - bottom);
  std::vector<uintptr_t> registers = GetRegistersToRewrite(context);
  // After resumption, each saved register that pointed into the original stack is moved by the
  // same offset as the copied pointers; other values, such as the fake delegate's Rbx of 0x1234,
  // come back unchanged.
  for (uintptr_t& value : registers)
    value = TranslateStackPointer(bottom, base, copy_start, value);
  SetRewrittenRegisters(context, registers);
  return true;
}

std::vector<uintptr_t> SuspendingStackCopier::GetRegistersToRewrite(
    CONTEXT* context) {
  return delegate_->GetRegistersToRewrite(context);
}

void SuspendingStackCopier::SetRewrittenRegisters(
    CONTEXT* context, const std::vector<uintptr_t>& values) {
  delegate_->SetRewrittenRegisters(context, values);
}

}  // namespace base
