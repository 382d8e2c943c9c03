/*
 * Writes and reads the 4-byte-header format. The writer keeps one malloc'd block holding the
 * header followed by the payload. It rewrites the header after every append, so data() is always a
 * complete serialized form. The reader locates the payload from the header and walks it in 4-byte
 * steps, moving to the end on any short or malformed read.
 */
#include "base/metrics/serial_buffer.h"

#include <cstdlib>
#include <cstring>

#include "base/check.h"

namespace base {
namespace {

constexpr size_t kInitialCapacity = 64;
constexpr size_t kCapacityUnit = 64;
constexpr size_t kPageSize = 4096;

// Rounds up to a multiple of unit: RoundUp(5, 4) is 8, and RoundUp(8, 4) stays 8.
constexpr size_t RoundUp(size_t value, size_t unit) {
  return (value + unit - 1) / unit * unit;
}

// Writes little-endian whatever the host's byte order, one byte at a time, so at needs no
// alignment.
void StoreUInt32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t LoadUInt32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 |
         static_cast<uint32_t>(at[3]) << 24;
}

}  // namespace

// capacity_ counts payload bytes only; the block is kHeaderSize larger, and the header starts at
// payload size 0.
SerialWriter::SerialWriter() {
  buffer_ = static_cast<uint8_t*>(std::malloc(kHeaderSize + kInitialCapacity));
  CHECK(buffer_) << "out of memory for a serial buffer";
  capacity_ = kInitialCapacity;
  StoreUInt32(buffer_, 0);
}

SerialWriter::~SerialWriter() { std::free(buffer_); }

void SerialWriter::Grow(size_t extra) {
  const size_t needed = static_cast<size_t>(payload_size_) + extra;
  if (needed <= capacity_) {
    return;
  }
  // Doubling keeps appends amortised constant; past a page the block stays
  // a little under whole pages so that the header fits in the same pages.
  size_t capacity = capacity_ * 2;
  if (capacity > kPageSize) {
    capacity = RoundUp(capacity, kPageSize) - kCapacityUnit;
  }
  // A single large append can need more than double. It then gets exactly what it needs, rounded
  // to 64 below; for example 1072 needed from capacity 128 gives 1088.
  if (capacity < needed) {
    capacity = needed;
  }
  capacity = RoundUp(capacity, kCapacityUnit);
  // realloc keeps the existing header and payload bytes. A null return stops the process, so
  // buffer_ is never left null.
  auto* grown =
      static_cast<uint8_t*>(std::realloc(buffer_, kHeaderSize + capacity));
  CHECK(grown) << "out of memory for a serial buffer";
  buffer_ = grown;
  capacity_ = capacity;
}

void SerialWriter::Append(const void* bytes, size_t length) {
  Grow(length);
  std::memcpy(buffer_ + kHeaderSize + payload_size_, bytes, length);
  payload_size_ += length;
  StoreUInt32(buffer_, static_cast<uint32_t>(payload_size_));
}

void SerialWriter::WriteUInt32(uint32_t value) {
  uint8_t bytes[4];
  StoreUInt32(bytes, value);
  Append(bytes, sizeof(bytes));
}

void SerialWriter::WriteUInt64(uint64_t value) {
  uint8_t bytes[8];
  // The low 32 bits go first, which makes the 8 bytes little-endian as a whole.
  StoreUInt32(bytes, static_cast<uint32_t>(value));
  StoreUInt32(bytes + 4, static_cast<uint32_t>(value >> 32));
  Append(bytes, sizeof(bytes));
}

void SerialWriter::WriteData(std::span<const uint8_t> bytes) {
  // The length goes out as a 32-bit value that ReadData reads as signed, so lengths are kept below
  // 2^31.
  CHECK(bytes.size() < (size_t{1} << 31)) << "string too long to serialize";
  WriteUInt32(static_cast<uint32_t>(bytes.size()));
  const size_t padded = RoundUp(bytes.size(), 4);
  // Room for the padded length is made at once, so the bytes and the zero padding land together: 5
  // bytes take 8, and 0 bytes take 0.
  Grow(padded);
  uint8_t* end = buffer_ + kHeaderSize + payload_size_;
  // An empty span's data pointer may be null, so the copy is skipped for it.
  if (!bytes.empty()) {
    std::memcpy(end, bytes.data(), bytes.size());
  }
  std::memset(end + bytes.size(), 0, padded - bytes.size());
  payload_size_ += padded;
  StoreUInt32(buffer_, static_cast<uint32_t>(payload_size_));
}

void SerialWriter::WriteString(std::string_view text) {
  WriteData({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

SerialReader::SerialReader(std::span<const uint8_t> serialized) {
  if (serialized.size() < 4) {
    return;
  }
  // The payload is taken from the end of the span. Any bytes between the header and the payload
  // must be a multiple of 4. A payload larger than the bytes after the header leaves the reader
  // empty.
  const size_t payload = LoadUInt32(serialized.data());
  if (payload > serialized.size() - 4 ||
      (serialized.size() - payload) % 4 != 0) {
    return;
  }
  position_ = serialized.data() + (serialized.size() - payload);
  remaining_ = payload;
}

void SerialReader::SkipToEnd() {
  position_ += remaining_;
  remaining_ = 0;
}

void SerialReader::Advance(size_t length) {
  const size_t padded = RoundUp(length, 4);
  // A padded step that reaches or passes the end consumes whatever is left, so a 1-byte bool in a
  // 2-byte payload ends the reader.
  if (padded >= remaining_) {
    SkipToEnd();
    return;
  }
  position_ += padded;
  remaining_ -= padded;
}

bool SerialReader::ReadBool(bool* value) {
  if (remaining_ == 0) {
    return false;
  }
  *value = position_[0] != 0;
  Advance(1);
  return true;
}

bool SerialReader::ReadUInt32(uint32_t* value) {
  if (remaining_ < 4) {
    SkipToEnd();
    return false;
  }
  *value = LoadUInt32(position_);
  Advance(4);
  return true;
}

bool SerialReader::ReadInt(int32_t* value) {
  uint32_t bits;
  if (!ReadUInt32(&bits)) {
    return false;
  }
  *value = static_cast<int32_t>(bits);
  return true;
}

bool SerialReader::ReadUInt64(uint64_t* value) {
  if (remaining_ < 8) {
    SkipToEnd();
    return false;
  }
  *value = LoadUInt32(position_) |
           static_cast<uint64_t>(LoadUInt32(position_ + 4)) << 32;
  Advance(8);
  return true;
}

bool SerialReader::ReadInt64(int64_t* value) {
  uint64_t bits;
  if (!ReadUInt64(&bits)) {
    return false;
  }
  *value = static_cast<int64_t>(bits);
  return true;
}

bool SerialReader::ReadData(std::span<const uint8_t>* bytes) {
  int32_t length;
  if (!ReadInt(&length)) {
    return false;
  }
  // The check is against the unpadded length; if the padding runs past the end, Advance just stops
  // at the end.
  if (length < 0 || static_cast<size_t>(length) > remaining_) {
    SkipToEnd();
    return false;
  }
  *bytes = {position_, static_cast<size_t>(length)};
  Advance(static_cast<size_t>(length));
  return true;
}

bool SerialReader::ReadString(std::string_view* text) {
  std::span<const uint8_t> bytes;
  if (!ReadData(&bytes)) {
    return false;
  }
  *text = {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  return true;
}

}  // namespace base
