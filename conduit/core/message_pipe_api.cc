/*
 * Implements the message-pipe system API as a table of plain functions over the portal driver's
 * node transport API. Message pipes are driver portals used directly. Data pipes, shared buffers,
 * traps, wrapped platform handles and invitations are driver objects kept in boxes. Each entry
 * point peeks a box for the kind it expects and reports any other handle as an invalid argument.
 * Messages are heap PipeMessage objects named by their MessageHandle: WriteMessage turns them into
 * parcels and ReadMessage rebuilds them from parcels, and some driver results are mapped to this
 * API's codes on the way. GetMessagePipeSystemApi builds the table once and returns that same
 * instance every time.
 */
#include "conduit/core/message_pipe_api.h"

#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/memory/shared_memory_region.h"
#include "base/notreached.h"
#include "base/time/time.h"
#include "conduit/core/data_pipe.h"
#include "conduit/core/transport_init.h"
#include "portalnet/portal_traps.h"

namespace conduit::core {
namespace {

constexpr ResultCode kOk = portalnet::kResultOk;
constexpr ResultCode kInvalid = portalnet::kResultInvalidArgument;

// Shorthand for the node's transport API, which every call below goes through.
const portalnet::NodeTransportApi& Api() { return GetNodeTransportApi(); }

// The boxed driver object of `kind` behind `handle`, borrowed; null for any
// other handle.
template <typename T>
T* Peek(ApiHandle handle, DriverObject::Kind kind) {
  // Zero is turned away before the driver is asked. A handle that is not a box, such as a portal,
  // gives null.
  DriverObject* object = handle ? PeekBoxedDriverObject(handle) : nullptr;
  // The kind tag is what allows the static_cast below. A box of any other kind gives null instead
  // of a pointer of the wrong type.
  if (!object || object->kind() != kind) return nullptr;
  return static_cast<T*>(object);
}

DataPipe* PeekDataPipe(ApiHandle handle, DataPipe::EndpointType type) {
  DataPipe* pipe = Peek<DataPipe>(handle, DriverObject::Kind::kDataPipe);
  // The endpoint type is also checked, so a consumer passed to a write call, or a producer passed
  // to a read call, is refused.
  if (!pipe || pipe->endpoint_type() != type) return nullptr;
  return pipe;
}

// Null options pass. Only a record that is present but smaller than ApiOptions is refused.
bool OptionsTooSmall(const ApiOptions* options) {
  return options && options->struct_size < sizeof(ApiOptions);
}

uint32_t OptionFlags(const ApiOptions* options) {
  return options ? options->flags : 0;
}

// --- Core and message pipes -------------------------------------------------

void InitializeCore(const void*) {
  NOTREACHED() << "the core is set up at process start";
}

int64_t CurrentTime() {
  // Microseconds since the Windows epoch.
  return base::TimeNow().ToDeltaSinceWindowsEpoch().InMicroseconds();
}

ResultCode Close(ApiHandle handle) {
  if (!handle) return kInvalid;
  return Api().Close(handle, 0, nullptr);
}

ResultCode QuerySignals(ApiHandle handle, SignalsState* state) {
  if (!handle || !state) return kInvalid;
  // A box is answered only if it holds a data pipe; any other box kind is invalid. A handle that
  // is not a box is queried as a portal.
  if (portalnet::ApiObject::As<portalnet::Box>(handle)) {
    DataPipe* pipe = Peek<DataPipe>(handle, DriverObject::Kind::kDataPipe);
    if (!pipe) return kInvalid;
    // Updates from the peer are flushed first, so the signals reflect the peer's latest writes and
    // reads.
    pipe->FlushUpdatesFromPeer();
    uint32_t satisfied = 0;
    uint32_t satisfiable = 0;
    if (!pipe->GetSignals(&satisfied, &satisfiable)) return kInvalid;
    state->satisfied_signals = satisfied;
    state->satisfiable_signals = satisfiable;
    return kOk;
  }
  portalnet::PortalStatus status = {};
  status.size = sizeof(status);
  const ResultCode result =
      Api().QueryPortalStatus(handle, 0, nullptr, &status);
  if (result != kOk) return result;
  // Example: with the peer open, a live portal and two queued parcels, satisfied is writable plus
  // readable. Satisfiable is writable, peer-closed, peer-remote, quota-exceeded and readable. If
  // the peer has closed, writable gives way to peer-closed in both sets. Readable stays
  // satisfiable unless the portal is dead.
  const bool peer_closed = status.flags & portalnet::kPortalStatusPeerClosed;
  uint32_t satisfied = peer_closed ? kSignalPeerClosed : kSignalWritable;
  if (status.num_local_parcels > 0) satisfied |= kSignalReadable;
  uint32_t satisfiable = peer_closed
                             ? kSignalPeerClosed | kSignalQuotaExceeded
                             : kSignalWritable | kSignalPeerClosed |
                                   kSignalPeerRemote | kSignalQuotaExceeded;
  if (!(status.flags & portalnet::kPortalStatusDead))
    satisfiable |= kSignalReadable;
  state->satisfied_signals = satisfied;
  state->satisfiable_signals = satisfiable;
  return kOk;
}

ResultCode CreateMessagePipe(const void*, ApiHandle* end0, ApiHandle* end1) {
  if (!end0 || !end1) return kInvalid;
  return Api().OpenPortals(GetNode(), 0, nullptr, end0, end1);
}

ResultCode WriteMessage(ApiHandle pipe, MessageHandle message_handle,
                        const void*) {
  // Ownership is taken at once, so the message is destroyed on every return path, including the
  // invalid-argument ones. The only exception is when it moves into a box.
  std::unique_ptr<PipeMessage> message(PipeMessage::FromHandle(message_handle));
  if (!pipe || !message) return kInvalid;

  if (message->has_context()) {
    // Boxed whole: a reader in this process gets this very object back.
    const ApiHandle box = PipeMessage::BoxMessage(std::move(message));
    if (!box) return kInvalid;
    // Zero bytes of data and one handle, the box that holds the message.
    const ResultCode result = Api().Put(pipe, nullptr, 0, &box, 1, 0, nullptr);
    // The message now lives in the box, so on failure the box is closed rather than left open.
    if (result != kOk) Api().Close(box, 0, nullptr);
    return result;
  }

  if (!message->parcel() && message->data().empty() &&
      message->handles().empty()) {
    // Never given data: a lazy serializer may still be there.
    message->Serialize();
  }
  // If this step fails, the call reports an invalid argument and the message is destroyed all the
  // same.
  if (!message->AttachDataPipePortals()) return kInvalid;
  const std::vector<ApiHandle>& handles = message->handles();
  const ResultCode result =
      Api().Put(pipe, message->data().data(), message->data().size(),
                handles.data(), handles.size(), 0, nullptr);
  // A missing portal maps to failed precondition, and a full one maps to should-wait.
  if (result == portalnet::kResultNotFound)
    return portalnet::kResultFailedPrecondition;
  if (result == portalnet::kResultResourceExhausted) return kResultShouldWait;
  // This happens only after a successful Put. On failure the message keeps its handles until it is
  // destroyed.
  if (result == kOk) message->ForgetHandles();  // The parcel's now.
  return result;
}

ResultCode ReadMessage(ApiHandle pipe, const void*, MessageHandle* out) {
  if (!pipe || !out) return kInvalid;
  ApiHandle parcel = 0;
  const ResultCode result =
      Api().Get(pipe, portalnet::kGetPartial, nullptr, nullptr, nullptr,
                nullptr, nullptr, &parcel);
  if (result == portalnet::kResultUnavailable) return kResultShouldWait;
  if (result == portalnet::kResultNotFound)
    return portalnet::kResultFailedPrecondition;
  if (result != kOk) return result;
  auto message = std::make_unique<PipeMessage>();
  message->AdoptParcel(parcel);
  // UnwrapFrom may return a different message: the boxed original written by a sender in this
  // process. Null from it is reported as an internal error.
  message = PipeMessage::UnwrapFrom(std::move(message));
  if (!message) return portalnet::kResultInternal;
  *out = message.release()->handle();
  return kOk;
}

ResultCode FusePipes(ApiHandle end0, ApiHandle end1, const void*) {
  if (!end0 || !end1) return kInvalid;
  // The ends are consumed either way: they are merged on success and both closed on failure.
  if (Api().MergePortals(end0, end1, 0, nullptr) == kOk) return kOk;
  Api().Close(end0, 0, nullptr);
  Api().Close(end1, 0, nullptr);
  return portalnet::kResultFailedPrecondition;
}

// --- Messages ---------------------------------------------------------------

ResultCode CreateMessage(const void*, MessageHandle* message) {
  if (!message) return kInvalid;
  *message = (new PipeMessage())->handle();
  return kOk;
}

ResultCode DestroyMessage(MessageHandle message) {
  if (!message) return kInvalid;
  delete PipeMessage::FromHandle(message);
  return kOk;
}

ResultCode SerializeMessage(MessageHandle message, const void*) {
  if (!message) return kInvalid;
  return PipeMessage::FromHandle(message)->Serialize();
}

ResultCode AppendMessageData(MessageHandle message, uint32_t extra_bytes,
                             const ApiHandle* handles, uint32_t num_handles,
                             const ApiOptions* options, void** buffer,
                             uint32_t* buffer_size) {
  if (!message) return kInvalid;
  // kOptionsFlag0 is passed as a bool. Null options give false here, while GetMessageData below
  // passes the negation, so there null options give true.
  return PipeMessage::FromHandle(message)->AppendData(
      extra_bytes, handles, num_handles, buffer, buffer_size,
      (OptionFlags(options) & kOptionsFlag0) != 0);
}

ResultCode GetMessageData(MessageHandle message, const ApiOptions* options,
                          void** buffer, uint32_t* num_bytes,
                          ApiHandle* handles, uint32_t* num_handles) {
  if (!message) return kInvalid;
  return PipeMessage::FromHandle(message)->GetData(
      buffer, num_bytes, handles, num_handles,
      !(OptionFlags(options) & kOptionsFlag0));
}

ResultCode SetMessageContext(MessageHandle message, uintptr_t context,
                             PipeMessage::SerializeFn serializer,
                             PipeMessage::DestroyFn destructor, const void*) {
  if (!message) return kInvalid;
  return PipeMessage::FromHandle(message)->SetContext(context, serializer,
                                                      destructor);
}

ResultCode GetMessageContext(MessageHandle message, const void*,
                             uintptr_t* context) {
  if (!message || !context) return kInvalid;
  const PipeMessage* m = PipeMessage::FromHandle(message);
  if (!m->has_context()) return portalnet::kResultNotFound;
  *context = m->context();
  return kOk;
}

ResultCode ReportBadMessage(MessageHandle message, const char* error,
                            size_t error_num_bytes, const void*) {
  if (!message) return kInvalid;
  // A null error is allowed only with zero length. An empty text is built in its place, since
  // std::string cannot read from null.
  CHECK(error || error_num_bytes == 0);
  const std::string text(error ? error : "", error ? error_num_bytes : 0);
  const ApiHandle parcel = PipeMessage::FromHandle(message)->parcel();
  // A received message has a parcel, and it is rejected through the driver. A message that was
  // never sent, or a failed Reject, goes to the default process error handler. Both paths return
  // ok.
  if (parcel) {
    // The driver owns the context string from here on.
    auto* context = new std::string("Received bad user message: " + text);
    if (Api().Reject(parcel, reinterpret_cast<uintptr_t>(context), 0,
                     nullptr) == kOk) {
      return kOk;
    }
    delete context;
  }
  InvokeDefaultProcessErrorHandler(text);
  return kOk;
}

ResultCode ReserveMessageCapacity(MessageHandle message, uint32_t size,
                                  uint32_t* buffer_size) {
  if (!message) return kInvalid;
  return PipeMessage::FromHandle(message)->ReserveCapacity(size, buffer_size);
}

// --- Data pipes -------------------------------------------------------------

constexpr uint32_t kDefaultElementSize = 1;
// 64 KiB.
constexpr uint32_t kDefaultCapacity = 64 * 1024;

ResultCode CreateDataPipe(const DataPipeOptions* options, ApiHandle* producer,
                          ApiHandle* consumer) {
  if (!producer || !consumer) return kInvalid;
  uint32_t element_size = kDefaultElementSize;
  uint32_t capacity = kDefaultCapacity;
  if (options) {
    // The element size is always taken from the options, even when it is zero, but a capacity of
    // zero keeps the default. Example: element size 4 and capacity 0 give 4 and 65536. Element
    // size 0, or 100000 against the default capacity, is invalid.
    if (options->struct_size < sizeof(DataPipeOptions)) return kInvalid;
    element_size = options->element_num_bytes;
    if (options->capacity_num_bytes) capacity = options->capacity_num_bytes;
  }
  if (element_size == 0 || element_size > capacity) return kInvalid;
  std::optional<DataPipe::Pair> pair =
      DataPipe::CreatePair(element_size, capacity);
  // A pair that cannot be created is reported as resource exhausted.
  if (!pair) return portalnet::kResultResourceExhausted;
  *producer = BoxDriverObject(std::move(pair->producer));
  *consumer = BoxDriverObject(std::move(pair->consumer));
  return kOk;
}

ResultCode WriteData(ApiHandle producer, const void* elements,
                     uint32_t* num_bytes, const ApiOptions* options) {
  DataPipe* pipe = PeekDataPipe(producer, DataPipe::EndpointType::kProducer);
  if (!pipe || !num_bytes) return kInvalid;
  return pipe->WriteData(elements, num_bytes, OptionFlags(options));
}

ResultCode BeginWriteData(ApiHandle producer, const ApiOptions* options,
                          void** buffer, uint32_t* buffer_num_bytes) {
  DataPipe* pipe = PeekDataPipe(producer, DataPipe::EndpointType::kProducer);
  if (!pipe || !buffer || !buffer_num_bytes || OptionsTooSmall(options))
    return kInvalid;
  return pipe->BeginWriteData(buffer, buffer_num_bytes);
}

ResultCode EndWriteData(ApiHandle producer, uint32_t num_bytes, const void*) {
  DataPipe* pipe = PeekDataPipe(producer, DataPipe::EndpointType::kProducer);
  if (!pipe) return kInvalid;
  return pipe->EndWriteData(num_bytes);
}

ResultCode ReadData(ApiHandle consumer, const ApiOptions* options,
                    void* elements, uint32_t* num_bytes) {
  DataPipe* pipe = PeekDataPipe(consumer, DataPipe::EndpointType::kConsumer);
  if (!pipe || !num_bytes) return kInvalid;
  return pipe->ReadData(elements, num_bytes, OptionFlags(options));
}

ResultCode BeginReadData(ApiHandle consumer, const ApiOptions*,
                         const void** buffer, uint32_t* buffer_num_bytes) {
  DataPipe* pipe = PeekDataPipe(consumer, DataPipe::EndpointType::kConsumer);
  if (!pipe || !buffer || !buffer_num_bytes) return kInvalid;
  return pipe->BeginReadData(buffer, buffer_num_bytes);
}

ResultCode EndReadData(ApiHandle consumer, uint32_t num_bytes, const void*) {
  DataPipe* pipe = PeekDataPipe(consumer, DataPipe::EndpointType::kConsumer);
  if (!pipe) return kInvalid;
  return pipe->EndReadData(num_bytes);
}

// --- Shared buffers ---------------------------------------------------------

SharedBuffer* PeekSharedBuffer(ApiHandle handle) {
  return Peek<SharedBuffer>(handle, DriverObject::Kind::kSharedBuffer);
}

ResultCode CreateSharedBuffer(uint64_t num_bytes, const void*,
                              ApiHandle* buffer) {
  if (!buffer) return kInvalid;
  base::SharedMemoryRegion region =
      base::SharedMemoryRegion::CreateWritable(num_bytes);
  if (!region.IsValid()) return portalnet::kResultResourceExhausted;
  *buffer = BoxDriverObject(SharedBuffer::MakeForRegion(std::move(region)));
  return kOk;
}

ResultCode DuplicateBuffer(ApiHandle buffer, const ApiOptions* options,
                           ApiHandle* new_buffer) {
  SharedBuffer* shared = PeekSharedBuffer(buffer);
  if (!shared || !new_buffer || OptionsTooSmall(options)) return kInvalid;
  ResultCode result = kOk;
  base::RefPtr<SharedBuffer> duplicate =
      shared->Duplicate((OptionFlags(options) & kOptionsFlag0) != 0, &result);
  if (!duplicate) return result;
  *new_buffer = BoxDriverObject(std::move(duplicate));
  return kOk;
}

ResultCode MapBuffer(ApiHandle buffer, uint64_t offset, uint64_t num_bytes,
                     const void*, void** address) {
  SharedBuffer* shared = PeekSharedBuffer(buffer);
  if (!shared || !address) return kInvalid;
  base::RefPtr<SharedBufferMapping> mapping = SharedBufferMapping::Create(
      *shared,
      SharedBufferMapping::Range{offset, static_cast<size_t>(num_bytes)});
  if (!mapping) return portalnet::kResultResourceExhausted;
  *address = mapping->address();
  // The mapping is registered under its address. UnmapBufferEntry later hands that same address to
  // UnmapBuffer.
  RegisterMapping(std::move(mapping));
  return kOk;
}

ResultCode UnmapBufferEntry(void* address) { return UnmapBuffer(address); }

ResultCode GetBufferInfo(ApiHandle buffer, const void*, BufferInfo* info) {
  SharedBuffer* shared = PeekSharedBuffer(buffer);
  // The caller's info must state a struct_size of at least the full record; only `size` is
  // written.
  if (!shared || !info || info->struct_size < sizeof(BufferInfo))
    return kInvalid;
  info->size = shared->region().size();
  return kOk;
}

ResultCode WrapSharedMemoryRegion(const PlatformHandleRecord* handles,
                                  uint32_t num_handles, uint64_t num_bytes,
                                  const uint64_t* region_id,
                                  uint32_t access_mode, const void*,
                                  ApiHandle* buffer) {
  // region_id points at two values, high then low. Zero bytes, and any record set that
  // CreateForPlatformHandles refuses, are invalid.
  if (!handles || num_bytes == 0 || !region_id || !buffer) return kInvalid;
  base::RefPtr<SharedBuffer> shared = SharedBuffer::CreateForPlatformHandles(
      std::span<const PlatformHandleRecord>(handles, num_handles), num_bytes,
      region_id[0], region_id[1], access_mode);
  if (!shared) return kInvalid;
  *buffer = BoxDriverObject(std::move(shared));
  return kOk;
}

ResultCode UnwrapSharedMemoryRegion(ApiHandle buffer, const void*,
                                    PlatformHandleRecord* handles,
                                    uint32_t* num_handles, uint64_t* num_bytes,
                                    uint64_t* region_id,
                                    uint32_t* access_mode) {
  if (!handles || !num_handles || !num_bytes || !region_id || !access_mode ||
      !PeekSharedBuffer(buffer)) {
    return kInvalid;
  }
  // There must be room for one record. Example: with *num_handles 0, it is set to 1 and resource
  // exhausted is returned before anything is unboxed, so the buffer handle stays valid.
  if (*num_handles < 1) {
    *num_handles = 1;
    return portalnet::kResultResourceExhausted;
  }
  // Unboxing consumes the caller's handle. After success, the platform handle in handles[0]
  // belongs to the caller.
  base::RefPtr<DriverObject> object = UnboxDriverObject(buffer);
  base::SharedMemoryRegion region =
      static_cast<SharedBuffer*>(object.get())->TakeRegion();
  *num_bytes = region.size();
  // A region without a guid reports both halves as 0.
  region_id[0] = region.guid() ? region.guid()->high() : 0;
  region_id[1] = region.guid() ? region.guid()->low() : 0;
  *access_mode = static_cast<uint32_t>(region.mode());
  handles[0].size = sizeof(PlatformHandleRecord);
  handles[0].type = kPlatformHandleTypeWindows;
  handles[0].value =
      reinterpret_cast<uintptr_t>(region.TakeHandle().TakePointer());
  *num_handles = 1;
  return kOk;
}

// --- Traps ------------------------------------------------------------------

ConduitTrap* PeekTrap(ApiHandle handle) {
  return Peek<ConduitTrap>(handle, DriverObject::Kind::kTrap);
}

ResultCode CreateTrap(ConduitTrapEventHandler handler, const void*,
                      ApiHandle* trap) {
  if (!handler || !trap) return kInvalid;
  *trap = BoxDriverObject(base::MakeRefCounted<ConduitTrap>(handler));
  return kOk;
}

ResultCode AddTrigger(ApiHandle trap, ApiHandle handle, uint32_t signals,
                      uint32_t condition, uintptr_t context, const void*) {
  ConduitTrap* t = PeekTrap(trap);
  if (!t) return kInvalid;
  return t->AddTrigger(handle, signals, condition, context);
}

ResultCode RemoveTrigger(ApiHandle trap, uintptr_t context, const void*) {
  ConduitTrap* t = PeekTrap(trap);
  if (!t) return kInvalid;
  return t->RemoveTrigger(context);
}

ResultCode ArmTrap(ApiHandle trap, const void*, uint32_t* num_events,
                   ConduitTrapEvent* events) {
  ConduitTrap* t = PeekTrap(trap);
  if (!t) return kInvalid;
  return t->Arm(events, num_events);
}

// --- Platform handles and invitations --------------------------------------

ResultCode WrapHandle(const PlatformHandleRecord* record, const void*,
                      ApiHandle* handle) {
  if (!record || record->size < sizeof(PlatformHandleRecord) || !handle)
    return kInvalid;
  // A record whose handle is not valid is refused before anything is boxed.
  base::win::ScopedWinHandle platform = HandleFromRecord(record);
  if (!platform.IsValid()) return kInvalid;
  *handle = BoxDriverObject(
      base::MakeRefCounted<WrappedPlatformHandle>(std::move(platform)));
  return kOk;
}

ResultCode UnwrapHandle(ApiHandle handle, const void*,
                        PlatformHandleRecord* record) {
  if (!record || record->size < sizeof(PlatformHandleRecord) ||
      !Peek<WrappedPlatformHandle>(
          handle, DriverObject::Kind::kWrappedPlatformHandle)) {
    return kInvalid;
  }
  // Unboxing consumes the caller's handle, and the platform handle is taken out into the record.
  // The record's size field is left as the caller set it.
  base::RefPtr<DriverObject> object = UnboxDriverObject(handle);
  auto* wrapped = static_cast<WrappedPlatformHandle*>(object.get());
  record->type = kPlatformHandleTypeWindows;
  record->value =
      reinterpret_cast<uintptr_t>(wrapped->TakeHandle().TakePointer());
  return kOk;
}

Invitation* PeekInvitation(ApiHandle handle) {
  return Peek<Invitation>(handle, DriverObject::Kind::kInvitation);
}

ResultCode CreateInvitation(const ApiOptions* options, ApiHandle* invitation) {
  if (!invitation || OptionsTooSmall(options)) return kInvalid;
  *invitation = BoxDriverObject(Invitation::Create());
  return kOk;
}

ResultCode AttachPipeToInvitation(ApiHandle invitation, const void* name,
                                  uint32_t name_num_bytes,
                                  const ApiOptions* options, ApiHandle* pipe) {
  Invitation* i = PeekInvitation(invitation);
  // The name may be null only when its length is zero; an empty name selects slot 0.
  if (!i || !pipe || OptionsTooSmall(options) || (!name && name_num_bytes))
    return kInvalid;
  return i->Attach({static_cast<const uint8_t*>(name), name_num_bytes}, pipe);
}

ResultCode ExtractPipeFromInvitation(ApiHandle invitation, const void* name,
                                     uint32_t name_num_bytes,
                                     const ApiOptions* options,
                                     ApiHandle* pipe) {
  Invitation* i = PeekInvitation(invitation);
  if (!i || !pipe || OptionsTooSmall(options) || (!name && name_num_bytes))
    return kInvalid;
  return i->Extract({static_cast<const uint8_t*>(name), name_num_bytes}, pipe);
}

ResultCode SendInvitation(ApiHandle invitation,
                          const ProcessHandleRecord* process,
                          const TransportEndpointRecord* endpoint,
                          ProcessErrorHandler error_handler,
                          uintptr_t error_handler_context,
                          const InvitationOptions* options) {
  Invitation* i = PeekInvitation(invitation);
  if (!i) return kInvalid;
  const ResultCode result =
      i->Send(process, endpoint, error_handler, error_handler_context, options);
  // The invitation handle is closed only after a successful Send. On failure the caller keeps it,
  // and its attachments stay in their slots.
  if (result != kOk) return result;
  Api().Close(invitation, 0, nullptr);
  return kOk;
}

ResultCode AcceptInvitation(const TransportEndpointRecord* endpoint,
                            const InvitationOptions* options,
                            ApiHandle* invitation) {
  // Accept options must be at least 8 bytes. Accept gives 0 for any refusal, which is reported as
  // an invalid argument.
  if (!endpoint || !invitation || (options && options->size < 8))
    return kInvalid;
  const ApiHandle accepted = Invitation::Accept(endpoint, options);
  if (!accepted) return kInvalid;
  *invitation = accepted;
  return kOk;
}

// --- Quota and process ------------------------------------------------------

ResultCode SetQuota(ApiHandle, uint32_t, uint64_t, const void*) {
  return portalnet::kResultUnimplemented;
}

ResultCode QueryQuota(ApiHandle handle, uint32_t type, const void*,
                      uint64_t* limit, uint64_t* usage) {
  // Usage is the local parcel count or byte count for the two receive-queue types, and 0 for any
  // other type. The limit is always 0 because SetQuota records nothing.
  portalnet::PortalStatus status = {};
  status.size = sizeof(status);
  Api().QueryPortalStatus(handle, 0, nullptr, &status);
  if (usage) {
    *usage = type == kQuotaReceiveQueueLength       ? status.num_local_parcels
             : type == kQuotaReceiveQueueMemorySize ? status.num_local_bytes
                                                    : 0;
  }
  if (limit) *limit = 0;
  return kOk;
}

void Shutdown(const void*) { NOTREACHED() << "the core is never shut down"; }

ResultCode SetProcessErrorHandler(DefaultProcessErrorHandler handler,
                                  const void*) {
  SetDefaultProcessErrorHandler(handler);
  return kOk;
}

MessagePipeSystemApi MakeTable() {
  // The table is zeroed first, so any field not assigned below stays null. `size` lets callers
  // check which fields the table has.
  MessagePipeSystemApi api = {};
  api.size = sizeof(api);
  api.InitializeCore = &InitializeCore;
  api.CurrentTime = &CurrentTime;
  api.Close = &Close;
  api.QuerySignals = &QuerySignals;
  api.CreateMessagePipe = &CreateMessagePipe;
  api.WriteMessage = &WriteMessage;
  api.ReadMessage = &ReadMessage;
  api.FusePipes = &FusePipes;
  api.CreateMessage = &CreateMessage;
  api.DestroyMessage = &DestroyMessage;
  api.SerializeMessage = &SerializeMessage;
  api.AppendMessageData = &AppendMessageData;
  api.GetMessageData = &GetMessageData;
  api.SetMessageContext = &SetMessageContext;
  api.GetMessageContext = &GetMessageContext;
  api.ReportBadMessage = &ReportBadMessage;
  api.CreateDataPipe = &CreateDataPipe;
  api.WriteData = &WriteData;
  api.BeginWriteData = &BeginWriteData;
  api.EndWriteData = &EndWriteData;
  api.ReadData = &ReadData;
  api.BeginReadData = &BeginReadData;
  api.EndReadData = &EndReadData;
  api.CreateSharedBuffer = &CreateSharedBuffer;
  api.DuplicateBuffer = &DuplicateBuffer;
  api.MapBuffer = &MapBuffer;
  api.UnmapBuffer = &UnmapBufferEntry;
  api.GetBufferInfo = &GetBufferInfo;
  api.CreateTrap = &CreateTrap;
  api.AddTrigger = &AddTrigger;
  api.RemoveTrigger = &RemoveTrigger;
  api.ArmTrap = &ArmTrap;
  api.WrapHandle = &WrapHandle;
  api.UnwrapHandle = &UnwrapHandle;
  api.WrapSharedMemoryRegion = &WrapSharedMemoryRegion;
  api.UnwrapSharedMemoryRegion = &UnwrapSharedMemoryRegion;
  api.CreateInvitation = &CreateInvitation;
  api.AttachPipeToInvitation = &AttachPipeToInvitation;
  api.ExtractPipeFromInvitation = &ExtractPipeFromInvitation;
  api.SendInvitation = &SendInvitation;
  api.AcceptInvitation = &AcceptInvitation;
  api.SetQuota = &SetQuota;
  api.QueryQuota = &QueryQuota;
  api.Shutdown = &Shutdown;
  api.SetProcessErrorHandler = &SetProcessErrorHandler;
  api.ReserveMessageCapacity = &ReserveMessageCapacity;
  return api;
}

}  // namespace

const MessagePipeSystemApi& GetMessagePipeSystemApi() {
  // Built once on first use and never freed, so the returned reference stays valid for the rest of
  // the process.
  static const MessagePipeSystemApi* const api =
      new MessagePipeSystemApi(MakeTable());
  return *api;
}

}  // namespace conduit::core
