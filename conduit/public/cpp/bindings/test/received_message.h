#ifndef CONDUIT_PUBLIC_CPP_BINDINGS_TEST_RECEIVED_MESSAGE_H_
#define CONDUIT_PUBLIC_CPP_BINDINGS_TEST_RECEIVED_MESSAGE_H_

// A built message as a receiver sees it, for validation tests: a copy of
// its bytes carrying `num_handles` stand-in handles, which are never used
// or closed.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "conduit/public/cpp/bindings/message.h"

namespace conduit::test {

class ReceivedMessage {
 public:
  ReceivedMessage(const Message& built, size_t num_handles)
      : storage_(built.data_num_bytes() / 8 + 1) {
    std::memcpy(storage_.data(), built.data(), built.data_num_bytes());
    message_ = Message::CreateFromDataForTesting(
        storage_.data(), built.data_num_bytes(),
        std::vector<SystemHandle>(num_handles, 0xAAAA));
  }
  ReceivedMessage(const ReceivedMessage&) = delete;
  ReceivedMessage& operator=(const ReceivedMessage&) = delete;
  ~ReceivedMessage() { message_.mutable_handles()->clear(); }

  Message* get() { return &message_; }
  uint8_t* payload() { return message_.GetMutablePayload(); }

 private:
  // 8-byte aligned, as a read message's buffer is.
  std::vector<uint64_t> storage_;
  Message message_;
};

}  // namespace conduit::test

#endif  // CONDUIT_PUBLIC_CPP_BINDINGS_TEST_RECEIVED_MESSAGE_H_
