#ifndef CONDUIT_PUBLIC_CPP_BINDINGS_MESSAGE_H_
#define CONDUIT_PUBLIC_CPP_BINDINGS_MESSAGE_H_

// `Message`: one call or reply between processes. Its data is a versioned
// `MessageHeader`, the call's parameters (the payload) and, when endpoints
// of associated interfaces travel with it, an array of their interface ids;
// beside the data it carries handles that the payload refers to by index.
//
// Data encoding: little-endian; every struct starts with {u32 size, u32
// version}; every object starts on an 8-byte boundary; a pointer is a u64
// offset from the pointer field itself (0 null); a handle is a u32 index
// into the message's handle list (0xFFFFFFFF none); an array starts with
// {u32 size in bytes including this header, u32 element count}.
//
// Messages made here always carry a version-3 header of 56 bytes with the
// payload right after it. Messages read from a pipe may carry any version
// 0 to 3; nothing in them is trusted until the validators have walked them.
//
// A message belongs to one sequence at a time; it is movable, not copyable.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "conduit/public/c/system/types.h"
#include "conduit/public/cpp/bindings/interface_id.h"
#include "conduit/public/cpp/bindings/scoped_interface_endpoint_handle.h"
#include "conduit/public/cpp/system/handle.h"

namespace conduit {

class ConnectionGroupRef;
class EndpointGroupController;

// Header flags.
inline constexpr uint32_t kMessageExpectsResponse = 1 << 0;
inline constexpr uint32_t kMessageIsResponse = 1 << 1;
inline constexpr uint32_t kMessageIsSync = 1 << 2;
inline constexpr uint32_t kMessageNoInterrupt = 1 << 3;

// Names reserved for interface control messages.
inline constexpr uint32_t kRunMessageId = 0xFFFFFFFF;
inline constexpr uint32_t kRunOrClosePipeMessageId = 0xFFFFFFFE;

inline constexpr uint32_t kInvalidHandleIndex = 0xFFFFFFFF;

namespace internal {

struct StructHeader {
  uint32_t num_bytes;
  uint32_t version;
};
static_assert(sizeof(StructHeader) == 8);

struct ArrayHeader {
  uint32_t num_bytes;
  uint32_t num_elements;
};
static_assert(sizeof(ArrayHeader) == 8);

// Version 0: 24 bytes.
struct MessageHeader : StructHeader {
  uint32_t interface_id;
  uint32_t name;
  uint32_t flags;
  uint32_t trace_nonce;
};
static_assert(sizeof(MessageHeader) == 24);

// Version 1: 32 bytes.
struct MessageHeaderV1 : MessageHeader {
  uint64_t request_id;
};
static_assert(sizeof(MessageHeaderV1) == 32);

// Version 2: 48 bytes. Both pointers are offsets from their own field.
struct MessageHeaderV2 : MessageHeaderV1 {
  uint64_t payload;
  uint64_t payload_interface_ids;
};
static_assert(sizeof(MessageHeaderV2) == 48);

// Version 3: 56 bytes.
struct MessageHeaderV3 : MessageHeaderV2 {
  // Microseconds of the monotonic clock; 0 when not recorded.
  int64_t creation_ticks;
};
static_assert(sizeof(MessageHeaderV3) == 56);

inline constexpr uint32_t kMessageHeaderSizes[] = {24, 32, 48, 56};
// Where the two pointer fields of a version-2 header lie.
inline constexpr size_t kPayloadFieldOffset = 32;
inline constexpr size_t kPayloadInterfaceIdsFieldOffset = 40;

constexpr size_t Align8(size_t n) { return (n + 7) & ~size_t{7}; }

}  // namespace internal

// The growable view of a message's data. Callers hold offsets, never
// addresses, across an allocation: growing may move the data.
class MessageBuffer {
 public:
  MessageBuffer() = default;
  // Over the data of a message object; `committed` bytes are already part of
  // the object's size.
  MessageBuffer(SystemHandle message_object, size_t committed, void* data,
                size_t capacity);
  // Over fixed data with nothing behind it (a read message).
  MessageBuffer(void* data, size_t size);
  MessageBuffer(MessageBuffer&& other) noexcept;
  MessageBuffer& operator=(MessageBuffer&& other) noexcept;
  MessageBuffer(const MessageBuffer&) = delete;
  MessageBuffer& operator=(const MessageBuffer&) = delete;

  // Returns the offset of `num_bytes` (aligned up to 8) zeroed bytes at the
  // end of the data, growing the message object when needed.
  size_t Allocate(size_t num_bytes);
  // Gives `handles` to the message object; the list is emptied.
  void AttachHandles(std::vector<SystemHandle>* handles);
  // Makes the message object's size final and detaches from it.
  void CommitSize();

  void* data() const { return data_; }
  size_t cursor() const { return cursor_; }
  size_t capacity() const { return capacity_; }
  SystemHandle message_object() const { return message_object_; }

 private:
  SystemHandle message_object_ = 0;  // Not owned.
  size_t committed_ = 0;
  void* data_ = nullptr;
  size_t capacity_ = 0;
  size_t cursor_ = 0;
};

class Message {
 public:
  Message();
  Message(uint32_t name, uint32_t flags, size_t estimated_payload_size);
  Message(uint32_t name, uint32_t flags, size_t payload_size,
          size_t payload_interface_id_count, std::vector<SystemHandle>* handles,
          size_t estimated_payload_size);
  // The general form. The handles in `handles` (may be null) go to the
  // message object; the list's entries are zeroed.
  Message(uint32_t name, uint32_t flags, size_t payload_size,
          size_t payload_interface_id_count, uint32_t creation_flags,
          std::vector<SystemHandle>* handles, size_t estimated_payload_size);
  Message(Message&& other) noexcept;
  Message& operator=(Message&& other) noexcept;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  ~Message();

  // Wraps a message object read from a pipe. On success the message owns
  // the object and `message_object` is zeroed; otherwise the result is
  // empty and the caller keeps the object.
  static Message FromMessageObject(SystemHandle& message_object);

  // A serialized message over `size` bytes at `data` that it does not own,
  // with no message object behind it: lets tests and the mutation driver
  // place data where an overrun is caught.
  static Message CreateFromDataForTesting(void* data, size_t size,
                                          std::vector<SystemHandle> handles);

  void Reset();
  bool IsNull() const { return !data_buffer_.data(); }

  // Header fields. Valid only on a message whose header size matches its
  // version (every message made here; a read one once the connector checked
  // it).
  const internal::MessageHeader* header() const {
    return static_cast<const internal::MessageHeader*>(data_buffer_.data());
  }
  internal::MessageHeader* header() {
    return static_cast<internal::MessageHeader*>(data_buffer_.data());
  }
  const internal::MessageHeaderV1* header_v1() const;
  const internal::MessageHeaderV2* header_v2() const;
  uint32_t version() const { return header()->version; }
  uint32_t interface_id() const { return header()->interface_id; }
  void set_interface_id(uint32_t id) { header()->interface_id = id; }
  uint32_t name() const { return header()->name; }
  uint32_t flags() const { return header()->flags; }
  bool has_flag(uint32_t flag) const { return (header()->flags & flag) != 0; }
  // 0 for a version-0 header.
  uint64_t request_id() const;
  // Only on a header of version 1 or later.
  void set_request_id(uint64_t request_id);
  uint32_t trace_nonce() const { return header()->trace_nonce; }
  // Name in the high 32 bits, trace nonce in the low.
  uint64_t TraceFlowId() const;
  int64_t CreationTicks() const;

  const uint8_t* data() const {
    return static_cast<const uint8_t*>(data_buffer_.data());
  }
  uint8_t* mutable_data() { return static_cast<uint8_t*>(data_buffer_.data()); }
  size_t data_num_bytes() const { return data_buffer_.cursor(); }

  const uint8_t* GetPayload() const;
  uint8_t* GetMutablePayload() { return const_cast<uint8_t*>(GetPayload()); }
  size_t PayloadSize() const;
  uint32_t PayloadInterfaceIdCount() const;
  const uint32_t* PayloadInterfaceIds() const;

  MessageBuffer* payload_buffer() { return &data_buffer_; }

  std::vector<SystemHandle>* mutable_handles() { return &handles_; }
  const std::vector<SystemHandle>* handles() const { return &handles_; }
  std::vector<ScopedInterfaceEndpointHandle>*
  mutable_associated_endpoint_handles() {
    return &associated_endpoint_handles_;
  }

  const ConnectionGroupRef* receiver_connection_group() const {
    return receiver_connection_group_;
  }
  void set_receiver_connection_group(const ConnectionGroupRef* group) {
    receiver_connection_group_ = group;
  }

  bool transferable() const { return transferable_; }
  bool is_serialized() const { return serialized_; }
  const char* interface_name() const { return interface_name_; }
  void set_interface_name(const char* name) { interface_name_ = name; }

  // Commits the data and hands the message object out; the message is
  // empty afterwards.
  SystemHandle ReleaseMessageObject();
  // Makes sure the message object holds a serialized form.
  void EnsureSerialized();
  // Tells the system that the message's sender misbehaved.
  void ReportBadSender(const char* text, size_t length);

  // Before sending: moves the associated endpoint handles into the
  // interface-id array (ids assigned by `controller`) and attaches the
  // handles to the message object. `controller` may be null only when the
  // message has no associated endpoint handles.
  void PackAssociatedEndpoints(EndpointGroupController* controller);
  // After receiving: turns the ids of the interface-id array into local
  // endpoint handles; false when some id cannot be used.
  bool UnpackAssociatedEndpoints(EndpointGroupController* controller);
  // A message with packed ids could not be sent: the local endpoints of
  // those ids learn that their peers are gone.
  void NotifyPeerClosureOfPackedEndpoints(EndpointGroupController* controller);

 private:
  void CloseHandles();

  SystemHandle message_object_ = 0;
  MessageBuffer data_buffer_;
  std::vector<SystemHandle> handles_;
  std::vector<ScopedInterfaceEndpointHandle> associated_endpoint_handles_;
  const ConnectionGroupRef* receiver_connection_group_ = nullptr;
  bool transferable_ = false;
  bool serialized_ = false;
  const char* interface_name_ = nullptr;
};

// Appends `handle` to the message's handle list and writes its position to
// `index`; an invalid handle writes kInvalidHandleIndex.
void SerializeHandle(ScopedHandle handle, Message* message, uint32_t* index);

// Takes the handle at `index` out of the message's list (the slot becomes
// 0); kInvalidHandleIndex gives an invalid handle. An index beyond the list
// stops the process: validation rules it out before anything is read.
ScopedHandle TakeHandleFromMessage(uint32_t index, Message* message);

}  // namespace conduit

#endif  // CONDUIT_PUBLIC_CPP_BINDINGS_MESSAGE_H_
