#ifndef BASE_PROCESS_MEMORY_H_
#define BASE_PROCESS_MEMORY_H_

// Ending the process when memory runs out. Both functions never return and
// never allocate: they may run with an allocator lock released but the heap
// exhausted.

#include <cstddef>
#include <cstdint>

namespace base {

// The exception code of an out-of-memory stop.
inline constexpr uint32_t kOutOfMemoryExceptionCode = 0xE0000008;

// Records `size` for crash reports and raises the non-continuable
// out-of-memory exception with the size and the page-file totals.
[[noreturn]] void TerminateForOutOfMemory(size_t size);

// Gives the installed out-of-memory hook its say, then terminates as above.
[[noreturn]] void TerminateForOutOfMemoryAfterHook(uint64_t size);

// The run-time library's new-handler of the program: asks for a retry when
// releasing the emergency address-space reservation freed some, else ends
// the process as out of memory.
int OutOfMemoryNewHandler(size_t size);

// Installs OutOfMemoryNewHandler and turns the new mode on, so that failed
// checked allocations call it.
void InstallOutOfMemoryNewHandler();

// Makes a detected corruption of the default heap end the process.
void MakeHeapCorruptionFatal();

}  // namespace base

#endif  // BASE_PROCESS_MEMORY_H_
