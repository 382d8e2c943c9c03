#ifndef CONDUIT_PUBLIC_CPP_SYSTEM_TRAP_H_
#define CONDUIT_PUBLIC_CPP_SYSTEM_TRAP_H_

// Making a trap of the message-pipe system for a given event handler.

#include "conduit/public/c/system/thunks.h"

namespace conduit {

inline SystemSignalsState SignalsStateOf(const SystemTrapEvent& event) {
  return {event.satisfied_signals, event.satisfiable_signals};
}

// Creates a trap that reports to `handler`. On success the trap that `*slot`
// held (if any) is closed and the new one takes its place; on failure the
// error is returned and `*slot` is left as it was.
SystemResult CreateTrapForHandler(SystemTrapEventHandler handler,
                                  SystemHandle* slot);

}  // namespace conduit

#endif  // CONDUIT_PUBLIC_CPP_SYSTEM_TRAP_H_
