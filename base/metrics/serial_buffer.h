#ifndef BASE_METRICS_SERIAL_BUFFER_H_
#define BASE_METRICS_SERIAL_BUFFER_H_

// A small binary format that crosses process boundaries: a 4-byte header
// holding the payload size, then the payload, every value starting at a
// multiple of 4 from the payload's start. Integers are little-endian; a
// byte string is a 32-bit length, the bytes, and zero padding to 4.
//
// `SerialWriter` appends and never fails softly: an oversized string or a
// failed allocation stops the process. `SerialReader` reads the values back
// in the same order over bytes it does not own; a read past the end or of a
// malformed length fails and moves the reader to the end, so every later
// read fails too, and nothing outside the bytes is ever read.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace base {

class SerialWriter {
 public:
  SerialWriter();
  SerialWriter(const SerialWriter&) = delete;
  SerialWriter& operator=(const SerialWriter&) = delete;
  virtual ~SerialWriter();

  void WriteUInt32(uint32_t value);
  void WriteInt(int32_t value) { WriteUInt32(static_cast<uint32_t>(value)); }
  void WriteUInt64(uint64_t value);
  void WriteInt64(int64_t value) { WriteUInt64(static_cast<uint64_t>(value)); }
  void WriteData(std::span<const uint8_t> bytes);
  void WriteString(std::string_view text);

  // The whole serialized form: header and payload.
  std::span<const uint8_t> data() const {
    return {buffer_, kHeaderSize + static_cast<size_t>(payload_size_)};
  }
  size_t capacity() const { return capacity_; }
  uint64_t payload_size() const { return payload_size_; }

 private:
  static constexpr size_t kHeaderSize = 4;

  // Makes room for `extra` more payload bytes.
  void Grow(size_t extra);
  void Append(const void* bytes, size_t length);

  uint8_t* buffer_ = nullptr;
  size_t capacity_ = 0;
  uint64_t payload_size_ = 0;
};

class SerialReader {
 public:
  SerialReader() = default;
  // Over the payload of `serialized`; empty when its header does not fit.
  explicit SerialReader(std::span<const uint8_t> serialized);

  bool ReadBool(bool* value);
  bool ReadUInt32(uint32_t* value);
  bool ReadInt(int32_t* value);
  bool ReadUInt64(uint64_t* value);
  bool ReadInt64(int64_t* value);
  // `bytes` views the reader's data; nothing is copied.
  bool ReadData(std::span<const uint8_t>* bytes);
  bool ReadString(std::string_view* text);

  size_t remaining() const { return remaining_; }

 private:
  void SkipToEnd();
  // Advances by `length` rounded up to 4, or to the end when less is left.
  void Advance(size_t length);

  const uint8_t* position_ = nullptr;
  size_t remaining_ = 0;
};

}  // namespace base

#endif  // BASE_METRICS_SERIAL_BUFFER_H_
