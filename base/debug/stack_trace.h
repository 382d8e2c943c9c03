#ifndef BASE_DEBUG_STACK_TRACE_H_
#define BASE_DEBUG_STACK_TRACE_H_

// A captured call stack: up to `kMaxTraces` return addresses of the thread
// that captured it, innermost first. A plain record, copied whole into
// crash-dump-visible locals by code that stops the process.

#include <cstddef>

namespace base::debug {

class StackTrace {
 public:
  static constexpr size_t kMaxTraces = 250;

  // An empty trace.
  StackTrace() = default;

  // The calling thread's stack, at most `count` frames (capped at
  // kMaxTraces). Never fails; a stack that cannot be walked gives 0 frames.
  static StackTrace Capture(size_t count = kMaxTraces);

  const void* const* addresses() const { return trace_; }
  size_t count() const { return count_; }

 private:
  const void* trace_[kMaxTraces] = {};
  size_t count_ = 0;
};

}  // namespace base::debug

#endif  // BASE_DEBUG_STACK_TRACE_H_
