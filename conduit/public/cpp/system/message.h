#ifndef CONDUIT_PUBLIC_CPP_SYSTEM_MESSAGE_H_
#define CONDUIT_PUBLIC_CPP_SYSTEM_MESSAGE_H_

// Message objects of the system and their owner, which frees an object it
// still holds with `DestroyMessageObject` (a message written to a pipe
// belongs to the pipe, so the owner gives it up first).

#include <utility>

#include "conduit/public/c/system/types.h"

namespace conduit {

class MessageHandle {
 public:
  MessageHandle() = default;
  explicit MessageHandle(SystemHandle value) : value_(value) {}

  bool is_valid() const { return value_ != kInvalidSystemHandle; }
  SystemHandle value() const { return value_; }
  SystemHandle* mutable_value() { return &value_; }

 private:
  SystemHandle value_ = kInvalidSystemHandle;
};

class ScopedMessageHandle {
 public:
  ScopedMessageHandle() = default;
  explicit ScopedMessageHandle(MessageHandle handle) : handle_(handle) {}
  ScopedMessageHandle(ScopedMessageHandle&& other) noexcept
      : handle_(other.release()) {}
  ScopedMessageHandle& operator=(ScopedMessageHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ScopedMessageHandle(const ScopedMessageHandle&) = delete;
  ScopedMessageHandle& operator=(const ScopedMessageHandle&) = delete;
  ~ScopedMessageHandle() { reset(); }

  const MessageHandle& get() const { return handle_; }
  const MessageHandle* operator->() const { return &handle_; }
  bool is_valid() const { return handle_.is_valid(); }

  [[nodiscard]] MessageHandle release() {
    return std::exchange(handle_, MessageHandle());
  }
  void reset(MessageHandle handle = MessageHandle());

 private:
  MessageHandle handle_;
};

// A new empty message object; invalid when the system refuses.
ScopedMessageHandle CreateMessageObject();

}  // namespace conduit

#endif  // CONDUIT_PUBLIC_CPP_SYSTEM_MESSAGE_H_
