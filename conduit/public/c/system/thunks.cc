/*
 * Keeps the process's copy of the system operation table and routes each public entry point to a
 * fixed slot of it through one template, Forward. SetSystemThunks copies the table in once, before
 * any thread calls a thunk; after that, thunks only read it, with no lock. Forward stops the
 * process if the table was never set. It answers kSystemResultUnimplemented when the slot lies
 * past the table's recorded size or is null. Otherwise it calls the slot with the thunk's
 * arguments and returns its result unchanged.
 */
#include "conduit/public/c/system/thunks.h"

#include <cstring>

#include "base/logging.h"

namespace conduit {
namespace {

// Zero-initialized, so size reads 0 until SetSystemThunks runs; Forward relies on that to tell
// that no table was set.
SystemThunkTable g_thunks = {};

// Calls slot `kSlot` as a `Result(Args...)`. The table is read without a
// lock: it is written once, before any thread gets here.
template <size_t kSlot, typename... Args>
SystemResult Forward(Args... args) {
  // Keeps kSlot - 1 inside slots, so the read below never leaves the array.
  static_assert(kSlot >= 1 && kSlot <= kSystemThunkSlotCount);
  const uint32_t size = g_thunks.size;
  if (size == 0) {
    LOG(FATAL) << "Conduit has not been initialized in this process. You "
                  "must call "
               << "conduit::core::Init() as an embedder.";
  }
  const void* slot = g_thunks.slots[kSlot - 1];
  // Slot n sits at bytes 8·n to 8·n+7, after the size and reserved words, so it needs size > 8·n.
  // Slot 46 needs more than 368: a 368-byte table answers 12, while a full 376-byte one reaches
  // it. Slot 43 needs more than 344.
  if (size <= 8 * kSlot || !slot) return kSystemResultUnimplemented;
  using Operation = SystemResult (*)(Args...);
  // Args are deduced from the thunk's declared parameters, so the pointer type repeats the thunk's
  // signature; the function in the slot must have exactly that signature and argument order.
  return reinterpret_cast<Operation>(const_cast<void*>(slot))(args...);
}

}  // namespace

void SetSystemThunks(const SystemThunkTable& table) {
  // Copies all 376 bytes whatever table.size says; size alone decides which slots Forward will
  // call.
  std::memcpy(&g_thunks, &table, sizeof(g_thunks));
}

// A reference to the live global, so it reflects any later SetSystemThunks.
const SystemThunkTable& GetSystemThunks() { return g_thunks; }

SystemResult CloseConduitHandle(SystemHandle handle) {
  // The number is the slot position in the provider's table; changing it sends the call to a
  // different operation through the same cast.
  return Forward<3>(handle);
}

SystemResult QueryHandleSignals(SystemHandle handle,
                                SystemSignalsState* signals_state) {
  return Forward<4>(handle, signals_state);
}

SystemResult CreateMessagePipe(const void* options, SystemHandle* handle0,
                               SystemHandle* handle1) {
  return Forward<5>(options, handle0, handle1);
}

SystemResult WriteMessageToPipe(SystemHandle pipe, SystemHandle message,
                                const void* options) {
  return Forward<6>(pipe, message, options);
}

SystemResult ReadMessageFromPipe(SystemHandle pipe, const void* options,
                                 SystemHandle* message) {
  return Forward<7>(pipe, options, message);
}

SystemResult FuseMessagePipes(SystemHandle handle0, SystemHandle handle1,
                              const void* options) {
  return Forward<8>(handle0, handle1, options);
}

SystemResult CreateMessageObject(const SystemOptions* options,
                                 SystemHandle* message) {
  return Forward<9>(options, message);
}

SystemResult DestroyMessageObject(SystemHandle message) {
  return Forward<10>(message);
}

SystemResult SerializeMessageObject(SystemHandle message, const void* options) {
  return Forward<11>(message, options);
}

SystemResult AppendMessageData(SystemHandle message,
                               uint32_t additional_payload_size,
                               const SystemHandle* handles,
                               uint32_t num_handles,
                               const SystemOptions* options, void** buffer,
                               uint32_t* buffer_size) {
  return Forward<12>(message, additional_payload_size, handles, num_handles,
                     options, buffer, buffer_size);
}

SystemResult GetMessageData(SystemHandle message, const SystemOptions* options,
                            void** buffer, uint32_t* num_bytes,
                            SystemHandle* handles, uint32_t* num_handles) {
  return Forward<13>(message, options, buffer, num_bytes, handles, num_handles);
}

SystemResult GetMessageContext(SystemHandle message, const void* options,
                               uintptr_t* context) {
  // Numbering follows the table, so slot 14 has no thunk in this file.
  return Forward<15>(message, options, context);
}

SystemResult NotifyBadMessage(SystemHandle message, const char* error,
                              size_t error_num_bytes, const void* options) {
  return Forward<16>(message, error, error_num_bytes, options);
}

SystemResult CreateTrap(SystemTrapEventHandler handler, const void* options,
                        SystemHandle* trap) {
  // Trap operations start at slot 29, so under Forward's size check a table of 232 bytes or less
  // answers 12 for CreateTrap.
  return Forward<29>(handler, options, trap);
}

SystemResult AddTrapTrigger(SystemHandle trap, SystemHandle handle,
                            SystemSignals signals, uint32_t condition,
                            uintptr_t context, const void* options) {
  return Forward<30>(trap, handle, signals, condition, context, options);
}

SystemResult RemoveTrapTrigger(SystemHandle trap, uintptr_t context,
                               const void* options) {
  return Forward<31>(trap, context, options);
}

SystemResult ArmTrap(SystemHandle trap, const void* options,
                     uint32_t* num_blocking_events,
                     SystemTrapEvent* blocking_events) {
  return Forward<32>(trap, options, num_blocking_events, blocking_events);
}

SystemResult WrapPlatformHandleRecord(const PlatformHandleRecord* record,
                                      const void* options,
                                      SystemHandle* handle) {
  return Forward<33>(record, options, handle);
}

SystemResult UnwrapPlatformHandleRecord(SystemHandle handle,
                                        const void* options,
                                        PlatformHandleRecord* record) {
  return Forward<34>(handle, options, record);
}

SystemResult CreateInvitation(const SystemOptions* options,
                              SystemHandle* invitation) {
  return Forward<37>(options, invitation);
}

SystemResult AttachPipeToInvitation(SystemHandle invitation, const void* name,
                                    uint32_t name_num_bytes,
                                    const SystemOptions* options,
                                    SystemHandle* pipe) {
  return Forward<38>(invitation, name, name_num_bytes, options, pipe);
}

SystemResult ExtractPipeFromInvitation(SystemHandle invitation,
                                       const void* name,
                                       uint32_t name_num_bytes,
                                       const SystemOptions* options,
                                       SystemHandle* pipe) {
  return Forward<39>(invitation, name, name_num_bytes, options, pipe);
}

SystemResult SendInvitation(SystemHandle invitation,
                            const TargetProcessRecord* target_process,
                            const TransportEndpointRecord* endpoint,
                            SystemProcessErrorHandler error_handler,
                            uintptr_t error_handler_context,
                            const SendInvitationOptions* options) {
  return Forward<40>(invitation, target_process, endpoint, error_handler,
                     error_handler_context, options);
}

SystemResult AcceptInvitation(const TransportEndpointRecord* endpoint,
                              const AcceptInvitationOptions* options,
                              SystemHandle* invitation) {
  return Forward<41>(endpoint, options, invitation);
}

SystemResult QueryQuota(SystemHandle handle, uint32_t quota_type,
                        const void* options, uint64_t* limit, uint64_t* usage) {
  // Slot 43 lies at bytes 344 to 351, so a table of 345 bytes or more reaches it.
  return Forward<43>(handle, quota_type, options, limit, usage);
}

SystemResult ReserveMessageCapacity(SystemHandle message, uint32_t payload_size,
                                    uint32_t* buffer_size) {
  // Slot 46 is the last slot, so only tables longer than 368 bytes reach it, and a table holds at
  // most 376.
  return Forward<46>(message, payload_size, buffer_size);
}

}  // namespace conduit
