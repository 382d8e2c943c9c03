#ifndef BASE_MESSAGE_LOOP_MESSAGE_PUMP_TYPE_H_
#define BASE_MESSAGE_LOOP_MESSAGE_PUMP_TYPE_H_

#include <cstdint>

namespace base {

// What a task-running thread sleeps on between tasks. Only kDefault (an
// event) and kIo (an I/O completion port) are built into the system; kCustom
// exists only through a caller's pump factory, and kUi is reserved.
enum class MessagePumpType : int32_t {
  kDefault = 0,
  kUi = 1,
  kCustom = 2,
  kIo = 3,
};

}  // namespace base

#endif  // BASE_MESSAGE_LOOP_MESSAGE_PUMP_TYPE_H_
