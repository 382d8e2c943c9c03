/*
 * Holds one message in one of three forms. The first is a lazy context with serialize and destroy
 * callbacks. The second is an owned byte buffer plus handles built through `AppendData`. The third
 * is a parcel read through the node API by `AdoptParcel`. `Serialize` turns a context into the
 * buffer form by having the serializer call back into `AppendData`. `BoxMessage` and
 * `SerializeBoxed`/`DestroyBoxed` let the node carry a whole message as a boxed object, and
 * `UnwrapFrom` turns such a box back into a message. Data pipes in the handle list travel with
 * their portals appended after all other handles: `AttachDataPipePortals` lays them out and
 * `AdoptDataPipePortals` takes them apart.
 */
#include "conduit/core/pipe_message.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/check.h"
#include "conduit/core/data_pipe.h"
#include "conduit/core/driver_object.h"
#include "conduit/core/transport_init.h"

namespace conduit::core {

// Chooses the basis `NextCapacity` doubles: the old capacity when enabled, the current data size
// otherwise.
constinit const base::Feature kConduitFixGeometricBufferGrowth(
    "ConduitFixGeometricBufferGrowth", base::FeatureState::DisabledByDefault);

namespace {

using portalnet::ApiHandle;
using portalnet::ResultCode;

// No buffer is ever allocated smaller than this, even for a zero-byte append.
constexpr uint64_t kMinimumCapacity = 32;

const portalnet::NodeTransportApi& Api() { return GetNodeTransportApi(); }

// Looks inside the box without taking it; null for handles that are not boxed data pipes.
DataPipe* PeekDataPipe(ApiHandle handle) {
  DriverObject* object = PeekBoxedDriverObject(handle);
  if (!object || object->kind() != DriverObject::Kind::kDataPipe)
    return nullptr;
  return static_cast<DataPipe*>(object);
}

}  // namespace

// Keeps the capacity when it already suffices, else takes the larger of `needed` and twice the
// basis. Example: capacity 64, data 40, needed 100 gives max(100, 128) = 128 when geometric, and
// max(100, 80) = 100 otherwise.
uint64_t PipeMessage::NextCapacity(uint64_t capacity, uint64_t data_size,
                                   uint64_t needed, bool geometric) {
  if (capacity >= needed) return capacity;
  return std::max(needed, 2 * (geometric ? capacity : data_size));
}

PipeMessage::PipeMessage() = default;

// Any handles still held are closed first, then the context is destroyed, and finally the adopted
// parcel is closed.
PipeMessage::~PipeMessage() {
  CloseHandles();
  if (context_ && destroy_fn_) destroy_fn_(context_);
  if (parcel_) Api().Close(parcel_, 0, nullptr);
}

void PipeMessage::CloseHandles() {
  // The list is swapped out empty before closing, and zero entries are skipped.
  for (ApiHandle handle : std::exchange(handles_, {})) {
    if (handle) Api().Close(handle, 0, nullptr);
  }
}

ResultCode PipeMessage::ReserveCapacity(uint32_t size, uint32_t* capacity) {
  // Only a fresh message may reserve; the old buffer is replaced, and the reported capacity is
  // narrowed to 32 bits.
  if (context_ || size_committed_ || data_size_ > 0)
    return portalnet::kResultFailedPrecondition;
  buffer_capacity_ = std::max<uint64_t>(kMinimumCapacity, size);
  buffer_ = std::make_unique<uint8_t[]>(buffer_capacity_);
  data_ = buffer_.get();
  data_size_ = 0;
  if (capacity) *capacity = static_cast<uint32_t>(buffer_capacity_);
  return portalnet::kResultOk;
}

ResultCode PipeMessage::AppendData(uint32_t extra_bytes,
                                   const ApiHandle* handles,
                                   uint32_t num_handles, void** buffer,
                                   uint32_t* capacity, bool commit) {
  if (context_ || size_committed_) return portalnet::kResultFailedPrecondition;
  // A null handle array is accepted only with a count of zero.
  if (num_handles > 0 && !handles) return portalnet::kResultInvalidArgument;
  const uint64_t new_size = data_size_ + extra_bytes;
  const uint64_t needed = std::max(kMinimumCapacity, new_size);
  // With no buffer yet, the basis is 0, so a first append of 10 bytes gets max(32, 0) = 32 bytes.
  const uint64_t new_capacity = NextCapacity(
      buffer_ ? buffer_capacity_ : 0, data_size_, needed,
      base::FeatureList::IsFeatureEnabled(kConduitFixGeometricBufferGrowth));
  // Reallocation copies the bytes written so far, so a buffer pointer returned earlier is no
  // longer valid after a growth.
  if (!buffer_ || new_capacity != buffer_capacity_) {
    auto grown = std::make_unique<uint8_t[]>(new_capacity);
    if (data_size_ > 0) std::memcpy(grown.get(), data_, data_size_);
    buffer_ = std::move(grown);
    buffer_capacity_ = new_capacity;
    data_ = buffer_.get();
  }
  data_size_ = new_size;
  handles_.insert(handles_.end(), handles, handles + num_handles);
  if (buffer) *buffer = data_;
  if (capacity) *capacity = static_cast<uint32_t>(buffer_capacity_);
  // A committed size refuses further appends and is what lets `GetData` read a locally built
  // message.
  size_committed_ = commit;
  return portalnet::kResultOk;
}

ResultCode PipeMessage::GetData(void** data, uint32_t* num_bytes,
                                ApiHandle* handles, uint32_t* num_handles,
                                bool take_handles) {
  // Readable only once committed or adopted from a parcel, and never while a context is still
  // pending.
  if (context_ || (!parcel_ && !size_committed_))
    return portalnet::kResultFailedPrecondition;
  // Handles can be taken once; a second attempt gets NotFound.
  if (take_handles && handles_taken_) return portalnet::kResultNotFound;
  if (data) *data = data_;
  if (num_bytes) *num_bytes = static_cast<uint32_t>(data_size_);
  if (!take_handles || handles_.empty()) return portalnet::kResultOk;
  // When room is short, `*num_handles` reports the count needed and the handles stay here.
  // Example: 3 handles and room 2 give 3 and ResourceExhausted.
  const uint32_t room = num_handles ? *num_handles : 0;
  if (num_handles) *num_handles = static_cast<uint32_t>(handles_.size());
  if (!handles || room < handles_.size())
    return portalnet::kResultResourceExhausted;
  // The caller now owns the copied handles, so they are dropped here and not closed on
  // destruction.
  std::copy(handles_.begin(), handles_.end(), handles);
  handles_.clear();
  handles_taken_ = true;
  return portalnet::kResultOk;
}

ResultCode PipeMessage::Serialize() {
  // Only a message that still holds nothing but a context can be serialized.
  if (parcel_ || buffer_ || !handles_.empty())
    return portalnet::kResultFailedPrecondition;
  if (!serialize_fn_) return portalnet::kResultNotFound;
  // Cleared first: the serializer appends through `AppendData`, which
  // refuses a message that still has a context.
  const uintptr_t context = std::exchange(context_, 0);
  // The callbacks are cleared as well, so a second call returns NotFound and the destructor does
  // not destroy the context again.
  const SerializeFn serialize_fn = std::exchange(serialize_fn_, nullptr);
  const DestroyFn destroy_fn = std::exchange(destroy_fn_, nullptr);
  serialize_fn(handle(), context);
  if (destroy_fn && context) destroy_fn(context);
  return portalnet::kResultOk;
}

ResultCode PipeMessage::SetContext(uintptr_t context, SerializeFn serialize_fn,
                                   DestroyFn destroy_fn) {
  if (context && context_) return portalnet::kResultAlreadyExists;
  // A context may only be set on a message with no parcel, buffer or handles.
  if (parcel_ || buffer_ || !handles_.empty())
    return portalnet::kResultFailedPrecondition;
  context_ = context;
  serialize_fn_ = serialize_fn;
  destroy_fn_ = destroy_fn;
  return portalnet::kResultOk;
}

// Takes the portal of each data pipe among the handles and appends the portals in pipe order. On
// failure it closes the portals already taken and leaves the handle list unchanged.
bool PipeMessage::AttachDataPipePortals() {
  std::vector<ApiHandle> portals;
  for (ApiHandle handle : handles_) {
    DataPipe* pipe = PeekDataPipe(handle);
    if (!pipe) continue;
    const ApiHandle portal = pipe->TakePortal();
    if (!portal) {
      // Put back what was taken so far; this message will not be written.
      for (ApiHandle taken : portals) Api().Close(taken, 0, nullptr);
      return false;
    }
    portals.push_back(portal);
  }
  handles_.insert(handles_.end(), portals.begin(), portals.end());
  return true;
}

void PipeMessage::AdoptDataPipePortals() {
  std::vector<size_t> pipes;
  for (size_t i = 0; i < handles_.size(); ++i) {
    if (PeekDataPipe(handles_[i])) pipes.push_back(i);
  }
  if (pipes.empty()) return;
  // The portals follow every pipe; a list too short to hold them would
  // hand a pipe another pipe's box as its portal.
  const size_t first_portal =
      handles_.size() - std::min(handles_.size(), pipes.size());
  // A malformed layout closes every handle, rather than pairing a pipe with the wrong portal.
  if (handles_.size() < 2 * pipes.size() || pipes.back() >= first_portal) {
    CloseHandles();
    return;
  }
  std::vector<ApiHandle> portals(handles_.begin() + first_portal,
                                 handles_.end());
  handles_.resize(first_portal);
  bool adopted = true;
  for (size_t i = 0; i < pipes.size(); ++i) {
    // A refused portal is closed by the pipe.
    if (!PeekDataPipe(handles_[pipes[i]])->SetPortal(portals[i]))
      adopted = false;
  }
  // If any pipe refuses its portal, the whole handle list is closed.
  if (!adopted) CloseHandles();
}

void PipeMessage::AdoptParcel(ApiHandle parcel) {
  parcel_ = parcel;
  const void* bytes = nullptr;
  size_t num_bytes = 0;
  size_t num_handles = 0;
  uintptr_t transaction = 0;
  // The first call has no handle room, so ResourceExhausted reports the count; the list is sized
  // for it and the read is retried.
  ResultCode result = Api().BeginGet(parcel_, 0, nullptr, &bytes, &num_bytes,
                                     nullptr, &num_handles, &transaction);
  if (result == portalnet::kResultResourceExhausted) {
    handles_.resize(num_handles);
    result = Api().BeginGet(parcel_, 0, nullptr, &bytes, &num_bytes,
                            handles_.data(), &num_handles, &transaction);
  }
  // On failure no handles are kept, but `parcel_` stays and is closed by the destructor.
  if (result != portalnet::kResultOk) {
    handles_.clear();
    return;
  }
  handles_.resize(num_handles);
  // The bytes are copied into an owned buffer before `EndGet`. Zero bytes leave `data_` null and
  // capacity 0.
  if (num_bytes > 0) {
    buffer_ = std::make_unique<uint8_t[]>(num_bytes);
    std::memcpy(buffer_.get(), bytes, num_bytes);
  }
  data_ = buffer_.get();
  data_size_ = num_bytes;
  buffer_capacity_ = num_bytes;
  Api().EndGet(parcel_, transaction, 0, nullptr, nullptr);
  AdoptDataPipePortals();
}

std::unique_ptr<PipeMessage> PipeMessage::UnwrapFrom(
    std::unique_ptr<PipeMessage> message) {
  // Only a message with no bytes and exactly one handle can be a wrapper; anything else comes back
  // unchanged.
  if (message->data_size_ != 0 || message->handles_.size() != 1) return message;
  const ApiHandle box = message->handles_[0];
  portalnet::BoxContents contents = {};
  contents.size = sizeof(contents);
  if (Api().Unbox(box, portalnet::kUnboxPeek, nullptr, &contents) !=
          portalnet::kResultOk ||
      (contents.type != portalnet::kBoxContentsApplicationObject &&
       contents.type != portalnet::kBoxContentsSubparcel)) {
    // A box that holds something else is returned untouched, still inside its message.
    return message;
  }
  contents = {};
  contents.size = sizeof(contents);
  // From here the box is consumed, so a failed unbox yields null and the handle is not closed
  // here.
  message->handles_.clear();
  if (Api().Unbox(box, 0, nullptr, &contents) != portalnet::kResultOk)
    return nullptr;
  if (contents.type == portalnet::kBoxContentsApplicationObject) {
    // Takes back the object `BoxMessage` released into the box.
    return std::unique_ptr<PipeMessage>(
        reinterpret_cast<PipeMessage*>(contents.object));
  }

  // A message serialized on its way to this node.
  OwnedApiHandle subparcel(static_cast<ApiHandle>(contents.object));
  size_t num_bytes = 0;
  size_t num_handles = 0;
  // A size probe with no room; anything but ResourceExhausted counts as failure.
  if (Api().Get(subparcel.get(), 0, nullptr, nullptr, &num_bytes, nullptr,
                &num_handles, nullptr) != portalnet::kResultResourceExhausted) {
    return nullptr;
  }
  auto rebuilt = std::make_unique<PipeMessage>();
  void* buffer = nullptr;
  // The append is committed, so the rebuilt message is readable and refuses later appends.
  if (rebuilt->AppendData(static_cast<uint32_t>(num_bytes), nullptr, 0, &buffer,
                          nullptr, true) != portalnet::kResultOk) {
    return nullptr;
  }
  std::vector<ApiHandle> handles(num_handles);
  if (Api().Get(subparcel.get(), 0, nullptr, buffer, &num_bytes, handles.data(),
                &num_handles, nullptr) != portalnet::kResultOk) {
    return nullptr;
  }
  handles.resize(num_handles);
  rebuilt->handles_ = std::move(handles);
  rebuilt->AdoptDataPipePortals();
  return rebuilt;
}

// Ownership passes to the box only when boxing succeeds. On failure the message is deleted with
// the `unique_ptr` and 0 is returned.
ApiHandle PipeMessage::BoxMessage(std::unique_ptr<PipeMessage> message) {
  portalnet::BoxContents contents = {};
  contents.size = sizeof(contents);
  contents.type = portalnet::kBoxContentsApplicationObject;
  contents.object = reinterpret_cast<uintptr_t>(message.get());
  contents.serializer = reinterpret_cast<uintptr_t>(&SerializeBoxed);
  contents.destructor = reinterpret_cast<uintptr_t>(&DestroyBoxed);
  ApiHandle box = 0;
  if (Api().Box(GetNode(), &contents, 0, nullptr, &box) !=
      portalnet::kResultOk) {
    return 0;
  }
  message.release();  // The box's now.
  return box;
}

ResultCode PipeMessage::SerializeBoxed(uint64_t object, uint32_t, const void*,
                                       void* data, size_t* num_bytes,
                                       portalnet::DriverHandle* handles,
                                       size_t* num_handles) {
  auto* message = reinterpret_cast<PipeMessage*>(object);
  // A message that is still only a context is serialized first.
  if (!message->parcel_ && !message->buffer_ && message->handles_.empty()) {
    if (!message->serialize_fn_) return portalnet::kResultFailedPrecondition;
    message->Serialize();
    // Data pipes leaving the node take their portals along, as when a
    // serialized message is written.
    if (!message->AttachDataPipePortals())
      return portalnet::kResultFailedPrecondition;
  }
  // Sizes are always reported, so a caller may probe with no room and then call again with enough.
  const size_t byte_room = num_bytes ? *num_bytes : 0;
  const size_t handle_room = num_handles ? *num_handles : 0;
  if (num_bytes) *num_bytes = message->data_size_;
  if (num_handles) *num_handles = message->handles_.size();
  if (byte_room < message->data_size_ || handle_room < message->handles_.size())
    return portalnet::kResultResourceExhausted;
  if ((byte_room > 0 && !data) || (handle_room > 0 && !handles))
    return portalnet::kResultInvalidArgument;
  if (message->data_size_ > 0)
    std::memcpy(data, message->data_, message->data_size_);
  // The handles move out to the node, while the bytes stay in the message.
  std::copy(message->handles_.begin(), message->handles_.end(), handles);
  message->handles_.clear();
  return portalnet::kResultOk;
}

// Called with the same object pointer `BoxMessage` stored in the box.
void PipeMessage::DestroyBoxed(uint64_t object, uint32_t, const void*) {
  delete reinterpret_cast<PipeMessage*>(object);
}

}  // namespace conduit::core
