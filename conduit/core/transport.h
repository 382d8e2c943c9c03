#ifndef CONDUIT_CORE_TRANSPORT_H_
#define CONDUIT_CORE_TRANSPORT_H_

// `Transport`: the driver object that carries the node transport's messages
// between two processes. It owns one end of a pipe while inactive, becomes
// the delegate of a `Channel` over that end once activated, and can itself
// travel to another node before activation.
//
// Serialized driver objects start with a 16-byte `ObjectHeader` and the
// 64-bit values of their handles. Handle values from the peer are never
// trusted: they are either duplicated out of the peer's process (which
// this side must hold; the peer's copy is closed on a pool thread, since a
// dying peer can hold up that close) or, when the peer claims to have
// placed them here, accepted only from a broker or a trusted peer and only
// when they name a live handle of this process.
//
// Thread-safe: `lock_` guards the channel, the queued transmissions, the
// inactive endpoint and the activation fields, and is never held while the
// channel, the activity handler or an error handler is called. Channel
// callbacks come on the I/O thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "base/task/single_thread_task_runner.h"
#include "base/win/scoped_handle.h"
#include "conduit/core/channel.h"
#include "conduit/core/driver_object.h"
#include "portalnet/api.h"

namespace conduit::core {

// The kind of node at either end of a transport (values of `NodeType`).
enum class EndpointType : uint32_t {
  kBroker = 0,
  kNonBroker = 1,
};

#pragma pack(push, 1)
struct ObjectHeader {
  uint32_t header_size;
  uint32_t object_kind;
  uint32_t handle_count;
  uint8_t handles_in_receiver;
  uint8_t reserved[3];
};
#pragma pack(pop)
static_assert(sizeof(ObjectHeader) == 16);

// What process-error handlers are given.
struct ProcessErrorDetails {
  uint32_t size;  // 24
  uint32_t error_message_length;
  const char* error_message;
  uint32_t flags;
};
static_assert(sizeof(ProcessErrorDetails) == 24);
// `ProcessErrorDetails::flags`: the connection is gone.
inline constexpr uint32_t kProcessErrorDisconnected = 1;
using ProcessErrorHandler = void (*)(uintptr_t context,
                                     const ProcessErrorDetails* details);

// The process at a transport's other end: none, a handle to it, or this
// same process.
struct RemoteProcess {
  base::win::ScopedWinHandle handle;
  bool is_self = false;

  static RemoteProcess Self() { return RemoteProcess{{}, true}; }
  // Holds a real handle or stands for this process.
  bool IsUsable() const { return is_self || handle.IsValid(); }
  HANDLE Get() const { return is_self ? ::GetCurrentProcess() : handle.Get(); }
  // A copy with the same access; empty when duplication fails.
  RemoteProcess Duplicate() const;
};

class Transport final : public DriverObject, public ChannelDelegate {
 public:
  struct EndpointTypes {
    EndpointType source;
    EndpointType destination;
  };

  // Takes the process-wide I/O task runner as it is now.
  static base::RefPtr<Transport> Create(EndpointTypes types,
                                        base::win::ScopedWinHandle endpoint,
                                        RemoteProcess remote_process,
                                        bool check_handle_types);
  // Two transports over the ends of a new pipe: the first from `a` to `b`,
  // the second from `b` to `a`, neither with a remote process.
  static std::pair<base::RefPtr<Transport>, base::RefPtr<Transport>> CreatePair(
      EndpointType a, EndpointType b);

  // The runner transports made from now on use.
  static void SetIoTaskRunner(
      base::RefPtr<base::SingleThreadTaskRunner> runner);
  static base::RefPtr<base::SingleThreadTaskRunner> GetIoTaskRunner();

  // Set before the transport is activated or sent.
  void set_error_handler(ProcessErrorHandler handler, uintptr_t context) {
    error_handler_ = handler;
    error_handler_context_ = context;
  }
  void set_leak_pipe_on_shutdown(bool leak) { leak_pipe_on_shutdown_ = leak; }
  void set_peer_is_trusted(bool trusted) { peer_is_trusted_ = trusted; }
  void set_trusted_by_peer(bool trusted) { trusted_by_peer_ = trusted; }
  void set_remote_process(RemoteProcess process) {
    remote_process_ = std::move(process);
  }

  EndpointType source_type() const { return source_type_; }
  EndpointType destination_type() const { return destination_type_; }
  const RemoteProcess& remote_process() const { return remote_process_; }
  bool peer_is_trusted() const { return peer_is_trusted_; }
  bool trusted_by_peer() const { return trusted_by_peer_; }
  bool check_handle_types() const { return check_handle_types_; }

  // False when already active or without an endpoint (or a runner).
  bool Activate(portalnet::ApiHandle transport,
                portalnet::TransportActivityHandler handler);
  // Shuts the channel down; whether there was one.
  bool Deactivate();
  // Queued before activation, written while active, dropped after.
  void Transmit(std::span<const uint8_t> bytes);

  // Writes `object` for this transport into `data` (capacity `*num_bytes`,
  // which gets the size needed); `*num_handles` is set to 0. Results are the
  // node transport's codes.
  portalnet::ResultCode SerializeObject(DriverObject& object, void* data,
                                        size_t* num_bytes, size_t* num_handles);
  // Reads one object sent by this transport's peer.
  portalnet::ResultCode DeserializeObject(std::span<const uint8_t> data,
                                          base::RefPtr<DriverObject>* object);

  // Tells the error handler, else the process-wide default one.
  void ReportBadActivity(const std::string& text);

  // DriverObject:
  void Close() override { Deactivate(); }
  bool IsSerializable() const override { return true; }
  bool GetSerializedDimensions(Transport* transmitter, size_t* num_bytes,
                               size_t* num_handles) override;
  bool Serialize(Transport* transmitter, std::span<uint8_t> data,
                 std::span<base::win::ScopedWinHandle> handles) override;

  // Reads a transport sent over `receiver`; null when refused.
  static base::RefPtr<Transport> Deserialize(
      Transport& receiver, std::span<const uint8_t> data,
      std::span<base::win::ScopedWinHandle> handles);

  // ChannelDelegate:
  bool IsTransportDelegate() const override { return true; }
  void OnChannelMessage(std::span<const uint8_t> payload,
                        PlatformHandles handles) override;
  void OnChannelError(ChannelError error) override;
  void OnChannelDestroyed() override;

 private:
  Transport(EndpointTypes types, base::win::ScopedWinHandle endpoint,
            RemoteProcess remote_process, bool check_handle_types,
            base::RefPtr<base::SingleThreadTaskRunner> io_task_runner);
  ~Transport() override;

  void NotifyActivity(const void* data, size_t num_bytes, uint32_t flags);
  // Whether `handles_in_receiver` is set when this transport sends.
  bool SendsHandlesInReceiver() const;

  const EndpointType source_type_;
  const EndpointType destination_type_;
  RemoteProcess remote_process_;
  ProcessErrorHandler error_handler_ = nullptr;
  uintptr_t error_handler_context_ = 0;
  bool leak_pipe_on_shutdown_ = false;
  bool peer_is_trusted_ = false;
  bool trusted_by_peer_ = false;
  const bool check_handle_types_;
  const base::RefPtr<base::SingleThreadTaskRunner> io_task_runner_;

  base::Lock lock_;
  base::win::ScopedWinHandle inactive_endpoint_;
  base::RefPtr<Channel> channel_;
  std::vector<std::vector<uint8_t>> pending_transmissions_;
  base::RefPtr<Transport> self_reference_;
  portalnet::ApiHandle listener_ = 0;
  portalnet::TransportActivityHandler activity_handler_ = nullptr;
};

// A connected pair of overlapped pipe ends: a uniquely named duplex pipe of
// one instance and its client end.
struct PlatformChannel {
  base::win::ScopedWinHandle local;
  base::win::ScopedWinHandle remote;
};
PlatformChannel CreatePlatformChannel();
// The two ends of such a pipe by name: the server end (the only instance)
// and a client end, both overlapped; invalid on failure.
base::win::ScopedWinHandle CreateServerPipe(const std::wstring& name);
base::win::ScopedWinHandle OpenClientPipe(const std::wstring& name);

}  // namespace conduit::core

#endif  // CONDUIT_CORE_TRANSPORT_H_
