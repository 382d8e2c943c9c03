#ifndef BASE_PROFILER_NATIVE_UNWINDER_WIN_H_
#define BASE_PROFILER_NATIVE_UNWINDER_WIN_H_

// NativeUnwinderWin: walks x64 frames of loaded images with the images'
// own unwind tables (RtlLookupFunctionEntry and RtlVirtualUnwind). A
// function without an entry is a leaf: its return address is at Rsp. The
// walk stays inside the copied stack and ends at a zero return address.

#include "base/profiler/frame_unwinder.h"

namespace base {

class NativeUnwinderWin : public FrameUnwinder {
 public:
  bool CanUnwindFrom(const SampledFrame& last_frame) const override;
  UnwindResult TryUnwind(UnwinderSnapshot* snapshot, CONTEXT* context,
                         uintptr_t stack_top,
                         std::vector<SampledFrame>* frames) override;
};

}  // namespace base

#endif  // BASE_PROFILER_NATIVE_UNWINDER_WIN_H_
