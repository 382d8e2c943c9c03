#ifndef CONDUIT_PUBLIC_CPP_BINDINGS_TEST_RECEIVED_MESSAGE_H_
#define CONDUIT_PUBLIC_CPP_BINDINGS_TEST_RECEIVED_MESSAGE_H_

// A message as a receiver sees it, for validation tests and mutation
// drivers: an aligned copy of its bytes carrying `num_handles` stand-in
// handles, which are never used or closed.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "conduit/public/cpp/bindings/message.h"

namespace conduit::test {

class ReceivedMessage {
 public:
  ReceivedMessage(const Message& built, size_t num_handles)
      : ReceivedMessage(
            std::string_view(reinterpret_cast<const char*>(built.data()),
                             built.data_num_bytes()),
            num_handles) {}
  // The same from raw bytes, which need not make a well-formed message.
  ReceivedMessage(std::string_view bytes, size_t num_handles)
      : storage_(bytes.size() / 8 + 1) {
    std::memcpy(storage_.data(), bytes.data(), bytes.size());
    message_ = Message::CreateFromDataForTesting(
        storage_.data(), bytes.size(),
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
