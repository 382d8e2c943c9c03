/*
 * Builds outgoing messages inside a system message object and wraps incoming ones, reading header
 * fields according to the header's version. A new message creates the object, commits room for a
 * 56-byte header, the payload and any interface-id array, then hands out space through its
 * MessageBuffer; writers keep offsets because the buffer's data can move when it grows. Before
 * sending, PackAssociatedEndpoints either attaches the handle list or rebuilds the message with an
 * id array, and ReleaseMessageObject commits the final size. On receipt, FromMessageObject takes
 * either an unserialized context or the data and handles, and UnpackAssociatedEndpoints turns the
 * id array back into endpoint handles.
 */
#include "conduit/public/cpp/bindings/message.h"

#include <cstring>
#include <limits>
#include <utility>

#include "base/check.h"
#include "base/rand_util.h"
#include "base/time/time.h"
#include "base/trace_event/trace_event.h"
#include "conduit/public/c/system/thunks.h"
#include "conduit/public/cpp/bindings/connection_group.h"
#include "conduit/public/cpp/bindings/endpoint_group_controller.h"

namespace conduit {
namespace {

// The creation time is recorded for about one message in a thousand, and
// only when the clock is fine enough for the latency it feeds.
int64_t SampleCreationTicks() {
  // Returning 0 leaves creation_ticks at the header's "not recorded" value; the sampling rate is
  // 0.001 per call on this thread.
  if (!base::IsHighResolutionTicks()) return 0;
  if (!base::ShouldSampleOnThread(0.001)) return 0;
  return base::TimeTicksNow().ToInternalValue();
}

// Resolves a relative pointer, which counts from the field's own address: a payload field at byte
// 32 holding 24 points to byte 56.
const void* AddOffset(const void* field, uint64_t offset) {
  return static_cast<const uint8_t*>(field) + offset;
}

}  // namespace

// --- MessageBuffer ----------------------------------------------------------

MessageBuffer::MessageBuffer(SystemHandle message_object, size_t committed,
                             void* data, size_t capacity)
    : message_object_(message_object),
      committed_(committed),
      data_(data),
      capacity_(capacity) {}

// The cursor starts at the end, so data_num_bytes() covers all `size` bytes; with no message
// object behind it, any Allocate past `size` fails the CHECK on message_object_.
MessageBuffer::MessageBuffer(void* data, size_t size)
    : committed_(size), data_(data), capacity_(size), cursor_(size) {}

// The moved-from buffer is left with null data, so a Message holding it reads as IsNull().
MessageBuffer::MessageBuffer(MessageBuffer&& other) noexcept
    : message_object_(std::exchange(other.message_object_, 0)),
      committed_(std::exchange(other.committed_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      cursor_(std::exchange(other.cursor_, 0)) {}

MessageBuffer& MessageBuffer::operator=(MessageBuffer&& other) noexcept {
  if (this == &other) return *this;
  message_object_ = std::exchange(other.message_object_, 0);
  committed_ = std::exchange(other.committed_, 0);
  data_ = std::exchange(other.data_, nullptr);
  capacity_ = std::exchange(other.capacity_, 0);
  cursor_ = std::exchange(other.cursor_, 0);
  return *this;
}

// Rounds up to 8 and guards both the rounding and the cursor sum against wrapping. For example,
// cursor 56 with 13 bytes asked gives aligned 16 and new_cursor 72; within capacity, the bytes are
// only zeroed and the cursor moves.
size_t MessageBuffer::Allocate(size_t num_bytes) {
  CHECK(num_bytes <= std::numeric_limits<size_t>::max() - 7);
  const size_t aligned = internal::Align8(num_bytes);
  const size_t new_cursor = cursor_ + aligned;
  CHECK(new_cursor >= cursor_);
  if (new_cursor > capacity_) {
    CHECK(message_object_);
    // The amount appended is passed to the system as a uint32_t, so it must fit.
    CHECK(new_cursor - committed_ <= std::numeric_limits<uint32_t>::max());
    // Growing keeps only the object's committed bytes; those written since
    // the last commit are carried over by hand.
    std::vector<uint8_t> uncommitted;
    // The tail is copied before the append, because afterwards only the data pointer the call
    // returns can be used.
    if (cursor_ > committed_) {
      const auto* begin = static_cast<const uint8_t*>(data_) + committed_;
      uncommitted.assign(begin, begin + (cursor_ - committed_));
    }
    const size_t old_committed = committed_;
    void* data = nullptr;
    uint32_t capacity = 0;
    const SystemResult result = AppendMessageData(
        message_object_, static_cast<uint32_t>(new_cursor - committed_),
        nullptr, 0, nullptr, &data, &capacity);
    CHECK(result == kSystemResultOk);
    // Everything up to the new cursor is now part of the object's size. Example: committed 56,
    // cursor 80 and a 24-byte request beyond capacity append 48 bytes, and committed becomes 104.
    committed_ = new_cursor;
    data_ = data;
    capacity_ = capacity;
    if (!uncommitted.empty()) {
      std::memcpy(static_cast<uint8_t*>(data_) + old_committed,
                  uncommitted.data(), uncommitted.size());
    }
  }
  const size_t start = cursor_;
  // Zeroing the whole aligned size leaves padding bytes at zero, matching the zero-filled layout
  // the validators read.
  std::memset(static_cast<uint8_t*>(data_) + start, 0, aligned);
  cursor_ = new_cursor;
  return start;
}

// Appends no bytes, only handles. The entries are zeroed before clearing, and data_ and capacity_
// are refreshed from the call; the cursor and committed size stay as they were.
void MessageBuffer::AttachHandles(std::vector<SystemHandle>* handles) {
  CHECK(message_object_);
  CHECK(handles->size() <= std::numeric_limits<uint32_t>::max());
  void* data = nullptr;
  uint32_t capacity = 0;
  const SystemResult result = AppendMessageData(
      message_object_, 0, handles->data(),
      static_cast<uint32_t>(handles->size()), nullptr, &data, &capacity);
  CHECK(result == kSystemResultOk);
  // The message object owns them now.
  for (SystemHandle& handle : *handles) handle = 0;
  handles->clear();
  data_ = data;
  capacity_ = capacity;
}

// Appends only the bytes written past the committed size, with the commit-size option, and then
// drops the object. A second call returns at once, and a later Allocate beyond capacity fails its
// CHECK.
void MessageBuffer::CommitSize() {
  if (!message_object_) return;
  // A message made with room it never allocated sends that room as zeros.
  const size_t uncommitted = cursor_ > committed_ ? cursor_ - committed_ : 0;
  const SystemOptions options = {sizeof(SystemOptions),
                                 kAppendMessageDataCommitSize};
  void* data = nullptr;
  uint32_t capacity = 0;
  const SystemResult result =
      AppendMessageData(message_object_, static_cast<uint32_t>(uncommitted),
                        nullptr, 0, &options, &data, &capacity);
  CHECK(result == kSystemResultOk);
  message_object_ = 0;
  // When the cursor lags the committed size, the cursor jumps up to it. Example: the constructor
  // committed 88 bytes (header plus a 32-byte payload) but only the header was allocated (cursor
  // 56), so uncommitted is 0 and the cursor becomes 88.
  committed_ = cursor_ = committed_ + uncommitted;
  data_ = data;
  capacity_ = capacity;
}

// --- Message ----------------------------------------------------------------

Message::Message() = default;

// Commits only the 56-byte header; estimated_payload_size merely reserves capacity.
Message::Message(uint32_t name, uint32_t flags, size_t estimated_payload_size)
    : Message(name, flags, 0, 0, 0, nullptr, estimated_payload_size) {}

Message::Message(uint32_t name, uint32_t flags, size_t payload_size,
                 size_t payload_interface_id_count,
                 std::vector<SystemHandle>* handles,
                 size_t estimated_payload_size)
    : Message(name, flags, payload_size, payload_interface_id_count, 0, handles,
              estimated_payload_size) {}

Message::Message(uint32_t name, uint32_t flags, size_t payload_size,
                 size_t payload_interface_id_count, uint32_t creation_flags,
                 std::vector<SystemHandle>* handles,
                 size_t estimated_payload_size) {
  const int64_t creation_ticks = SampleCreationTicks();
  const uint32_t trace_nonce =
      static_cast<uint32_t>(base::trace_event::NextProcessTraceId());
  base::trace_event::ScopedTraceEvent trace("disabled-by-default-ipcdef",
                                            "conduit::Message::Message");

  // creation_flags reach the system only through the options given when the object is created.
  const SystemOptions create_options = {sizeof(SystemOptions), creation_flags};
  SystemHandle object = 0;
  CHECK(CreateMessageObject(&create_options, &object) == kSystemResultOk);
  CHECK(object);

  // The header plus the payload rounded to 8, plus the id array when ids are expected. Example:
  // payload 20 gives 56 + 24 = 80; with 3 ids, 8 + 12 = 20 rounds to 24, so 104.
  size_t total =
      sizeof(internal::MessageHeaderV3) + internal::Align8(payload_size);
  if (payload_interface_id_count != 0) {
    total += internal::Align8(sizeof(internal::ArrayHeader) +
                              4 * payload_interface_id_count);
  }
  CHECK(total <= std::numeric_limits<uint32_t>::max());
  // Extra capacity is reserved only when the estimate exceeds the committed payload. Example:
  // estimate 100, payload 20, total 80 gives Align8(160) = 160.
  if (estimated_payload_size > payload_size) {
    const size_t capacity =
        internal::Align8(total + (estimated_payload_size - payload_size));
    CHECK(capacity <= std::numeric_limits<uint32_t>::max());
    ReserveMessageCapacity(object, static_cast<uint32_t>(capacity), nullptr);
  }

  void* data = nullptr;
  uint32_t capacity = 0;
  // An empty or absent list passes null and a count of 0.
  const bool with_handles = handles && !handles->empty();
  CHECK(AppendMessageData(
            object, static_cast<uint32_t>(total),
            with_handles ? handles->data() : nullptr,
            with_handles ? static_cast<uint32_t>(handles->size()) : 0, nullptr,
            &data, &capacity) == kSystemResultOk);
  // Entries are zeroed but the list keeps its length, so the caller's vector no longer refers to
  // handles the object now holds.
  if (handles) {
    for (SystemHandle& handle : *handles) handle = 0;
  }

  // The buffer starts with its cursor at 0 while `total` bytes are already committed, so the
  // Allocate calls that follow fill the committed room from the front.
  MessageBuffer buffer(object, total, data, capacity);
  // Zeroing the whole capacity means committed bytes that are never allocated still go out as
  // zeros when CommitSize moves the cursor up to them.
  std::memset(data, 0, capacity);
  // The cursor is 0 here, so the header lands at offset 0, where header() reads it.
  const size_t header_offset =
      buffer.Allocate(sizeof(internal::MessageHeaderV3));
  auto* header = reinterpret_cast<internal::MessageHeaderV3*>(
      static_cast<uint8_t*>(buffer.data()) + header_offset);
  // 56 bytes and version 3 agree with kMessageHeaderSizes[3]; GetPayload and PayloadSize rely on
  // that pairing to take the version-2 path.
  header->num_bytes = sizeof(internal::MessageHeaderV3);
  header->version = 3;
  header->name = name;
  header->flags = flags;
  header->trace_nonce = trace_nonce;
  // The payload follows the header: 56 - 32, counted from the field.
  header->payload =
      sizeof(internal::MessageHeaderV3) - internal::kPayloadFieldOffset;
  header->creation_ticks = creation_ticks;

  message_object_ = object;
  data_buffer_ = std::move(buffer);
  transferable_ = true;
  serialized_ = true;
}

// The moved-from vectors are cleared explicitly, so the other message's destructor closes no
// handles and drops no endpoints.
Message::Message(Message&& other) noexcept
    : message_object_(std::exchange(other.message_object_, 0)),
      data_buffer_(std::move(other.data_buffer_)),
      handles_(std::move(other.handles_)),
      associated_endpoint_handles_(
          std::move(other.associated_endpoint_handles_)),
      receiver_connection_group_(
          std::exchange(other.receiver_connection_group_, nullptr)),
      transferable_(std::exchange(other.transferable_, false)),
      serialized_(std::exchange(other.serialized_, false)),
      interface_name_(std::exchange(other.interface_name_, nullptr)) {
  other.handles_.clear();
  other.associated_endpoint_handles_.clear();
}

Message& Message::operator=(Message&& other) noexcept {
  if (this == &other) return *this;
  // This message's own object and handles are released before it takes over the other's.
  Reset();
  message_object_ = std::exchange(other.message_object_, 0);
  data_buffer_ = std::move(other.data_buffer_);
  handles_ = std::move(other.handles_);
  other.handles_.clear();
  associated_endpoint_handles_ = std::move(other.associated_endpoint_handles_);
  other.associated_endpoint_handles_.clear();
  receiver_connection_group_ =
      std::exchange(other.receiver_connection_group_, nullptr);
  transferable_ = std::exchange(other.transferable_, false);
  serialized_ = std::exchange(other.serialized_, false);
  interface_name_ = std::exchange(other.interface_name_, nullptr);
  return *this;
}

// Endpoint handles are dropped first, then each raw handle still in the list is closed, then the
// object is destroyed if one is still held.
Message::~Message() {
  associated_endpoint_handles_.clear();
  CloseHandles();
  if (message_object_) DestroyMessageObject(message_object_);
}

// Zero entries (taken out, or already given to the object) are skipped.
void Message::CloseHandles() {
  while (!handles_.empty()) {
    const SystemHandle handle = handles_.back();
    handles_.pop_back();
    if (handle) CloseConduitHandle(handle);
  }
}

void Message::Reset() {
  if (message_object_) DestroyMessageObject(std::exchange(message_object_, 0));
  // A default buffer has null data, so the message reads as IsNull() afterwards.
  data_buffer_ = MessageBuffer();
  CloseHandles();
  associated_endpoint_handles_.clear();
  receiver_connection_group_ = nullptr;
  transferable_ = false;
  serialized_ = false;
  interface_name_ = nullptr;
}

// static
Message Message::FromMessageObject(SystemHandle& message_object) {
  // "Not found" means the object carries serialized data; a nonzero context means an unserialized
  // message whose context is read as a version-1 header.
  uintptr_t context = 0;
  const SystemResult context_result =
      GetMessageContext(message_object, nullptr, &context);
  if (context_result != kSystemResultNotFound) {
    // Anything else than "no context" and "a context" is a failure.
    if (context_result != kSystemResultOk || !context) return Message();
    // An unserialized message: its context keeps a version-1 header.
    Message message;
    message.message_object_ = std::exchange(message_object, 0);
    // Only the 32 bytes of a version-1 header are visible, so data_num_bytes() is 32.
    message.data_buffer_ = MessageBuffer(reinterpret_cast<void*>(context),
                                         sizeof(internal::MessageHeaderV1));
    message.transferable_ = true;
    message.serialized_ = false;
    return message;
  }

  void* data = nullptr;
  uint32_t num_bytes = 0;
  uint32_t num_handles = 0;
  std::vector<SystemHandle> handles;
  SystemResult result = GetMessageData(message_object, nullptr, &data,
                                       &num_bytes, nullptr, &num_handles);
  // The first call asks without handle storage; "resource exhausted" reports that handles are
  // present, so room for num_handles is made and the call is repeated.
  if (result == kSystemResultResourceExhausted) {
    handles.resize(num_handles);
    result = GetMessageData(message_object, nullptr, &data, &num_bytes,
                            handles.data(), &num_handles);
  }
  if (result != kSystemResultOk) return Message();
  // The list is resized to the count the last call reported; with no handles this leaves it empty.
  handles.resize(num_handles);

  Message message;
  // The caller's handle is zeroed only on success; every failure above returns an empty message
  // and leaves the object with the caller.
  message.message_object_ = std::exchange(message_object, 0);
  message.data_buffer_ = MessageBuffer(data, num_bytes);
  message.handles_ = std::move(handles);
  message.serialized_ = true;
  // A read message counts as transferable only when it carries no handles.
  message.transferable_ = message.handles_.empty();
  return message;
}

// static
Message Message::CreateFromDataForTesting(void* data, size_t size,
                                          std::vector<SystemHandle> handles) {
  // With no message object, ReportBadSender does nothing and the buffer cannot grow past `size`.
  Message message;
  message.data_buffer_ = MessageBuffer(data, size);
  message.handles_ = std::move(handles);
  message.serialized_ = true;
  message.transferable_ = message.handles_.empty();
  return message;
}

// Null for a version-0 header, whose 24 bytes end before request_id.
const internal::MessageHeaderV1* Message::header_v1() const {
  return version() >= 1
             ? static_cast<const internal::MessageHeaderV1*>(header())
             : nullptr;
}

const internal::MessageHeaderV2* Message::header_v2() const {
  return version() >= 2
             ? static_cast<const internal::MessageHeaderV2*>(header())
             : nullptr;
}

uint64_t Message::request_id() const {
  const internal::MessageHeaderV1* v1 = header_v1();
  return v1 ? v1->request_id : 0;
}

// A version-0 header has no room for request_id, so the CHECK stops the process instead of writing
// past it.
void Message::set_request_id(uint64_t request_id) {
  CHECK(version() >= 1);
  static_cast<internal::MessageHeaderV1*>(header())->request_id = request_id;
}

// Example: name 5 and nonce 7 give 0x0000000500000007.
uint64_t Message::TraceFlowId() const {
  return (uint64_t{name()} << 32) | trace_nonce();
}

int64_t Message::CreationTicks() const {
  // Older headers have no creation_ticks field, so they report the same 0 as an unsampled message.
  if (version() < 3) return 0;
  return static_cast<const internal::MessageHeaderV3*>(header())
      ->creation_ticks;
}

const uint8_t* Message::GetPayload() const {
  const internal::MessageHeaderV2* v2 = header_v2();
  // Before version 2 the payload begins right after the header's num_bytes.
  if (!v2) return data() + header()->num_bytes;
  if (v2->payload == 0) return nullptr;
  return static_cast<const uint8_t*>(AddOffset(&v2->payload, v2->payload));
}

// The payload ends where the id array begins, or otherwise at the end of the data. Example: 104
// bytes of data, payload at 56 and ids at 80 give 24.
size_t Message::PayloadSize() const {
  const internal::MessageHeaderV2* v2 = header_v2();
  if (!v2) return data_num_bytes() - header()->num_bytes;
  const uint8_t* payload = GetPayload();
  if (!payload) return 0;
  const uint8_t* end = data() + data_num_bytes();
  if (v2->payload_interface_ids != 0) {
    end = static_cast<const uint8_t*>(
        AddOffset(&v2->payload_interface_ids, v2->payload_interface_ids));
  }
  return static_cast<size_t>(end - payload);
}

uint32_t Message::PayloadInterfaceIdCount() const {
  const internal::MessageHeaderV2* v2 = header_v2();
  if (!v2 || v2->payload_interface_ids == 0) return 0;
  // The count comes from the id array's own header, which the relative field points to.
  return static_cast<const internal::ArrayHeader*>(
             AddOffset(&v2->payload_interface_ids, v2->payload_interface_ids))
      ->num_elements;
}

const uint32_t* Message::PayloadInterfaceIds() const {
  const internal::MessageHeaderV2* v2 = header_v2();
  if (!v2 || v2->payload_interface_ids == 0) return nullptr;
  // The ids begin just past the 8-byte array header.
  return reinterpret_cast<const uint32_t*>(
      static_cast<const uint8_t*>(
          AddOffset(&v2->payload_interface_ids, v2->payload_interface_ids)) +
      sizeof(internal::ArrayHeader));
}

SystemHandle Message::ReleaseMessageObject() {
  // Committing first makes the object's size cover every byte allocated, including committed room
  // that was never allocated; Reset then sees no object to destroy and closes whatever handles are
  // still listed.
  data_buffer_.CommitSize();
  const SystemHandle object = std::exchange(message_object_, 0);
  Reset();
  return object;
}

void Message::EnsureSerialized() {
  if (!message_object_) return;
  // A "failed precondition" result leaves the message as it is. Any other result rebuilds it from
  // the object's current contents.
  const SystemResult result = SerializeMessageObject(message_object_, nullptr);
  if (result == kSystemResultFailedPrecondition) return;
  SystemHandle object = std::exchange(message_object_, 0);
  Message rebuilt = FromMessageObject(object);
  // When the rebuild failed, the object is still held here and is destroyed, and the message
  // becomes empty.
  if (object) DestroyMessageObject(object);
  *this = std::move(rebuilt);
}

void Message::ReportBadSender(const char* text, size_t length) {
  // Messages without an object (test data, or already released) cannot be reported.
  if (!message_object_) return;
  NotifyBadMessage(message_object_, text, static_cast<uint32_t>(length),
                   nullptr);
}

void Message::PackAssociatedEndpoints(EndpointGroupController* controller) {
  // With only raw handles, the payload stays in place and they are attached directly.
  if (handles_.empty() && associated_endpoint_handles_.empty()) return;
  if (associated_endpoint_handles_.empty()) {
    data_buffer_.AttachHandles(&handles_);
    return;
  }
  CHECK(controller);

  const size_t count = associated_endpoint_handles_.size();
  {
    const size_t payload_size = PayloadSize();
    // The ids need their own array after the payload, so the message is rebuilt with room for
    // `count` ids, and handles_ goes to the new object. Interface id, nonce, request id and
    // receiver group are copied over, and then the payload is copied to offset 56.
    Message packed(name(), flags(), payload_size, count, &handles_, 0);
    handles_.clear();
    packed.header()->interface_id = interface_id();
    packed.header()->trace_nonce = trace_nonce();
    if (version() >= 1) packed.set_request_id(request_id());
    packed.receiver_connection_group_ = receiver_connection_group_;
    packed.associated_endpoint_handles_ =
        std::move(associated_endpoint_handles_);
    associated_endpoint_handles_.clear();
    const size_t offset = packed.data_buffer_.Allocate(payload_size);
    if (payload_size != 0) {
      std::memcpy(packed.mutable_data() + offset, GetPayload(), payload_size);
    }
    *this = std::move(packed);
  }

  // The array fits in the room the rebuild reserved. Example: 3 ids need 8 + 12 = 20 bytes,
  // allocated as 24.
  const uint64_t array_bytes =
      sizeof(internal::ArrayHeader) + 4 * uint64_t{count};
  CHECK(array_bytes <= std::numeric_limits<uint32_t>::max());
  const size_t offset = data_buffer_.Allocate(array_bytes);
  auto* array =
      reinterpret_cast<internal::ArrayHeader*>(mutable_data() + offset);
  array->num_bytes = static_cast<uint32_t>(array_bytes);
  array->num_elements = static_cast<uint32_t>(count);
  auto* header = static_cast<internal::MessageHeaderV2*>(this->header());
  header->payload_interface_ids = static_cast<uint64_t>(
      mutable_data() + offset -
      reinterpret_cast<uint8_t*>(&header->payload_interface_ids));
  auto* ids = reinterpret_cast<uint32_t*>(array + 1);
  for (size_t i = 0; i < count; ++i) {
    // Ids are written in the order of the endpoint handles, and the controller takes each handle.
    ids[i] = controller->AssociateOutgoingHandle(
        std::move(associated_endpoint_handles_[i]));
  }
  associated_endpoint_handles_.clear();
}

bool Message::UnpackAssociatedEndpoints(EndpointGroupController* controller) {
  // An unserialized message carries no id array.
  if (!serialized_) return true;
  associated_endpoint_handles_.clear();
  const uint32_t count = PayloadInterfaceIdCount();
  if (count == 0) return true;
  CHECK(controller);

  // Each id is overwritten with the invalid id once its handle is made, so a second unpack finds
  // no usable ids.
  auto* ids = const_cast<uint32_t*>(PayloadInterfaceIds());
  bool result = true;
  associated_endpoint_handles_.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    ScopedInterfaceEndpointHandle handle =
        controller->MakeLocalEndpointHandle(ids[i]);
    // Invalid ids still get a slot, which keeps handle positions equal to id positions. A valid id
    // that yields no handle makes the result false, but the loop still processes every id.
    if (IsValidInterfaceId(ids[i]) && !handle.is_valid()) result = false;
    associated_endpoint_handles_.push_back(std::move(handle));
    ids[i] = kInvalidInterfaceId;
  }
  return result;
}

void Message::NotifyPeerClosureOfPackedEndpoints(
    EndpointGroupController* controller) {
  // Reads the ids as they stand, so after UnpackAssociatedEndpoints they are all the invalid id.
  const uint32_t count = PayloadInterfaceIdCount();
  const uint32_t* ids = PayloadInterfaceIds();
  for (uint32_t i = 0; i < count; ++i)
    controller->NotifyLocalEndpointOfPeerClosure(ids[i]);
}

void SerializeHandle(ScopedHandle handle, Message* message, uint32_t* index) {
  if (!handle.is_valid()) {
    *index = kInvalidHandleIndex;
    return;
  }
  std::vector<SystemHandle>* handles = message->mutable_handles();
  // Keeping the size below kInvalidHandleIndex means a real index can never equal the "none"
  // marker. Example: a list of 2 handles gives index 2.
  CHECK(handles->size() < kInvalidHandleIndex);
  *index = static_cast<uint32_t>(handles->size());
  handles->push_back(handle.release().value());
}

ScopedHandle TakeHandleFromMessage(uint32_t index, Message* message) {
  if (index == kInvalidHandleIndex) return ScopedHandle();
  std::vector<SystemHandle>* handles = message->mutable_handles();
  CHECK(index < handles->size());
  // The slot is zeroed, so CloseHandles skips it and a second take of the same index yields handle
  // value 0.
  return ScopedHandle(Handle(std::exchange((*handles)[index], 0)));
}

}  // namespace conduit
