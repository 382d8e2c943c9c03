#ifndef PORTALNET_NODE_MESSAGE_H_
#define PORTALNET_NODE_MESSAGE_H_

// Node messages: what two nodes say to each other over one driver
// transport. A message is one little-endian byte buffer (a 24-byte header,
// a params struct, arrays appended after it, and a table of attached
// driver objects) plus the transport handles the objects were serialised
// into.
//
// A params struct opens with its size; its fields come in versions, each
// appended after the previous one, and a version is present only when the
// received size covers it whole. Every received message is checked against
// its type's version table before a handler sees it: the peer may be a
// compromised process, so nothing it sends may make this one read outside
// the message or claim a handle twice.
//
// `NodeMessage` is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "portalnet/api.h"
#include "portalnet/driver_handles.h"
#include "portalnet/fragment.h"
#include "portalnet/link_types.h"

namespace portalnet {

class LinkTransport;

struct MessageHeader {
  uint8_t size;  // 24 in everything this system sends
  uint8_t version;
  uint8_t message_id;
  uint8_t reserved[5];
  uint64_t sequence_number;
  uint32_t driver_object_data_offset;  // 0: no driver objects
  uint32_t reserved2;
};
static_assert(sizeof(MessageHeader) == 24);

struct ParamsHeader {
  uint32_t size;
  uint32_t version;
};

struct ArrayHeader {
  uint32_t num_bytes;  // including this header, a multiple of 8
  uint32_t num_elements;
};

struct DriverObjectEntry {
  uint32_t data_array_offset;  // 0: no bytes
  uint16_t first_handle;
  uint16_t num_handles;
};
static_assert(sizeof(DriverObjectEntry) == 8);

struct DriverObjectRange {
  uint32_t first;
  uint32_t count;
};
inline constexpr uint32_t kNoDriverObject = 0xFFFFFFFF;

// How a params field is checked on receipt.
enum class ParamKind : uint8_t {
  kPlain,
  kEnumerated,
  kArray,
  kDriverObject,
  kDriverObjectRange,
};

struct ParamField {
  uint32_t offset;  // within the params struct
  uint32_t width;
  uint32_t element_size;  // arrays
  uint32_t max_value;     // enumerated fields
  ParamKind kind;
};

struct ParamsVersion {
  uint32_t version;
  uint32_t start;
  uint32_t size;
  std::span<const ParamField> fields;
};

struct MessageInfo {
  uint8_t id;
  const char* name;
  uint32_t params_size;
  std::span<const ParamsVersion> versions;
};

// The table of a message type, or null for an unassigned id.
const MessageInfo* FindMessageInfo(uint8_t id);

class NodeMessage {
 public:
  // Building: a zeroed message of `params_size` params bytes with its
  // header and params header written.
  NodeMessage(uint8_t message_id, uint32_t params_size);
  // Receiving: empty until one of the Deserialize calls.
  NodeMessage();
  NodeMessage(const NodeMessage&) = delete;
  NodeMessage& operator=(const NodeMessage&) = delete;
  // Closes the driver objects and the envelope still held.
  virtual ~NodeMessage();

  uint8_t id() const { return header().message_id; }
  const MessageHeader& header() const {
    return *reinterpret_cast<const MessageHeader*>(data_);
  }
  MessageHeader& header() { return *reinterpret_cast<MessageHeader*>(data_); }
  std::span<const uint8_t> data() const { return {data_, size_}; }
  uint8_t* params_data() { return data_ + header().size; }
  uint32_t params_size() const;

  // Whether version `k` of the params is present; a handler reads fields of
  // a later version only when it is.
  bool HasVersion(uint32_t k) const;

  // A zeroed array appended at the next 8-byte boundary; its message
  // offset, or 0 for no elements.
  uint32_t AllocateArray(size_t element_size, size_t num_elements);
  // The elements of the array at `offset` (0: none). Empty when the offset
  // does not hold an 8-aligned array of `T` inside the message.
  template <typename T>
  std::span<T> GetArrayView(uint32_t offset) {
    const ArrayHeader* array = GetArrayHeader(offset, sizeof(T));
    if (!array) return {};
    return {reinterpret_cast<T*>(data_ + offset + sizeof(ArrayHeader)),
            array->num_elements};
  }
  // The feature list at `offset`, when version `version` is present.
  LinkFeatures GetFeatures(uint32_t version, uint32_t offset);
  // A one-element feature list; its offset.
  uint32_t AppendFeatures(LinkFeatures features);

  // Index of the appended object, or `kNoDriverObject` for an empty one.
  uint32_t AppendDriverObject(OwnedDriverHandle object);
  DriverObjectRange AppendDriverObjects(std::span<OwnedDriverHandle> objects);
  // Moves one object out; an index that is none or out of range gives an
  // empty owner.
  OwnedDriverHandle TakeDriverObject(uint32_t index);
  std::vector<OwnedDriverHandle> TakeDriverObjects(DriverObjectRange range);
  size_t num_driver_objects() const { return driver_objects_.size(); }

  bool CanTransmitOn(const LinkTransport& transport) const;
  // Writes the driver-object table and the handle list for `transport`.
  // After success the serialised form owns the objects.
  bool SerializeForTransport(const LinkTransport& transport);
  std::span<const DriverHandle> transport_handles() const {
    return transport_handles_;
  }

  // The receive path: copies `bytes`, checks the header and the
  // driver-object table, deserialises the objects (closing every handle no
  // entry claims), then checks the params against `info` (null: only the
  // header and the objects).
  bool DeserializeFromTransport(std::span<const uint8_t> bytes,
                                std::span<const DriverHandle> handles,
                                const LinkTransport& transport,
                                const MessageInfo* info);
  // For a message that arrived inside another: its objects are given.
  bool DeserializeRelayed(std::span<const uint8_t> bytes,
                          std::vector<OwnedDriverHandle> objects,
                          const MessageInfo& info);

  // The received bytes, owned by the caller from now on.
  std::pair<std::unique_ptr<uint64_t[]>, size_t> ReleaseReceivedData();
  void set_envelope(OwnedDriverHandle envelope) {
    envelope_ = std::move(envelope);
  }
  OwnedDriverHandle TakeEnvelope() { return std::move(envelope_); }

 protected:
  template <typename Params>
  Params& params_as() {
    return *reinterpret_cast<Params*>(params_data());
  }

 private:
  const ArrayHeader* GetArrayHeader(uint32_t offset, size_t element_size) const;
  void Grow(size_t new_size);
  bool CopyReceived(std::span<const uint8_t> bytes);
  bool CheckHeader() const;
  bool CheckParams(const MessageInfo& info) const;

  static constexpr size_t kInlineSize = 128;
  alignas(8) uint8_t inline_[kInlineSize] = {};
  std::unique_ptr<uint64_t[]> heap_;
  size_t capacity_ = kInlineSize;
  std::unique_ptr<uint64_t[]> received_;
  uint8_t* data_ = inline_;
  size_t size_ = 0;
  absl::InlinedVector<OwnedDriverHandle, 2> driver_objects_;
  std::vector<DriverHandle> transport_handles_;
  OwnedDriverHandle envelope_;
};

// A message of one type: `params()` are its fields.
template <typename Params, uint8_t kMessageId>
class TypedNodeMessage : public NodeMessage {
 public:
  static constexpr uint8_t kId = kMessageId;

  TypedNodeMessage() : NodeMessage(kId, sizeof(Params)) {
    Params::SetDefaults(params());
  }
  struct ForReceipt {};
  explicit TypedNodeMessage(ForReceipt) {}

  Params& params() { return params_as<Params>(); }
};

}  // namespace portalnet

#endif  // PORTALNET_NODE_MESSAGE_H_
