#ifndef PORTALNET_API_H_
#define PORTALNET_API_H_

// What the node transport shares with its embedder: result codes, handle
// kinds, the records that cross its tables, its flags and the table of
// operations through which it reaches the operating system
// (`TransportDriver`). Every record is a plain little-endian layout that
// starts with its own size, so that either side may be newer.

#include <cstddef>
#include <cstdint>

namespace portalnet {

// Numbered like the canonical status codes.
using ResultCode = uint32_t;
inline constexpr ResultCode kResultOk = 0;
inline constexpr ResultCode kResultCancelled = 1;
inline constexpr ResultCode kResultUnknown = 2;
inline constexpr ResultCode kResultInvalidArgument = 3;
inline constexpr ResultCode kResultDeadlineExceeded = 4;
inline constexpr ResultCode kResultNotFound = 5;
inline constexpr ResultCode kResultAlreadyExists = 6;
inline constexpr ResultCode kResultPermissionDenied = 7;
inline constexpr ResultCode kResultResourceExhausted = 8;
inline constexpr ResultCode kResultFailedPrecondition = 9;
inline constexpr ResultCode kResultAborted = 10;
inline constexpr ResultCode kResultOutOfRange = 11;
inline constexpr ResultCode kResultUnimplemented = 12;
inline constexpr ResultCode kResultInternal = 13;
inline constexpr ResultCode kResultUnavailable = 14;
inline constexpr ResultCode kResultDataLoss = 15;

// The address of an `ApiObject` (api_object.h).
using ApiHandle = uintptr_t;
// A handle the driver gave out; 0 is none.
using DriverHandle = uint64_t;

enum class ApiObjectKind : uint32_t {
  kNode = 0,
  kPortal = 1,
  kBox = 2,
  kTransport = 3,
  kParcel = 4,
};

// What a box holds, as `Box` and `Unbox` exchange it.
struct BoxContents {
  uint64_t size;  // >= 40
  uint32_t type;  // kBoxContents*
  uint32_t padding;
  uint64_t object;      // driver handle, application object or parcel
  uint64_t serializer;  // application objects only
  uint64_t destructor;  // application objects only
};
static_assert(sizeof(BoxContents) == 40);
inline constexpr uint32_t kBoxContentsDriverObject = 0;
inline constexpr uint32_t kBoxContentsApplicationObject = 1;
inline constexpr uint32_t kBoxContentsSubparcel = 2;

// Application objects carried in boxes.
using ApplicationObjectSerializer = ResultCode (*)(
    uint64_t object, uint32_t flags, const void* options, void* data,
    size_t* num_bytes, DriverHandle* handles, size_t* num_handles);
using ApplicationObjectDestructor = void (*)(uint64_t object, uint32_t flags,
                                             const void* options);

// Node memory flag: link memory never grows.
inline constexpr uint32_t kFixedMemoryCapacity = 1;
// Enabled feature id that lets each side of a link allocate its own ids.
inline constexpr uint32_t kLocalIdAllocationFeatureId = 0xA110C002;

struct NodeOptions {
  uint64_t size;  // 48
  uint32_t memory_flags;
  uint32_t padding;
  const uint32_t* enabled_features;
  uint64_t num_enabled_features;
  const uint32_t* disabled_features;
  uint64_t num_disabled_features;
};
static_assert(sizeof(NodeOptions) == 48);

enum class NodeType : uint8_t {
  kBroker = 0,
  kNonBroker = 1,
};

// Create-node flag.
inline constexpr uint32_t kCreateAsBroker = 1;
// Connect-node flags (`ConnectFlags`).
inline constexpr uint32_t kConnectToBroker = 1;
inline constexpr uint32_t kConnectViaReferrer = 2;
inline constexpr uint32_t kConnectAsReferrer = 4;
inline constexpr uint32_t kConnectToMemoryDelegate = 8;
// Get flag: copy what fits and consume the parcel anyway.
inline constexpr uint32_t kGetPartial = 1;
// BeginPut flag: accept a smaller buffer than asked.
inline constexpr uint32_t kBeginPutAllowPartial = 1;
// Unbox flag: describe the contents without taking them.
inline constexpr uint32_t kUnboxPeek = 1;

// Laid out with the portal traps.
struct PortalStatus;
struct TrapConditions;
struct TrapEvent;
using TrapEventHandler = void (*)(const TrapEvent* event);

// Flags of transport activity.
inline constexpr uint32_t kTransportActivityError = 1;
inline constexpr uint32_t kTransportActivityDeactivated = 2;

// The node transport's function that the driver calls for activity on an
// activated transport, with the listener value given at activation.
// `options`, when given, holds the envelope handle in its second uint64.
using TransportActivityHandler =
    ResultCode (*)(ApiHandle listener, const void* data, size_t num_bytes,
                   const DriverHandle* handles, size_t num_handles,
                   uint32_t flags, const void* options);

struct SharedMemoryInfo {
  uint64_t size;         // 16
  uint64_t region_size;  // out
};

// The embedder's operations. The node transport passes flags 0 and no
// options in every call, and keeps the address of the table: it must
// outlive every node made with it.
struct TransportDriver {
  uint64_t size;  // >= 112

  ResultCode (*Close)(DriverHandle handle, uint32_t flags, const void* options);
  // `transport` 0 asks whether the object can be serialised at all. 8 when
  // the buffers are too small (the counts then hold what is needed), 10
  // when it can be serialised but not for this transport.
  ResultCode (*Serialize)(DriverHandle object, DriverHandle transport,
                          uint32_t flags, const void* options, void* data,
                          size_t* num_bytes, DriverHandle* handles,
                          size_t* num_handles);
  ResultCode (*Deserialize)(const void* data, size_t num_bytes,
                            const DriverHandle* handles, size_t num_handles,
                            DriverHandle transport, uint32_t flags,
                            const void* options, DriverHandle* object);
  ResultCode (*CreateTransports)(DriverHandle first_hint,
                                 DriverHandle second_hint, uint32_t flags,
                                 const void* options, DriverHandle* first,
                                 DriverHandle* second);
  ResultCode (*ActivateTransport)(DriverHandle transport, ApiHandle listener,
                                  TransportActivityHandler handler,
                                  uint32_t flags, const void* options);
  ResultCode (*DeactivateTransport)(DriverHandle transport, uint32_t flags,
                                    const void* options);
  ResultCode (*Transmit)(DriverHandle transport, const void* data,
                         size_t num_bytes, const DriverHandle* handles,
                         size_t num_handles, uint32_t flags,
                         const void* options);
  ResultCode (*ReportBadActivity)(DriverHandle transport, uintptr_t context,
                                  uint32_t flags, const void* options);
  ResultCode (*AllocateSharedMemory)(uint64_t num_bytes, uint32_t flags,
                                     const void* options, DriverHandle* memory);
  ResultCode (*GetSharedMemoryInfo)(DriverHandle memory, uint32_t flags,
                                    const void* options,
                                    SharedMemoryInfo* info);
  ResultCode (*DuplicateSharedMemory)(DriverHandle memory, uint32_t flags,
                                      const void* options,
                                      DriverHandle* new_memory);
  ResultCode (*MapSharedMemory)(DriverHandle memory, uint32_t flags,
                                const void* options, void** address,
                                DriverHandle* mapping);
  ResultCode (*GenerateRandomBytes)(size_t num_bytes, uint32_t flags,
                                    const void* options, void* buffer);
};
static_assert(sizeof(TransportDriver) == 112);

// Whether `driver` is a table the node transport can use: present, at
// least 112 bytes, and every operation set.
bool IsCompleteDriverTable(const TransportDriver* driver);

// The 16 entry points of the node transport, in table order.
struct NodeTransportApi {
  uint64_t size;  // 136

  ResultCode (*Close)(ApiHandle handle, uint32_t flags, const void* options);
  ResultCode (*CreateNode)(const TransportDriver* driver, uint32_t flags,
                           const NodeOptions* options, ApiHandle* node);
  ResultCode (*ConnectNode)(ApiHandle node, DriverHandle transport,
                            size_t num_initial_portals, uint32_t flags,
                            const void* options, ApiHandle* portals);
  ResultCode (*OpenPortals)(ApiHandle node, uint32_t flags, const void* options,
                            ApiHandle* portal0, ApiHandle* portal1);
  ResultCode (*MergePortals)(ApiHandle portal0, ApiHandle portal1,
                             uint32_t flags, const void* options);
  ResultCode (*QueryPortalStatus)(ApiHandle portal, uint32_t flags,
                                  const void* options, PortalStatus* status);
  ResultCode (*Put)(ApiHandle portal, const void* data, size_t num_bytes,
                    const ApiHandle* handles, size_t num_handles,
                    uint32_t flags, const void* options);
  ResultCode (*BeginPut)(ApiHandle portal, uint32_t flags, const void* options,
                         void** data, size_t* num_bytes,
                         uintptr_t* transaction);
  ResultCode (*EndPut)(ApiHandle portal, uintptr_t transaction,
                       size_t num_bytes_produced, const ApiHandle* handles,
                       size_t num_handles, uint32_t flags, const void* options);
  ResultCode (*Get)(ApiHandle source, uint32_t flags, const void* options,
                    void* data, size_t* num_bytes, ApiHandle* handles,
                    size_t* num_handles, ApiHandle* parcel);
  ResultCode (*BeginGet)(ApiHandle source, uint32_t flags, const void* options,
                         const void** data, size_t* num_bytes,
                         ApiHandle* handles, size_t* num_handles,
                         uintptr_t* transaction);
  ResultCode (*EndGet)(ApiHandle source, uintptr_t transaction, uint32_t flags,
                       const void* options, ApiHandle* parcel);
  ResultCode (*Trap)(ApiHandle portal, const TrapConditions* conditions,
                     TrapEventHandler handler, uintptr_t context,
                     uint32_t flags, const void* options,
                     uint32_t* satisfied_conditions, PortalStatus* status);
  ResultCode (*Reject)(ApiHandle parcel, uintptr_t context, uint32_t flags,
                       const void* options);
  ResultCode (*Box)(ApiHandle node, const BoxContents* contents, uint32_t flags,
                    const void* options, ApiHandle* box);
  ResultCode (*Unbox)(ApiHandle box, uint32_t flags, const void* options,
                      BoxContents* contents);
};
static_assert(sizeof(NodeTransportApi) == 136);

// True while this thread runs inside an operation of `NodeTransportApi`.
bool InsideApiCall();

// Marks the calling thread as inside an API call for its lifetime and then
// restores what was there before, so nested calls from trap handlers keep
// the outer value.
class ScopedApiCall {
 public:
  ScopedApiCall();
  ScopedApiCall(const ScopedApiCall&) = delete;
  ScopedApiCall& operator=(const ScopedApiCall&) = delete;
  ~ScopedApiCall();

 private:
  const bool saved_;
};

}  // namespace portalnet

#endif  // PORTALNET_API_H_
