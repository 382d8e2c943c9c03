#ifndef CONDUIT_PUBLIC_C_SYSTEM_THUNKS_H_
#define CONDUIT_PUBLIC_C_SYSTEM_THUNKS_H_

// `SystemThunkTable`: the process-wide copy of the message-pipe system's
// operation table through which the message bindings reach the system. It
// is all zero until the transport's start-up hands its table over with
// `SetSystemThunks`; it is written before any thread uses it and only read
// afterwards, so no lock guards it.
//
// The thunks below forward to the table's slots with their arguments
// unchanged. A thunk whose slot lies beyond the table's size answers
// `kSystemResultUnimplemented`; any thunk called before the table is filled
// stops the process, since nothing can work without the system.

#include <cstddef>
#include <cstdint>

#include "conduit/public/c/system/types.h"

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

// Slot 3. Closes a handle of any kind.
SystemResult CloseConduitHandle(SystemHandle handle);
// Slot 4.
SystemResult QueryHandleSignals(SystemHandle handle,
                                SystemSignalsState* signals_state);
// Slot 5. Two connected pipe ends.
SystemResult CreateMessagePipe(const void* options, SystemHandle* handle0,
                               SystemHandle* handle1);
// Slot 6. The message object belongs to the pipe on success.
SystemResult WriteMessageToPipe(SystemHandle pipe, SystemHandle message,
                                const void* options);
// Slot 7.
SystemResult ReadMessageFromPipe(SystemHandle pipe, const void* options,
                                 SystemHandle* message);
// Slot 8. Joins the peers of the two ends; when that fails, both ends are
// closed and 9 is the answer.
SystemResult FuseMessagePipes(SystemHandle handle0, SystemHandle handle1,
                              const void* options);
// Slot 9.
SystemResult CreateMessageObject(const SystemOptions* options,
                                 SystemHandle* message);
// Slot 10.
SystemResult DestroyMessageObject(SystemHandle message);
// Slot 11.
SystemResult SerializeMessageObject(SystemHandle message, const void* options);
// Slot 12. The handles belong to the message on success.
SystemResult AppendMessageData(SystemHandle message,
                               uint32_t additional_payload_size,
                               const SystemHandle* handles,
                               uint32_t num_handles,
                               const SystemOptions* options, void** buffer,
                               uint32_t* buffer_size);
// Slot 13. 8 when `handles` is too small, with the needed count written to
// `num_handles`.
SystemResult GetMessageData(SystemHandle message, const SystemOptions* options,
                            void** buffer, uint32_t* num_bytes,
                            SystemHandle* handles, uint32_t* num_handles);
// Slot 15. 5 when the message is serialized.
SystemResult GetMessageContext(SystemHandle message, const void* options,
                               uintptr_t* context);
// Slot 16.
SystemResult NotifyBadMessage(SystemHandle message, const char* error,
                              size_t error_num_bytes, const void* options);
// Slots 29 to 32.
SystemResult CreateTrap(SystemTrapEventHandler handler, const void* options,
                        SystemHandle* trap);
SystemResult AddTrapTrigger(SystemHandle trap, SystemHandle handle,
                            SystemSignals signals, uint32_t condition,
                            uintptr_t context, const void* options);
SystemResult RemoveTrapTrigger(SystemHandle trap, uintptr_t context,
                               const void* options);
SystemResult ArmTrap(SystemHandle trap, const void* options,
                     uint32_t* num_blocking_events,
                     SystemTrapEvent* blocking_events);
// Slot 33. A new handle owning the operating-system handle.
SystemResult WrapPlatformHandleRecord(const PlatformHandleRecord* record,
                                      const void* options,
                                      SystemHandle* handle);
// Slot 34. Consumes the handle on success.
SystemResult UnwrapPlatformHandleRecord(SystemHandle handle,
                                        const void* options,
                                        PlatformHandleRecord* record);
// Slots 37 to 41.
SystemResult CreateInvitation(const SystemOptions* options,
                              SystemHandle* invitation);
SystemResult AttachPipeToInvitation(SystemHandle invitation, const void* name,
                                    uint32_t name_num_bytes,
                                    const SystemOptions* options,
                                    SystemHandle* pipe);
SystemResult ExtractPipeFromInvitation(SystemHandle invitation,
                                       const void* name,
                                       uint32_t name_num_bytes,
                                       const SystemOptions* options,
                                       SystemHandle* pipe);
// Consumes the invitation on success.
SystemResult SendInvitation(SystemHandle invitation,
                            const TargetProcessRecord* target_process,
                            const TransportEndpointRecord* endpoint,
                            SystemProcessErrorHandler error_handler,
                            uintptr_t error_handler_context,
                            const SendInvitationOptions* options);
SystemResult AcceptInvitation(const TransportEndpointRecord* endpoint,
                              const AcceptInvitationOptions* options,
                              SystemHandle* invitation);
// Slot 43.
SystemResult QueryQuota(SystemHandle handle, uint32_t quota_type,
                        const void* options, uint64_t* limit, uint64_t* usage);
// Slot 46. 9 once any data was added to the message.
SystemResult ReserveMessageCapacity(SystemHandle message, uint32_t payload_size,
                                    uint32_t* buffer_size);

}  // namespace conduit

#endif  // CONDUIT_PUBLIC_C_SYSTEM_THUNKS_H_
