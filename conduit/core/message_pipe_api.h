/*
 * Declares the function table that the message bindings call through, together with the option,
 * signal-state, data-pipe-option and buffer-info records its entries read or fill. A caller
 * fetches the one table from GetMessagePipeSystemApi, can check the leading size word, and then
 * calls entries by pointer, getting results through out-pointers and result codes. Option records
 * open with a byte size, so an entry can refuse a record too short to hold the fields it reads.
 * The static_assert ties the table's byte size to one size word plus one pointer per entry, so
 * adding an entry means changing both that assert and the size value.
 */
#ifndef CONDUIT_CORE_MESSAGE_PIPE_API_H_
#define CONDUIT_CORE_MESSAGE_PIPE_API_H_

// `MessagePipeSystemApi`: the flat table of 46 operations through which the
// message bindings use message pipes, data pipes, shared buffers, traps,
// wrapped handles and invitations. A handle of this table is a handle of
// the node transport: a portal (one end of a message pipe) or a box holding
// one driver object of this core. Every operation checks its arguments and
// answers 3 (invalid argument) for a bad one, leaving its outputs untouched
// unless it says otherwise; 17 (should wait) is this table's own result.
// Entries may be called from any thread once the process's node exists.

#include <cstddef>
#include <cstdint>

#include "conduit/core/conduit_trap.h"
#include "conduit/core/driver_object.h"
#include "conduit/core/invitation.h"
#include "conduit/core/pipe_message.h"
#include "conduit/core/transport.h"
#include "portalnet/api.h"

namespace conduit::core {

using MessageHandle = uintptr_t;

// Options of callers start with these two words.
struct ApiOptions {
  // The caller's byte length of the record; a 4-byte record, too short to hold flags, is refused
  // by the entries that read options, such as BeginWriteData, DuplicateBuffer and
  // CreateInvitation.
  uint32_t struct_size;
  uint32_t flags;
};
// Options flag bit 0 of append (commit the size), get-data (leave the
// handles) and duplicate-buffer (read-only).
inline constexpr uint32_t kOptionsFlag0 = 1;

// Filled by QuerySignals: satisfied_signals are the signals that hold now, satisfiable_signals
// those that still can; the test shows both sets shrinking once the peer is closed and the queue
// drained.
struct SignalsState {
  uint32_t satisfied_signals;
  uint32_t satisfiable_signals;
};

// The element size must be nonzero and must fit in the capacity, so 4-byte elements in a 2-byte
// capacity are refused. A capacity of 0 is accepted at creation.
struct DataPipeOptions {
  uint32_t struct_size;
  uint32_t flags;
  uint32_t element_num_bytes;
  uint32_t capacity_num_bytes;
};

// GetBufferInfo needs struct_size set first and refuses a record of 8 bytes. size comes back as
// the byte count given at creation, 100 for a buffer created with 100.
struct BufferInfo {
  uint32_t struct_size;  // >= 16
  uint32_t reserved;
  uint64_t size;
};

// Quota types of QueryQuota.
inline constexpr uint32_t kQuotaReceiveQueueLength = 0;
// Usage under this type sums the queued payload bytes, so two queued three-byte messages report 6,
// while the queue-length type reports 2 for them.
inline constexpr uint32_t kQuotaReceiveQueueMemorySize = 1;

using ApiHandle = portalnet::ApiHandle;
using ResultCode = portalnet::ResultCode;

// The order of the pointers fixes each entry's offset in the table, which is how callers reach an
// entry; the layout test walks the pointers that follow size in this order.
struct MessagePipeSystemApi {
  // 376 is 8 bytes for this word plus 46 eight-byte pointers, matching the static_assert below.
  uint64_t size;  // 376

  void (*InitializeCore)(const void* options);
  int64_t (*CurrentTime)();
  // Handle 0 is refused. Closing a handle that a trap watches delivers a cancelled event for that
  // trigger.
  ResultCode (*Close)(ApiHandle handle);
  ResultCode (*QuerySignals)(ApiHandle handle, SignalsState* state);
  ResultCode (*CreateMessagePipe)(const void* options, ApiHandle* end0,
                                  ApiHandle* end1);
  // A refused null pipe still consumes the message. Writing from an end whose peer has closed
  // answers failed precondition.
  ResultCode (*WriteMessage)(ApiHandle pipe, MessageHandle message,
                             const void* options);
  // Messages come out in write order. Answers should-wait while the queue is empty and the peer is
  // open, and failed precondition once the queue is empty and the peer has closed.
  ResultCode (*ReadMessage)(ApiHandle pipe, const void* options,
                            MessageHandle* message);
  // Joins two ends so that a message written at the far end of one pipe is read at the far end of
  // the other. Both handles are consumed even on failure: fusing the two ends of one pipe fails,
  // yet the test then treats both as closed.
  ResultCode (*FusePipes)(ApiHandle end0, ApiHandle end1, const void* options);

  ResultCode (*CreateMessage)(const void* options, MessageHandle* message);
  ResultCode (*DestroyMessage)(MessageHandle message);
  ResultCode (*SerializeMessage)(MessageHandle message, const void* options);
  // Grows the payload by additional_payload_size and returns the payload start in *buffer. With
  // kOptionsFlag0 set the size is committed, which the test does before filling the buffer and
  // writing the message; buffer_size may be null.
  ResultCode (*AppendMessageData)(MessageHandle message,
                                  uint32_t additional_payload_size,
                                  const ApiHandle* handles,
                                  uint32_t num_handles,
                                  const ApiOptions* options, void** buffer,
                                  uint32_t* buffer_size);
  // Returns a pointer into the message payload and its byte length; the handle outputs may be null
  // when no handles are expected.
  ResultCode (*GetMessageData)(MessageHandle message, const ApiOptions* options,
                               void** buffer, uint32_t* num_bytes,
                               ApiHandle* handles, uint32_t* num_handles);
  ResultCode (*SetMessageContext)(MessageHandle message, uintptr_t context,
                                  PipeMessage::SerializeFn serializer,
                                  PipeMessage::DestroyFn destructor,
                                  const void* options);
  ResultCode (*GetMessageContext)(MessageHandle message, const void* options,
                                  uintptr_t* context);
  // For a message read from a pipe within this node, the error text goes to the handler set by
  // SetProcessErrorHandler.
  ResultCode (*ReportBadMessage)(MessageHandle message, const char* error,
                                 size_t error_num_bytes, const void* options);

  // Null options give the defaults, under which a single write takes at most 65536 bytes.
  ResultCode (*CreateDataPipe)(const DataPipeOptions* options,
                               ApiHandle* producer, ApiHandle* consumer);
  // *num_bytes is in and out: it carries the bytes offered and comes back holding the bytes taken,
  // so 70000 offered to a default pipe returns 65536.
  ResultCode (*WriteData)(ApiHandle producer, const void* elements,
                          uint32_t* num_bytes, const ApiOptions* options);
  ResultCode (*BeginWriteData)(ApiHandle producer, const ApiOptions* options,
                               void** buffer, uint32_t* buffer_num_bytes);
  // Answers failed precondition when no two-phase write was opened by BeginWriteData.
  ResultCode (*EndWriteData)(ApiHandle producer, uint32_t num_bytes_produced,
                             const void* options);
  // Answers should-wait on an empty pipe. With the all-or-none flag, asking for more than is
  // queued, such as 65537 of 65536 bytes, answers out of range.
  ResultCode (*ReadData)(ApiHandle consumer, const ApiOptions* options,
                         void* elements, uint32_t* num_bytes);
  ResultCode (*BeginReadData)(ApiHandle consumer, const ApiOptions* options,
                              const void** buffer, uint32_t* buffer_num_bytes);
  ResultCode (*EndReadData)(ApiHandle consumer, uint32_t num_bytes_consumed,
                            const void* options);

  // A size that cannot be provided, 1 << 40 bytes in the test, answers resource exhausted rather
  // than invalid argument.
  ResultCode (*CreateSharedBuffer)(uint64_t num_bytes, const void* options,
                                   ApiHandle* buffer);
  // The duplicate maps the same memory: bytes written through one mapping are read through the
  // other. Option flag bit 0 asks for a read-only duplicate.
  ResultCode (*DuplicateBuffer)(ApiHandle buffer, const ApiOptions* options,
                                ApiHandle* new_buffer);
  // A range beyond the region answers resource exhausted. The address returned here is what
  // UnmapBuffer takes.
  ResultCode (*MapBuffer)(ApiHandle buffer, uint64_t offset, uint64_t num_bytes,
                          const void* options, void** address);
  // An address that was never mapped, or one that is already unmapped, is refused as an invalid
  // argument.
  ResultCode (*UnmapBuffer)(void* address);
  ResultCode (*GetBufferInfo)(ApiHandle buffer, const void* options,
                              BufferInfo* info);

  // handler is required; it receives each event the trap delivers.
  ResultCode (*CreateTrap)(ConduitTrapEventHandler handler, const void* options,
                           ApiHandle* trap);
  // context names the trigger within the trap: events carry it and RemoveTrigger looks it up, so
  // reusing a context answers already exists even for another handle. Traps watch pipe ends; a
  // buffer is refused.
  ResultCode (*AddTrigger)(ApiHandle trap, ApiHandle handle, uint32_t signals,
                           uint32_t condition, uintptr_t context,
                           const void* options);
  ResultCode (*RemoveTrigger)(ApiHandle trap, uintptr_t context,
                              const void* options);
  // Arms only when no trigger's condition already holds. Otherwise it answers failed precondition,
  // fills up to *num_blocking_events records, each of which must first carry its struct_size, and
  // writes back the count filled. A trap with no triggers answers not found. Once armed, the trap
  // fires once and is then disarmed.
  ResultCode (*ArmTrap)(ApiHandle trap, const void* options,
                        uint32_t* num_blocking_events,
                        ConduitTrapEvent* blocking_events);

  // The record begins with its size, so an 8-byte record is refused, as is one of type 0.
  // UnwrapHandle hands back the same value.
  ResultCode (*WrapHandle)(const PlatformHandleRecord* platform_handle,
                           const void* options, ApiHandle* handle);
  ResultCode (*UnwrapHandle)(ApiHandle handle, const void* options,
                             PlatformHandleRecord* platform_handle);
  // Rebuilds a buffer from the records, size, id and mode that UnwrapSharedMemoryRegion produced.
  // A null record array, a size of 0 or a record of type 0 is refused.
  ResultCode (*WrapSharedMemoryRegion)(
      const PlatformHandleRecord* platform_handles,
      uint32_t num_platform_handles, uint64_t num_bytes,
      const uint64_t* region_id, uint32_t access_mode, const void* options,
      ApiHandle* buffer);
  // *num_platform_handles is in and out, holding the room in the records array on the way in; room
  // for 0 answers resource exhausted.
  ResultCode (*UnwrapSharedMemoryRegion)(ApiHandle buffer, const void* options,
                                         PlatformHandleRecord* platform_handles,
                                         uint32_t* num_platform_handles,
                                         uint64_t* num_bytes,
                                         uint64_t* region_id,
                                         uint32_t* access_mode);

  ResultCode (*CreateInvitation)(const ApiOptions* options,
                                 ApiHandle* invitation);
  // Attaches a pipe to the invitation under a name. ExtractPipeFromInvitation then hands that
  // name's pipe out once, and a second extraction answers not found.
  ResultCode (*AttachPipeToInvitation)(ApiHandle invitation, const void* name,
                                       uint32_t name_num_bytes,
                                       const ApiOptions* options,
                                       ApiHandle* pipe);
  ResultCode (*ExtractPipeFromInvitation)(ApiHandle invitation,
                                          const void* name,
                                          uint32_t name_num_bytes,
                                          const ApiOptions* options,
                                          ApiHandle* pipe);
  ResultCode (*SendInvitation)(ApiHandle invitation,
                               const ProcessHandleRecord* target_process,
                               const TransportEndpointRecord* endpoint,
                               ProcessErrorHandler error_handler,
                               uintptr_t error_handler_context,
                               const InvitationOptions* options);
  ResultCode (*AcceptInvitation)(const TransportEndpointRecord* endpoint,
                                 const InvitationOptions* options,
                                 ApiHandle* invitation);

  // The test expects unimplemented for a queue-length limit on a message pipe.
  ResultCode (*SetQuota)(ApiHandle handle, uint32_t type, uint64_t limit,
                         const void* options);
  // On a pipe given no limit, the test reads a limit of 0.
  ResultCode (*QueryQuota)(ApiHandle handle, uint32_t type, const void* options,
                           uint64_t* limit, uint64_t* usage);
  void (*Shutdown)(const void* options);
  // A null handler is accepted and clears the previous one.
  ResultCode (*SetProcessErrorHandler)(DefaultProcessErrorHandler handler,
                                       const void* options);
  ResultCode (*ReserveMessageCapacity)(MessageHandle message,
                                       uint32_t payload_size,
                                       uint32_t* buffer_size);
};
static_assert(sizeof(MessagePipeSystemApi) == 8 + 46 * 8);

// The table the bindings are handed; it starts with its size.
const MessagePipeSystemApi& GetMessagePipeSystemApi();

}  // namespace conduit::core

#endif  // CONDUIT_CORE_MESSAGE_PIPE_API_H_
