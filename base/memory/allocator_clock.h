#ifndef BASE_MEMORY_ALLOCATOR_CLOCK_H_
#define BASE_MEMORY_ALLOCATOR_CLOCK_H_

// The memory allocator's own monotonic clock and processor probe.
//
// The allocator runs before, beneath and during everything else, so it
// keeps a copy of the tick source that depends on nothing that allocates,
// logs or checks: it reads no switch, draws no random number and never
// stops the process. It takes the performance counter only when the
// counter frequency is positive and the time-stamp counter is invariant
// (or the machine is a Hyper-V guest), else the rollover-protected
// millisecond tick.

#include <stdint.h>

#include "base/system/cpu.h"
#include "base/time/time.h"

namespace base::allocator {

// The reduced processor identification of the allocator.
struct AllocatorCpuInfo {
  static AllocatorCpuInfo Construct();
  static AllocatorCpuInfo ConstructFrom(const CpuidSource& source);

  uint32_t signature = 0;
  uint32_t type = 0;
  uint32_t stepping = 0;
  bool has_mmx = false;
  bool has_sse = false;
  bool has_sse2 = false;
  bool has_sse3 = false;
  bool has_ssse3 = false;
  bool has_sse41 = false;
  bool has_sse42 = false;
  bool has_popcnt = false;
  bool has_avx = false;
  bool has_fma3 = false;
  bool has_avx2 = false;
  bool has_pku = false;
  bool has_invariant_tsc = false;
  bool is_running_in_vm = false;
};

// The allocator's monotonic clock.
TimeTicks AllocatorTicksNow();

}  // namespace base::allocator

#endif  // BASE_MEMORY_ALLOCATOR_CLOCK_H_
