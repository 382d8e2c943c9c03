#ifndef CONDUIT_PUBLIC_CPP_BINDINGS_PENDING_INTERFACE_ENDPOINTS_H_
#define CONDUIT_PUBLIC_CPP_BINDINGS_PENDING_INTERFACE_ENDPOINTS_H_

// The two ends of an interface's pipe before either is bound: a
// `PendingInterfaceRemote` (the pipe and the interface version its sender
// speaks) and a `PendingInterfaceReceiver` (the pipe and, when it arrived
// inside a message whose connection counts its connections, a strong
// reference to that connection group). Both travel inside messages.
// Movable, not copyable.

#include <cstdint>
#include <utility>

#include "conduit/public/cpp/bindings/connection_group.h"
#include "conduit/public/cpp/system/message_pipe.h"

namespace conduit {

class Message;

class PendingInterfaceRemote {
 public:
  PendingInterfaceRemote() = default;
  PendingInterfaceRemote(ScopedMessagePipeHandle pipe, uint32_t version)
      : pipe_(std::move(pipe)), version_(version) {}
  PendingInterfaceRemote(PendingInterfaceRemote&& other) noexcept
      : pipe_(std::move(other.pipe_)), version_(other.version_) {}
  PendingInterfaceRemote& operator=(PendingInterfaceRemote&& other) noexcept {
    if (this == &other) return *this;
    pipe_ = std::move(other.pipe_);
    version_ = std::exchange(other.version_, 0);
    return *this;
  }

  bool is_valid() const { return pipe_.is_valid(); }
  uint32_t version() const { return version_; }
  ScopedMessagePipeHandle TakePipe() { return std::move(pipe_); }

 private:
  ScopedMessagePipeHandle pipe_;
  uint32_t version_ = 0;
};

class PendingInterfaceReceiver {
 public:
  PendingInterfaceReceiver() = default;
  explicit PendingInterfaceReceiver(ScopedMessagePipeHandle pipe)
      : pipe_(std::move(pipe)) {}
  PendingInterfaceReceiver(PendingInterfaceReceiver&& other) noexcept = default;
  PendingInterfaceReceiver& operator=(
      PendingInterfaceReceiver&& other) noexcept = default;
  // The group reference goes before the pipe.
  ~PendingInterfaceReceiver() { connection_group_.reset(); }

  bool is_valid() const { return pipe_.is_valid(); }
  ScopedMessagePipeHandle TakePipe() { return std::move(pipe_); }
  const ConnectionGroupRef& connection_group() const {
    return connection_group_;
  }
  ConnectionGroupRef TakeConnectionGroup() {
    return std::move(connection_group_);
  }

 private:
  friend bool DeserializePendingReceiver(uint32_t index, Message* message,
                                         PendingInterfaceReceiver* receiver);

  ScopedMessagePipeHandle pipe_;
  ConnectionGroupRef connection_group_;
};

// Wire form of a pending remote: {u32 handle index, u32 version}.
struct PendingRemoteData {
  uint32_t handle;
  uint32_t version;
};

// Moves the remote's pipe into the message's handle list.
void SerializePendingRemote(PendingInterfaceRemote remote, Message* message,
                            PendingRemoteData* data);

// Takes the pipe at `index` (validated beforehand) into `receiver`, closing
// whatever pipe it held; a message received on a connection that counts
// its connections gives the receiver a strong reference to that group.
// Always true.
bool DeserializePendingReceiver(uint32_t index, Message* message,
                                PendingInterfaceReceiver* receiver);

}  // namespace conduit

#endif  // CONDUIT_PUBLIC_CPP_BINDINGS_PENDING_INTERFACE_ENDPOINTS_H_
