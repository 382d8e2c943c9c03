#ifndef CONDUIT_CORE_PIPE_MESSAGE_H_
#define CONDUIT_CORE_PIPE_MESSAGE_H_

// `PipeMessage`: a message of a message pipe between the bindings and the
// node transport. It is either serialized (bytes and the node-transport
// handles that travel with them) or unserialized (a context of the bindings
// with the routines that serialize and destroy it), never both. An
// unserialized message put on a pipe travels boxed; it comes back as the
// very same object when the reader lives in this process, and is
// serialized by the node transport only when it leaves the node.
//
// Used by one thread at a time. Handles still owned are closed, and the
// context destroyed, when the message is.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/feature_list.h"
#include "portalnet/api.h"

namespace conduit::core {

// Grows message buffers from their capacity rather than their size.
extern const base::Feature kConduitFixGeometricBufferGrowth;

class PipeMessage {
 public:
  // `message` is the `PipeMessage` address, as the system API hands it out.
  using SerializeFn = void (*)(uintptr_t message, uintptr_t context);
  using DestroyFn = void (*)(uintptr_t context);

  PipeMessage();
  PipeMessage(const PipeMessage&) = delete;
  PipeMessage& operator=(const PipeMessage&) = delete;
  ~PipeMessage();

  // The capacity `AppendData` grows a buffer of `capacity` holding
  // `data_size` bytes to when `needed` bytes are wanted: the buffer stays
  // when big enough, else at least twice the base (the capacity with
  // geometric growth, the data size without).
  static uint64_t NextCapacity(uint64_t capacity, uint64_t data_size,
                               uint64_t needed, bool geometric);

  static PipeMessage* FromHandle(uintptr_t handle) {
    return reinterpret_cast<PipeMessage*>(handle);
  }
  uintptr_t handle() { return reinterpret_cast<uintptr_t>(this); }

  // 9 with a context, a committed size or data; else a fresh buffer of at
  // least 32 bytes.
  portalnet::ResultCode ReserveCapacity(uint32_t size, uint32_t* capacity);
  // 9 with a context or a committed size. Grows the data by `extra_bytes`
  // and takes over the handles.
  portalnet::ResultCode AppendData(uint32_t extra_bytes,
                                   const portalnet::ApiHandle* handles,
                                   uint32_t num_handles, void** buffer,
                                   uint32_t* capacity, bool commit);
  // 9 with a context, or with neither a parcel nor a committed size; 5 when
  // the handles were taken before; 8 (with the count reported) when the
  // handle buffer is too small.
  portalnet::ResultCode GetData(void** data, uint32_t* num_bytes,
                                portalnet::ApiHandle* handles,
                                uint32_t* num_handles, bool take_handles);
  // Runs the serializer of an unserialized message; 9 when it has a parcel,
  // a buffer or handles, 5 without a serializer.
  portalnet::ResultCode Serialize();
  // 6 for a non-zero context while one is set; 9 once the message holds a
  // parcel, data or handles.
  portalnet::ResultCode SetContext(uintptr_t context, SerializeFn serialize_fn,
                                   DestroyFn destroy_fn);

  bool has_context() const { return context_ != 0; }
  uintptr_t context() const { return context_; }
  portalnet::ApiHandle parcel() const { return parcel_; }
  std::span<const uint8_t> data() const { return {data_, data_size_}; }
  const std::vector<portalnet::ApiHandle>& handles() const { return handles_; }
  // The handles now belong to whoever the caller gave them to.
  void ForgetHandles() { handles_.clear(); }

  // Before writing: takes the portal of every boxed data pipe among the
  // handles and appends it, in order. False when a pipe has no portal.
  bool AttachDataPipePortals();
  // After reading: keeps `parcel` (owned), copies its bytes and takes its
  // handles, giving each boxed data pipe its portal back.
  void AdoptParcel(portalnet::ApiHandle parcel);
  // The message boxed inside `message`, when it carries only such a box: the
  // writer's own object (same node) or one rebuilt from a subparcel (another
  // node); else `message` itself. Null when a subparcel cannot be read.
  static std::unique_ptr<PipeMessage> UnwrapFrom(
      std::unique_ptr<PipeMessage> message);
  // Puts an unserialized message in a box of the node transport, which owns
  // it from then on. The box handle, or 0 (the message destroyed) when the
  // node transport refuses.
  static portalnet::ApiHandle BoxMessage(std::unique_ptr<PipeMessage> message);

 private:
  // Gives each boxed data pipe among the handles the portal at the end of
  // the list; a list that does not hold them is closed and emptied.
  void AdoptDataPipePortals();
  void CloseHandles();

  static portalnet::ResultCode SerializeBoxed(uint64_t object, uint32_t flags,
                                              const void* options, void* data,
                                              size_t* num_bytes,
                                              portalnet::DriverHandle* handles,
                                              size_t* num_handles);
  static void DestroyBoxed(uint64_t object, uint32_t flags,
                           const void* options);

  portalnet::ApiHandle parcel_ = 0;
  std::unique_ptr<uint8_t[]> buffer_;
  uint64_t buffer_capacity_ = 0;
  uint8_t* data_ = nullptr;
  uint64_t data_size_ = 0;
  std::vector<portalnet::ApiHandle> handles_;
  bool handles_taken_ = false;
  bool size_committed_ = false;
  uintptr_t context_ = 0;
  SerializeFn serialize_fn_ = nullptr;
  DestroyFn destroy_fn_ = nullptr;
};

}  // namespace conduit::core

#endif  // CONDUIT_CORE_PIPE_MESSAGE_H_
