#ifndef CONDUIT_PUBLIC_C_SYSTEM_TYPES_H_
#define CONDUIT_PUBLIC_C_SYSTEM_TYPES_H_

// The values and fixed-layout records that cross between the message
// bindings and the message-pipe system through the thunks. Every record
// starts with its own size in bytes so that either side can tell which
// fields the other knows.

#include <cstdint>

namespace conduit {

// A message pipe end, a message object, a trap, an invitation or a wrapped
// operating-system handle inside the system; 0 is no handle.
using SystemHandle = uint64_t;
inline constexpr SystemHandle kInvalidSystemHandle = 0;

// Result of a system operation.
using SystemResult = uint32_t;
inline constexpr SystemResult kSystemResultOk = 0;
inline constexpr SystemResult kSystemResultCancelled = 1;
inline constexpr SystemResult kSystemResultUnknown = 2;
inline constexpr SystemResult kSystemResultInvalidArgument = 3;
inline constexpr SystemResult kSystemResultNotFound = 5;
inline constexpr SystemResult kSystemResultAlreadyExists = 6;
// An output array was too small; the needed count has been written back.
inline constexpr SystemResult kSystemResultResourceExhausted = 8;
inline constexpr SystemResult kSystemResultFailedPrecondition = 9;
// The operation is missing from the process's table.
inline constexpr SystemResult kSystemResultUnimplemented = 12;
inline constexpr SystemResult kSystemResultShouldWait = 17;

// Handle signals.
using SystemSignals = uint32_t;
inline constexpr SystemSignals kSystemSignalReadable = 1;
inline constexpr SystemSignals kSystemSignalWritable = 2;
inline constexpr SystemSignals kSystemSignalPeerClosed = 4;
inline constexpr SystemSignals kSystemSignalNewDataReadable = 8;
inline constexpr SystemSignals kSystemSignalPeerRemote = 16;
inline constexpr SystemSignals kSystemSignalQuotaExceeded = 32;

struct SystemSignalsState {
  SystemSignals satisfied;
  SystemSignals satisfiable;
};

// Quota types of QueryQuota.
inline constexpr uint32_t kQuotaTypeReceiveQueueLength = 0;
inline constexpr uint32_t kQuotaTypeReceiveQueueMemorySize = 1;

// Options of the operations that take {size, flags}.
struct SystemOptions {
  uint32_t struct_size;  // 8
  uint32_t flags;
};
// AppendMessageData: no further appends once set.
inline constexpr uint32_t kAppendMessageDataCommitSize = 1;

// Trap events and trigger conditions.
struct SystemTrapEvent {
  uint32_t struct_size;  // 32
  uint32_t flags;        // kSystemTrapEventWithinApiCall
  uint64_t trigger_context;
  SystemResult result;  // 0, 1 cancelled, 9 can never be satisfied
  SystemSignals satisfied_signals;
  SystemSignals satisfiable_signals;
  uint32_t padding;
};
static_assert(sizeof(SystemTrapEvent) == 32);
inline constexpr uint32_t kSystemTrapEventWithinApiCall = 1;
using SystemTrapEventHandler = void (*)(const SystemTrapEvent* event);
inline constexpr uint32_t kSystemTriggerWhenUnsatisfied = 0;
inline constexpr uint32_t kSystemTriggerWhenSatisfied = 1;

// An operating-system handle on its way into or out of the system.
struct PlatformHandleRecord {
  uint32_t struct_size;  // 16 when written
  uint32_t type;         // kPlatformHandleRecordType*
  uint64_t value;        // the Windows handle, sign-extended from 32 bits
};
static_assert(sizeof(PlatformHandleRecord) == 16);
inline constexpr uint32_t kPlatformHandleRecordTypeInvalid = 0;
inline constexpr uint32_t kPlatformHandleRecordTypeWindows = 3;

// The pipe an invitation travels on.
struct TransportEndpointRecord {
  uint32_t struct_size;  // 24
  uint32_t type;         // 0: channel
  uint32_t num_platform_handles;
  uint32_t padding;
  const PlatformHandleRecord* platform_handles;
};
static_assert(sizeof(TransportEndpointRecord) == 24);

// The process an invitation is sent to, when the caller knows it.
struct TargetProcessRecord {
  uint32_t struct_size;  // 16
  uint32_t flags;        // 0
  uint64_t process;      // the process handle value
};
static_assert(sizeof(TargetProcessRecord) == 16);

struct SendInvitationOptions {
  uint32_t struct_size;  // 24
  uint32_t flags;        // kSendInvitationIsolated and extra flags
  // Only with kSendInvitationIsolated; else null and 0.
  const char* connection_name;
  uint32_t connection_name_length;
  uint32_t padding;
};
static_assert(sizeof(SendInvitationOptions) == 24);
inline constexpr uint32_t kSendInvitationIsolated = 1;

struct AcceptInvitationOptions {
  uint32_t struct_size;  // 8
  uint32_t flags;        // kAcceptInvitationIsolated
};
inline constexpr uint32_t kAcceptInvitationIsolated = 1;

struct ProcessErrorDetailsRecord {
  uint32_t struct_size;  // 24
  uint32_t error_message_length;
  const char* error_message;
  uint32_t flags;
};
using SystemProcessErrorHandler =
    void (*)(uintptr_t context, const ProcessErrorDetailsRecord* details);

}  // namespace conduit

#endif  // CONDUIT_PUBLIC_C_SYSTEM_TYPES_H_
