/*
 * Walks x64 frames of loaded images. Each pass either applies the image's unwind data or treats
 * the function as a leaf, then records the new frame with its module. The walk stops at a zero
 * return address, aborts when the stack pointer leaves the copy or fails to grow, and hands over
 * at the first frame that is outside a loaded image.
 */
#include "base/profiler/native_unwinder_win.h"

#include <windows.h>

#include "base/profiler/module_cache.h"

namespace base {

bool NativeUnwinderWin::CanUnwindFrom(const SampledFrame& last_frame) const {
  return last_frame.module && last_frame.module->IsLoadedImage();
}

UnwindResult NativeUnwinderWin::TryUnwind(UnwinderSnapshot*, CONTEXT* context,
                                          uintptr_t stack_top,
                                          std::vector<SampledFrame>* frames) {
  // Bounds of the copy: unwinding must never read outside it.
  const uintptr_t stack_bottom = context->Rsp;
  while (true) {
    const uintptr_t previous_rsp = context->Rsp;
    // The whole 8-byte slot at Rsp must lie in the copy, because the leaf path reads it.
    if (context->Rsp < stack_bottom || context->Rsp + 8 > stack_top)
      return UnwindResult::kAborted;
    DWORD64 image_base = 0;
    PRUNTIME_FUNCTION entry =
        ::RtlLookupFunctionEntry(context->Rip, &image_base, nullptr);
    if (entry) {
      void* handler_data = nullptr;
      DWORD64 establisher_frame = 0;
      ::RtlVirtualUnwind(UNW_FLAG_NHANDLER, image_base, context->Rip, entry,
                         context, &handler_data, &establisher_frame, nullptr);
    } else {
      // With no unwind entry, the function is a leaf: its return address sits at Rsp and is popped
      // here.
      context->Rip = *reinterpret_cast<const DWORD64*>(context->Rsp);
      context->Rsp += 8;
    }
    if (context->Rip == 0) return UnwindResult::kCompleted;
    // Each frame lies above the one it called.
    if (context->Rsp <= previous_rsp || context->Rsp > stack_top)
      return UnwindResult::kAborted;
    frames->emplace_back(context->Rip,
                         module_cache()->FindOrCreateModule(context->Rip));
    // This frame stays in the list, and the result lets the walk loop offer it to another
    // unwinder.
    if (!frames->back().module || !frames->back().module->IsLoadedImage())
      return UnwindResult::kUnrecognizedFrame;
  }
}

}  // namespace base
