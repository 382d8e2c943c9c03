#ifndef COMPONENTS_NAMED_CONDUIT_IPC_SERVER_RECEIVER_SET_H_
#define COMPONENTS_NAMED_CONDUIT_IPC_SERVER_RECEIVER_SET_H_

#include <cstdint>

namespace named_conduit {

// Names one receiver of a set: ids start at 1 and are never reused within
// a set; 0 names none.
using ReceiverId = uint64_t;

}  // namespace named_conduit

#endif  // COMPONENTS_NAMED_CONDUIT_IPC_SERVER_RECEIVER_SET_H_
