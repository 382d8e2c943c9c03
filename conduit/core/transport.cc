/*
 * `Transport` is a link to another node over a named pipe. It holds its endpoint inactive until
 * `Activate` builds a `Channel` on the process-wide I/O runner. Bytes passed to `Transmit` before
 * activation are queued and written once the channel starts. `SerializeObject` lays a driver
 * object out as a header, one 8-byte slot per handle, then the object's data. Each Windows handle
 * is either duplicated into the peer or left open here for the peer to take, and
 * `DeserializeObject` reverses this. A transport is itself sent by giving up its inactive
 * endpoint. Channel events reach the activity handler, and a self-reference keeps the transport
 * alive from `Activate` until its channel is destroyed.
 */
#include "conduit/core/transport.h"

#include <atomic>
#include <cstring>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/win/win_util.h"
#include "conduit/core/data_pipe.h"
#include "conduit/core/transport_init.h"
#include "conduit/public/c/system/handle_type_check.h"

namespace conduit::core {
namespace {

#pragma pack(push, 1)
// The 8 packed bytes that `Transport::Serialize` writes and `Transport::Deserialize` reads; each
// flag is 0 or 1, and `unused` is written as 0.
struct SerializedTransport {
  uint32_t destination_type;
  uint8_t remote_process_is_self;
  uint8_t peer_is_trusted;
  uint8_t trusted_by_peer;
  uint8_t unused;
};
// Options passed to the activity handler, with `size` set to its own size and `envelope` 0.
struct ActivityOptions {
  uint64_t size;
  uint64_t envelope;
};
#pragma pack(pop)
static_assert(sizeof(SerializedTransport) == 8);

// The highest object kind a header may name.
constexpr uint32_t kMaxObjectKind = 8;

// The I/O runner shared by the process; `Create` copies it into each new transport, so a transport
// made before it is set has none and cannot activate.
struct IoRunnerState {
  base::Lock lock;
  base::RefPtr<base::SingleThreadTaskRunner> runner;
};

IoRunnerState& IoRunner() {
  static IoRunnerState* const state = new IoRunnerState;  // Never destroyed.
  return *state;
}

// Only the low 32 bits are compared, so the upper bits of `value` do not matter.
bool IsPseudoHandleValue(uint64_t value) {
  return static_cast<uint32_t>(value) >= 0xFFFFFFF4u;
}

HANDLE ToHandle(uint64_t value) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
}

// Closes a handle of a peer process once it was copied here. Under Wine,
// closing a handle inside another process runs code in that process, and a
// peer that is dying or stopped never runs it: the caller would wait as
// long as the peer lasts, which for the I/O thread meant every transport of
// this process. A thread of the system's pool closes it instead; it makes
// Win32 calls only, so it may block for as long as the peer lives.
struct PeerHandleToClose {
  HANDLE process;  // Owned.
  HANDLE handle;   // A value in `process`.
};

// Runs on a thread-pool thread: it closes the peer's handle with `DUPLICATE_CLOSE_SOURCE` and no
// target, then closes its own process handle and frees the job.
void CALLBACK ClosePeerHandle(PTP_CALLBACK_INSTANCE, void* context) {
  auto* job = static_cast<PeerHandleToClose*>(context);
  ::DuplicateHandle(job->process, job->handle, nullptr, nullptr, 0, FALSE,
                    DUPLICATE_CLOSE_SOURCE);
  ::CloseHandle(job->process);
  delete job;
}

// Copies `value` of `peer` into this process and has the peer's handle
// closed without waiting for the peer; null when it names no handle there.
HANDLE TakeHandleFromPeer(const RemoteProcess& peer, uint64_t value) {
  HANDLE local = nullptr;
  // For this process the value is already a handle here; duplicating it with
  // `DUPLICATE_CLOSE_SOURCE` moves it to the new value and closes the old one.
  if (peer.is_self) {
    return ::DuplicateHandle(::GetCurrentProcess(), ToHandle(value),
                             ::GetCurrentProcess(), &local, 0, FALSE,
                             DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE)
               ? local
               : nullptr;
  }
  if (!::DuplicateHandle(peer.Get(), ToHandle(value), ::GetCurrentProcess(),
                         &local, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  // The job outlives this call, so it needs its own process handle; if that copy fails, the peer's
  // handle stays open and the local copy is still returned.
  RemoteProcess process = peer.Duplicate();
  if (!process.handle.IsValid()) return local;
  auto* job = new PeerHandleToClose{process.handle.Get(), ToHandle(value)};
  // When the job is queued it takes over the process handle; otherwise the scoped handle closes it
  // and the job is freed here.
  if (::TrySubmitThreadpoolCallback(&ClosePeerHandle, job, nullptr)) {
    process.handle.TakePointer();
  } else {
    delete job;
  }
  return local;
}

// Tells `handler` that the connection is gone, with no text.
void NotifyDisconnected(ProcessErrorHandler handler, uintptr_t context) {
  // No text, and the reason is the disconnection.
  const ProcessErrorDetails details{sizeof(ProcessErrorDetails), 0, nullptr,
                                    kProcessErrorDisconnected};
  handler(context, &details);
}

}  // namespace

RemoteProcess RemoteProcess::Duplicate() const {
  // A copy of this process needs no handle; an invalid handle, or a failed `DuplicateHandle`,
  // gives an empty `RemoteProcess`.
  if (is_self) return Self();
  RemoteProcess copy;
  if (!handle.IsValid()) return copy;
  HANDLE duplicate = nullptr;
  if (::DuplicateHandle(::GetCurrentProcess(), handle.Get(),
                        ::GetCurrentProcess(), &duplicate, 0, FALSE,
                        DUPLICATE_SAME_ACCESS)) {
    copy.handle.Set(duplicate);
  }
  return copy;
}

PlatformChannel CreatePlatformChannel() {
  static std::atomic<uint32_t> counter{0};
  // The process ID, a per-process counter and a random value make up the name;
  // `FILE_FLAG_FIRST_PIPE_INSTANCE` makes creation fail rather than join a pipe that already
  // exists.
  const uint64_t nonce = base::RandomToken::Create().low();
  const std::wstring name =
      L"\\\\.\\pipe\\conduit." + std::to_wstring(::GetCurrentProcessId()) +
      L"." + std::to_wstring(++counter) + L"." + std::to_wstring(nonce);
  PlatformChannel channel;
  channel.local = CreateServerPipe(name);
  if (!channel.local.IsValid()) return PlatformChannel();
  // The client end is opened in this process straight away; either failure returns an empty
  // channel, and the scoped handles close what was opened.
  channel.remote = OpenClientPipe(name);
  if (!channel.remote.IsValid()) return PlatformChannel();
  return channel;
}

base::win::ScopedWinHandle CreateServerPipe(const std::wstring& name) {
  // One instance with 4096-byte buffers, in byte mode, overlapped, and refusing remote clients.
  return base::win::ScopedWinHandle(::CreateNamedPipeW(
      name.c_str(),
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
          PIPE_REJECT_REMOTE_CLIENTS,
      1, 4096, 4096, 5000, nullptr));
}

base::win::ScopedWinHandle OpenClientPipe(const std::wstring& name) {
  // `SECURITY_ANONYMOUS` keeps the server from impersonating this client.
  return base::win::ScopedWinHandle(::CreateFileW(
      name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
      SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS | FILE_FLAG_OVERLAPPED,
      nullptr));
}

void Transport::SetIoTaskRunner(
    base::RefPtr<base::SingleThreadTaskRunner> runner) {
  IoRunnerState& state = IoRunner();
  base::AutoLock hold(state.lock);
  state.runner = std::move(runner);
}

base::RefPtr<base::SingleThreadTaskRunner> Transport::GetIoTaskRunner() {
  IoRunnerState& state = IoRunner();
  base::AutoLock hold(state.lock);
  return state.runner;
}

Transport::Transport(EndpointTypes types, base::win::ScopedWinHandle endpoint,
                     RemoteProcess remote_process, bool check_handle_types,
                     base::RefPtr<base::SingleThreadTaskRunner> io_task_runner)
    : DriverObject(Kind::kTransport),
      source_type_(types.source),
      destination_type_(types.destination),
      remote_process_(std::move(remote_process)),
      check_handle_types_(check_handle_types),
      io_task_runner_(std::move(io_task_runner)),
      inactive_endpoint_(std::move(endpoint)) {}

// Reports a disconnection, with no text, when an error handler was set.
Transport::~Transport() {
  if (error_handler_)
    NotifyDisconnected(error_handler_, error_handler_context_);
}

base::RefPtr<Transport> Transport::Create(EndpointTypes types,
                                          base::win::ScopedWinHandle endpoint,
                                          RemoteProcess remote_process,
                                          bool check_handle_types) {
  // Takes the I/O runner current at creation; setting it later does not reach this transport.
  return base::RefPtr<Transport>(
      new Transport(types, std::move(endpoint), std::move(remote_process),
                    check_handle_types, GetIoTaskRunner()));
}

std::pair<base::RefPtr<Transport>, base::RefPtr<Transport>>
Transport::CreatePair(EndpointType a, EndpointType b) {
  // Both ends live in this process, and each one's destination is the other's type. If the channel
  // could not be made, both get invalid endpoints and `Activate` fails.
  PlatformChannel channel = CreatePlatformChannel();
  return {Create({a, b}, std::move(channel.local), RemoteProcess(), false),
          Create({b, a}, std::move(channel.remote), RemoteProcess(), false)};
}

bool Transport::Activate(portalnet::ApiHandle transport,
                         portalnet::TransportActivityHandler handler) {
  base::RefPtr<Channel> channel;
  std::vector<std::vector<uint8_t>> pending;
  {
    base::AutoLock hold(lock_);
    // Activation happens once: it fails once a channel exists or once the endpoint was given up,
    // whether by `Serialize` or by an earlier `Activate`.
    if (channel_ || !inactive_endpoint_.IsValid()) return false;
    if (!io_task_runner_) {
      LOG(ERROR) << "A transport made before the I/O thread cannot start";
      return false;
    }
    listener_ = transport;
    activity_handler_ = handler;
    // Keeps the transport alive while the channel runs; `OnChannelDestroyed` drops it.
    self_reference_ = this;
    channel_ =
        Channel::Create(this, std::move(inactive_endpoint_), io_task_runner_);
    channel = channel_;
    if (leak_pipe_on_shutdown_) {
      io_task_runner_->PostTask(
          FROM_HERE,
          base::BindOnce(
              [](base::RefPtr<Channel> leaked) { leaked->LeakHandle(); },
              channel));
    }
    // The queue is moved out under the lock and written after `Start` without it.
    pending = std::move(pending_transmissions_);
  }
  channel->Start();
  for (const std::vector<uint8_t>& bytes : pending)
    channel->Write(Channel::CreateTransportMessage(bytes, {}));
  return true;
}

bool Transport::Deactivate() {
  base::RefPtr<Channel> channel;
  {
    base::AutoLock hold(lock_);
    // Taking the channel out makes a second call return false; it is shut down outside the lock.
    channel = std::move(channel_);
  }
  if (!channel) return false;
  channel->ShutDown();
  return true;
}

void Transport::Transmit(std::span<const uint8_t> bytes) {
  base::RefPtr<Channel> channel;
  {
    base::AutoLock hold(lock_);
    // Before activation the bytes are copied and queued. After `Serialize` or `Deactivate`, both
    // the endpoint and the channel are gone, so the bytes are dropped.
    if (inactive_endpoint_.IsValid()) {
      pending_transmissions_.emplace_back(bytes.begin(), bytes.end());
      return;
    }
    channel = channel_;
  }
  if (channel) channel->Write(Channel::CreateTransportMessage(bytes, {}));
}

bool Transport::SendsHandlesInReceiver() const {
  // Handles go straight into the peer only when its process can be opened and this side is a
  // broker or trusted by the peer.
  return remote_process_.IsUsable() &&
         (source_type_ == EndpointType::kBroker || trusted_by_peer_);
}

portalnet::ResultCode Transport::SerializeObject(DriverObject& object,
                                                 void* data, size_t* num_bytes,
                                                 size_t* num_handles) {
  size_t data_size = 0;
  size_t handle_count = 0;
  if (!object.GetSerializedDimensions(this, &data_size, &handle_count))
    return portalnet::kResultInvalidArgument;

  // Between two non-brokers, handles go only to a peer that trusts this
  // side and whose process this side can open.
  if (handle_count > 0 && source_type_ == EndpointType::kNonBroker &&
      destination_type_ == EndpointType::kNonBroker &&
      !(remote_process_.IsUsable() && trusted_by_peer_) &&
      !remote_process_.is_self) {
    return portalnet::kResultPermissionDenied;
  }

  // For example, 2 handles and 8 data bytes need the header plus 16 bytes of slots plus 8 bytes.
  const size_t required =
      sizeof(ObjectHeader) + sizeof(uint64_t) * handle_count + data_size;
  // A null `data` is a size query: the capacity counts as 0, so the sizes are reported and
  // `kResultResourceExhausted` returned. `num_handles` is 0 because handles travel inside the
  // bytes.
  const size_t capacity = data ? *num_bytes : 0;
  *num_bytes = required;
  *num_handles = 0;
  if (capacity < required) return portalnet::kResultResourceExhausted;

  auto* out = static_cast<uint8_t*>(data);
  const bool in_receiver = SendsHandlesInReceiver();
  ObjectHeader header = {};
  header.header_size = sizeof(ObjectHeader);
  header.object_kind = static_cast<uint32_t>(object.kind());
  header.handle_count = static_cast<uint32_t>(handle_count);
  header.handles_in_receiver = in_receiver ? 1 : 0;
  std::memcpy(out, &header, sizeof(header));

  uint8_t* slots = out + sizeof(ObjectHeader);
  // The slots start at 0, and a handle that fails to duplicate leaves its slot at 0, which
  // `DeserializeObject` refuses.
  std::memset(slots, 0, sizeof(uint64_t) * handle_count);
  std::vector<base::win::ScopedWinHandle> handles(handle_count);
  if (!object.Serialize(this,
                        {slots + sizeof(uint64_t) * handle_count, data_size},
                        handles)) {
    return portalnet::kResultInvalidArgument;
  }

  portalnet::ResultCode result = portalnet::kResultOk;
  for (size_t i = 0; i < handle_count; ++i) {
    uint64_t value = 0;
    if (in_receiver) {
      if (check_handle_types_)
        conduit::CheckHandleTypeIsTransferable(handles[i].Get());
      HANDLE remote = nullptr;
      // The source is closed by the duplication, whatever its outcome.
      if (::DuplicateHandle(::GetCurrentProcess(), handles[i].TakePointer(),
                            remote_process_.Get(), &remote, 0, FALSE,
                            DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE)) {
        value = reinterpret_cast<uintptr_t>(remote);
      } else {
        PLOG(ERROR) << "DuplicateHandle into the peer failed";
        result = portalnet::kResultInvalidArgument;
      }
    } else {
      // The receiver takes the handle out of this process.
      value = reinterpret_cast<uintptr_t>(handles[i].TakePointer());
    }
    std::memcpy(slots + sizeof(uint64_t) * i, &value, sizeof(value));
  }
  return result;
}

portalnet::ResultCode Transport::DeserializeObject(
    std::span<const uint8_t> data, base::RefPtr<DriverObject>* object) {
  ObjectHeader header;
  if (data.size() < sizeof(header)) return portalnet::kResultInvalidArgument;
  std::memcpy(&header, data.data(), sizeof(header));
  // A larger `header_size` is accepted, and its extra bytes are skipped.
  if (header.header_size < sizeof(header) || header.header_size > data.size() ||
      header.handles_in_receiver > 1 || header.object_kind > kMaxObjectKind) {
    return portalnet::kResultInvalidArgument;
  }
  const auto kind = static_cast<Kind>(header.object_kind);
  if (kind == Kind::kSharedBufferMapping || kind == Kind::kTrap ||
      kind == Kind::kInvitation || header.object_kind == 8) {
    return portalnet::kResultUnimplemented;
  }
  const std::span<const uint8_t> after_header =
      data.subspan(header.header_size);
  // Dividing the remaining size instead of multiplying the count keeps a large `handle_count` from
  // overflowing.
  if (after_header.size() / sizeof(uint64_t) < header.handle_count)
    return portalnet::kResultInvalidArgument;

  // Handles taken so far are closed on any failure below.
  std::vector<base::win::ScopedWinHandle> handles;
  handles.reserve(header.handle_count);
  for (uint32_t i = 0; i < header.handle_count; ++i) {
    uint64_t value = 0;
    std::memcpy(&value, after_header.data() + sizeof(uint64_t) * i,
                sizeof(value));
    if (value == 0 || IsPseudoHandleValue(value))
      return portalnet::kResultInvalidArgument;
    // A 0 flag means the values name handles in the peer process, which must be copied out of it.
    if (header.handles_in_receiver == 0) {
      if (!remote_process_.IsUsable()) return portalnet::kResultInvalidArgument;
      HANDLE local = TakeHandleFromPeer(remote_process_, value);
      if (!local) return portalnet::kResultInvalidArgument;
      handles.emplace_back(local);
    } else {
      // Values that claim to be handles here are accepted only from a broker, a trusted peer or
      // this process itself, and only when `GetHandleInformation` finds an open handle.
      const bool may_place_handles =
          destination_type_ == EndpointType::kBroker || peer_is_trusted_ ||
          remote_process_.is_self;
      DWORD flags = 0;
      if (!may_place_handles ||
          !::GetHandleInformation(ToHandle(value), &flags)) {
        return portalnet::kResultInvalidArgument;
      }
      handles.emplace_back(ToHandle(value));
    }
  }

  const std::span<const uint8_t> object_data =
      after_header.subspan(sizeof(uint64_t) * header.handle_count);
  base::RefPtr<DriverObject> made;
  switch (kind) {
    case Kind::kTransport:
      made = Deserialize(*this, object_data, handles);
      break;
    case Kind::kSharedBuffer:
      made = SharedBuffer::Deserialize(object_data, handles);
      break;
    case Kind::kWrappedPlatformHandle:
      made = WrappedPlatformHandle::Deserialize(object_data, handles);
      break;
    case Kind::kDataPipe:
      made = DataPipe::Deserialize(object_data, handles);
      break;
    default:
      // Transmissible platform handles cannot be built here.
      break;
  }
  // An object kind with no builder here, or a builder that fails, makes the call fail; the handles
  // taken so far are closed.
  if (!made) return portalnet::kResultInvalidArgument;
  *object = std::move(made);
  return portalnet::kResultOk;
}

bool Transport::GetSerializedDimensions(Transport* transmitter,
                                        size_t* num_bytes,
                                        size_t* num_handles) {
  *num_bytes = sizeof(SerializedTransport);
  // The second handle is the peer's process, sent only for a real other process and when the
  // transmitter's peer is a broker or trusted.
  const bool sends_process =
      remote_process_.handle.IsValid() && !remote_process_.is_self &&
      (transmitter->destination_type_ == EndpointType::kBroker ||
       transmitter->peer_is_trusted_);
  *num_handles = sends_process ? 2 : 1;
  return true;
}

bool Transport::Serialize(Transport*, std::span<uint8_t> data,
                          std::span<base::win::ScopedWinHandle> handles) {
  // The sizes must match what `GetSerializedDimensions` reported: 8 bytes and 1 or 2 handles.
  if (data.size() != sizeof(SerializedTransport) || handles.empty() ||
      handles.size() > 2) {
    return false;
  }
  base::AutoLock hold(lock_);
  // An activated transport cannot be sent.
  if (!inactive_endpoint_.IsValid()) return false;
  if (handles.size() == 2) {
    RemoteProcess copy = remote_process_.Duplicate();
    if (!copy.handle.IsValid()) return false;
    handles[1] = std::move(copy.handle);
  }
  const SerializedTransport block{
      static_cast<uint32_t>(destination_type_),
      static_cast<uint8_t>(remote_process_.is_self ? 1 : 0),
      static_cast<uint8_t>(peer_is_trusted_ ? 1 : 0),
      static_cast<uint8_t>(trusted_by_peer_ ? 1 : 0), 0};
  std::memcpy(data.data(), &block, sizeof(block));
  // Giving up the endpoint means this transport can no longer activate or be sent again.
  handles[0] = std::move(inactive_endpoint_);
  return true;
}

base::RefPtr<Transport> Transport::Deserialize(
    Transport& receiver, std::span<const uint8_t> data,
    std::span<base::win::ScopedWinHandle> handles) {
  if (data.size() < sizeof(SerializedTransport) || handles.empty())
    return nullptr;
  SerializedTransport block;
  std::memcpy(&block, data.data(), sizeof(block));
  // Only the values 0 and 1 are accepted as an endpoint type.
  if (block.destination_type > 1) return nullptr;
  const auto destination = static_cast<EndpointType>(block.destination_type);

  RemoteProcess remote;
  if (handles.size() >= 2) remote.handle = std::move(handles[1]);

  bool peer_is_trusted = block.peer_is_trusted != 0;
  if (!receiver.peer_is_trusted_ &&
      receiver.destination_type_ == EndpointType::kNonBroker &&
      (block.peer_is_trusted != 0 || destination == EndpointType::kBroker)) {
    // An untrusted non-broker may neither vouch for a peer nor hand out a
    // link to a broker.
    return nullptr;
  }
  // The sent transport's peer was the sender itself, and that sender is this receiver's peer, so a
  // copy of the receiver's own process handle is used instead.
  if (block.remote_process_is_self && receiver.remote_process_.IsUsable())
    remote = receiver.remote_process_.Duplicate();

  // The new transport takes the receiver's source type, handle-type check and I/O runner.
  base::RefPtr<Transport> transport(
      new Transport({receiver.source_type_, destination}, std::move(handles[0]),
                    std::move(remote), receiver.check_handle_types_,
                    receiver.io_task_runner_));
  transport->peer_is_trusted_ = peer_is_trusted;
  transport->trusted_by_peer_ = block.trusted_by_peer != 0;
  return transport;
}

void Transport::ReportBadActivity(const std::string& text) {
  // With no handler of its own, the text goes to the process-wide default.
  if (!error_handler_) {
    InvokeDefaultProcessErrorHandler(text);
    return;
  }
  const ProcessErrorDetails details{sizeof(ProcessErrorDetails),
                                    static_cast<uint32_t>(text.size()),
                                    text.c_str(), 0};
  error_handler_(error_handler_context_, &details);
}

void Transport::NotifyActivity(const void* data, size_t num_bytes,
                               uint32_t flags) {
  portalnet::ApiHandle listener;
  portalnet::TransportActivityHandler handler;
  {
    // The listener and handler are copied under the lock and called without it, so the handler may
    // call back into this transport.
    base::AutoLock hold(lock_);
    listener = listener_;
    handler = activity_handler_;
  }
  if (!handler) return;
  const ActivityOptions options{sizeof(ActivityOptions), 0};
  const portalnet::ResultCode result =
      handler(listener, data, num_bytes, nullptr, 0, flags, &options);
  // A message the handler refuses, other than with `kResultUnimplemented`, is turned into one
  // error notification; that call has a non-zero flag and so cannot recurse again.
  if (flags == 0 && result != portalnet::kResultOk &&
      result != portalnet::kResultUnimplemented) {
    NotifyActivity(nullptr, 0, portalnet::kTransportActivityError);
  }
}

void Transport::OnChannelMessage(std::span<const uint8_t> payload,
                                 PlatformHandles) {
  NotifyActivity(payload.data(), payload.size(), 0);
}

void Transport::OnChannelError(ChannelError) {
  NotifyActivity(nullptr, 0, portalnet::kTransportActivityError);
}

void Transport::OnChannelDestroyed() {
  NotifyActivity(nullptr, 0, portalnet::kTransportActivityDeactivated);
  // The self-reference is moved out under the lock and released when `self` goes out of scope
  // after the lock. That release may destroy the transport, whose destructor notifies the error
  // handler.
  base::RefPtr<Transport> self;
  {
    base::AutoLock hold(lock_);
    self = std::move(self_reference_);
  }
}

}  // namespace conduit::core
