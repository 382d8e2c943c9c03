#ifndef CONDUIT_PUBLIC_CPP_BINDINGS_TEST_HEX_H_
#define CONDUIT_PUBLIC_CPP_BINDINGS_TEST_HEX_H_

// Payload bytes as lower-case hex, four bytes to a group, for tests that
// pin a wire layout down byte for byte.

#include <cstddef>
#include <cstdint>
#include <string>

#include "conduit/public/cpp/bindings/message.h"

namespace conduit::test {

inline std::string Hex(const uint8_t* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    if (i && i % 4 == 0) text += ' ';
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 15];
  }
  return text;
}

template <typename Bytes>
std::string Hex(const Bytes& bytes) {
  return Hex(bytes.data(), bytes.size());
}

// The payload of a built message.
inline std::string PayloadHex(const Message& message) {
  return Hex(message.GetPayload(), message.PayloadSize());
}

}  // namespace conduit::test

#endif  // CONDUIT_PUBLIC_CPP_BINDINGS_TEST_HEX_H_
