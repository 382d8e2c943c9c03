#ifndef BASE_PROFILER_STACK_COPY_BUFFER_H_
#define BASE_PROFILER_STACK_COPY_BUFFER_H_

// StackCopyBuffer: a 16-byte aligned block that receives a copy of another
// thread's stack. The sampling thread keeps one of DefaultSize bytes; a walk
// handed to another sequence takes a clone of exactly the used part.
// Allocation never fails: exhaustion stops the process.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace base {

class StackCopyBuffer {
 public:
  static constexpr size_t DefaultSize = 0x200000;

  // A buffer of DefaultSize bytes.
  static std::unique_ptr<StackCopyBuffer> Create();

  // `size` must not be 0.
  explicit StackCopyBuffer(size_t size);
  StackCopyBuffer(const StackCopyBuffer&) = delete;
  StackCopyBuffer& operator=(const StackCopyBuffer&) = delete;
  ~StackCopyBuffer();

  size_t size() const { return size_; }
  uintptr_t* data() const { return data_; }

 private:
  const size_t size_;
  uintptr_t* const data_;
};

}  // namespace base

#endif  // BASE_PROFILER_STACK_COPY_BUFFER_H_
