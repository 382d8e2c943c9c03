#ifndef CONDUIT_PUBLIC_CPP_SYSTEM_WAIT_H_
#define CONDUIT_PUBLIC_CPP_SYSTEM_WAIT_H_

// Blocking the calling thread on one handle of the message-pipe system.

#include <cstdint>

#include "conduit/public/c/system/thunks.h"

namespace conduit {

// Blocks until `handle` meets `condition` for `signals` (without a time
// limit). 0 when it does; 9 when it never can (with the current state);
// 1 when the handle was closed meanwhile; 3 for an invalid handle. The
// signals state that ended the wait goes to `state` when given.
SystemResult Wait(SystemHandle handle, uint32_t signals,
                  uint32_t condition = kSystemTriggerWhenSatisfied,
                  SystemSignalsState* state = nullptr);

}  // namespace conduit

#endif  // CONDUIT_PUBLIC_CPP_SYSTEM_WAIT_H_
