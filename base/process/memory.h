#ifndef BASE_PROCESS_MEMORY_H_
#define BASE_PROCESS_MEMORY_H_

// Ending the process when memory runs out.
//
// `TerminateForOutOfMemory` records the size that could not be had where a
// crash report finds it and raises the non-continuable exception
// `kOomExceptionCode` with three arguments: the size, the total and the
// available page-file bytes (all ones when the memory status is unknown).
// It never returns.

#include <cstddef>
#include <cstdint>

namespace base {

inline constexpr uint32_t kOomExceptionCode = 0xE0000008;

[[noreturn]] void TerminateForOutOfMemory(size_t size);

namespace internal {
// The size of the last failed request, for crash reports.
size_t LastOutOfMemorySize();
}  // namespace internal

}  // namespace base

#endif  // BASE_PROCESS_MEMORY_H_
