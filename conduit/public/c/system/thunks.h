#ifndef CONDUIT_PUBLIC_C_SYSTEM_THUNKS_H_
#define CONDUIT_PUBLIC_C_SYSTEM_THUNKS_H_

// `SystemThunkTable`: the process-wide copy of the message-pipe system's
// operation table through which the message bindings reach the system. It
// is all zero until the transport's start-up hands its table over with
// `SetSystemThunks`; it is written before any thread uses it and only read
// afterwards, so no lock guards it.

#include <cstdint>

namespace conduit {

inline constexpr uint32_t kSystemThunkSlotCount = 46;

struct SystemThunkTable {
  // Bytes of the table, this word included; 0 until the table is filled.
  uint32_t size;
  uint32_t reserved;
  // Slot n (1-based) lies 8·n bytes from the start: `slots[n - 1]`.
  const void* slots[kSystemThunkSlotCount];
};
static_assert(sizeof(SystemThunkTable) == 376);

// Copies the whole table. Called by the transport's start-up before any
// binding uses a thunk.
void SetSystemThunks(const SystemThunkTable& table);

const SystemThunkTable& GetSystemThunks();

}  // namespace conduit

#endif  // CONDUIT_PUBLIC_C_SYSTEM_THUNKS_H_
