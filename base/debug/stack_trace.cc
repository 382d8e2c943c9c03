#include "base/debug/stack_trace.h"

#include <windows.h>

#include <algorithm>

namespace base::debug {

// static
StackTrace StackTrace::Capture(size_t count) {
  StackTrace trace;
  const DWORD wanted = static_cast<DWORD>(std::min(count, kMaxTraces));
  // Skip this function's own frame.
  trace.count_ = ::RtlCaptureStackBackTrace(
      1, wanted, const_cast<void**>(trace.trace_), nullptr);
  return trace;
}

}  // namespace base::debug
