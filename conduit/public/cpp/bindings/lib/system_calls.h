/*
 * Wraps a fixed set of message-pipe and message-object operations as inline functions that call
 * through numbered slots of the process's system thunk table. Each wrapper fetches its slot with
 * Slot, casts it to the function type written beside the slot number, and calls it with its
 * arguments unchanged. When the table is too short to hold the slot, the wrapper returns
 * kSystemResultUnimplemented instead of calling anything. The table must be filled in before any
 * wrapper runs, or the process stops.
 */
#ifndef CONDUIT_PUBLIC_CPP_BINDINGS_LIB_SYSTEM_CALLS_H_
#define CONDUIT_PUBLIC_CPP_BINDINGS_LIB_SYSTEM_CALLS_H_

// Interim: the few system operations the message code calls, through the
// process's thunk table, until the system's own typed thunks land.

#include <cstddef>
#include <cstdint>

#include "base/check.h"
#include "conduit/public/c/system/thunks.h"

namespace conduit {

using SystemHandle = uint64_t;
using SystemResult = uint32_t;

inline constexpr SystemResult kSystemResultOk = 0;
inline constexpr SystemResult kSystemResultNotFound = 5;
inline constexpr SystemResult kSystemResultResourceExhausted = 8;
inline constexpr SystemResult kSystemResultFailedPrecondition = 9;
inline constexpr SystemResult kSystemResultUnimplemented = 12;

namespace internal_calls {
// Slot numbers start at 1 and map to slots[n - 1], and the size test runs before the lookup. With
// a size of 40, slot 5 fails the test (40 <= 40) and yields nullptr, while slot 4 passes (32 < 40)
// and reads slots[3].
template <typename Fn>
Fn Slot(size_t n) {
  const SystemThunkTable& table = GetSystemThunks();
  // A zero size means the table was never filled in, which is treated as fatal rather than as a
  // missing slot.
  CHECK(table.size != 0) << "Conduit has not been initialized in this process.";
  if (table.size <= 8 * n) return nullptr;
  return reinterpret_cast<Fn>(table.slots[n - 1]);
}
}  // namespace internal_calls

// Expands to a declaration followed by a return, so it must form the whole body of a function
// returning SystemResult. The type argument must match the function stored in that slot, because
// reinterpret_cast does not check it.
#define CONDUIT_INTERIM_CALL(slot, type, ...)                        \
  auto fn = internal_calls::Slot<type>(slot);                        \
  return fn ? fn(__VA_ARGS__) : kSystemResultUnimplemented

inline SystemResult CloseConduitHandle(SystemHandle h) {
  CONDUIT_INTERIM_CALL(3, SystemResult (*)(SystemHandle), h);
}
inline SystemResult CreateMessagePipe(const void* o, SystemHandle* a,
                                      SystemHandle* b) {
  CONDUIT_INTERIM_CALL(
      5, SystemResult (*)(const void*, SystemHandle*, SystemHandle*), o, a, b);
}
inline SystemResult WriteMessageToPipe(SystemHandle p, SystemHandle m,
                                       const void* o) {
  CONDUIT_INTERIM_CALL(
      6, SystemResult (*)(SystemHandle, SystemHandle, const void*), p, m, o);
}
inline SystemResult ReadMessageFromPipe(SystemHandle p, const void* o,
                                        SystemHandle* m) {
  CONDUIT_INTERIM_CALL(
      7, SystemResult (*)(SystemHandle, const void*, SystemHandle*), p, o, m);
}
inline SystemResult CreateMessageObject(const void* o, SystemHandle* m) {
  CONDUIT_INTERIM_CALL(9, SystemResult (*)(const void*, SystemHandle*), o, m);
}
inline SystemResult DestroyMessageObject(SystemHandle m) {
  CONDUIT_INTERIM_CALL(10, SystemResult (*)(SystemHandle), m);
}
inline SystemResult SerializeMessageObject(SystemHandle m, const void* o) {
  CONDUIT_INTERIM_CALL(11, SystemResult (*)(SystemHandle, const void*), m, o);
}
// Each argument is forwarded in order; the wrapper checks neither the pointers nor the counts.
inline SystemResult AppendMessageData(SystemHandle m, uint32_t n,
                                      const SystemHandle* h, uint32_t nh,
                                      const void* o, void** b, uint32_t* c) {
  CONDUIT_INTERIM_CALL(
      12,
      SystemResult (*)(SystemHandle, uint32_t, const SystemHandle*, uint32_t,
                       const void*, void**, uint32_t*),
      m, n, h, nh, o, b, c);
}
inline SystemResult GetMessageData(SystemHandle m, const void* o, void** b,
                                   uint32_t* n, SystemHandle* h,
                                   uint32_t* nh) {
  CONDUIT_INTERIM_CALL(13,
                       SystemResult (*)(SystemHandle, const void*, void**,
                                        uint32_t*, SystemHandle*, uint32_t*),
                       m, o, b, n, h, nh);
}
inline SystemResult GetMessageContext(SystemHandle m, const void* o,
                                      uintptr_t* c) {
  CONDUIT_INTERIM_CALL(
      15, SystemResult (*)(SystemHandle, const void*, uintptr_t*), m, o, c);
}
inline SystemResult NotifyBadMessage(SystemHandle m, const char* t,
                                     uint32_t n, const void* o) {
  CONDUIT_INTERIM_CALL(
      16, SystemResult (*)(SystemHandle, const char*, size_t, const void*), m,
      t, n, o);
}
// Slot 46 lies far past the others, so a table too short for it makes this call alone return
// kSystemResultUnimplemented while lower slots still work.
inline SystemResult ReserveMessageCapacity(SystemHandle m, uint32_t n,
                                           uint32_t* c) {
  CONDUIT_INTERIM_CALL(
      46, SystemResult (*)(SystemHandle, uint32_t, uint32_t*), m, n, c);
}

#undef CONDUIT_INTERIM_CALL

}  // namespace conduit

#endif  // CONDUIT_PUBLIC_CPP_BINDINGS_LIB_SYSTEM_CALLS_H_
