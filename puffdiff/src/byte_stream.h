#ifndef PUFFDIFF_SRC_BYTE_STREAM_H_
#define PUFFDIFF_SRC_BYTE_STREAM_H_

#include <cstddef>
#include <cstdint>

namespace puffdiff {

// A seekable stream of bytes. Every operation returns false on failure; a
// stream layered over another owns it.
class ByteStream {
 public:
  virtual ~ByteStream() = default;

  virtual bool GetSize(uint64_t* size) const = 0;
  virtual bool GetOffset(uint64_t* offset) const = 0;
  virtual bool Seek(uint64_t offset) = 0;
  // Reads or writes exactly `length` bytes at the current position.
  virtual bool Read(void* buffer, size_t length) = 0;
  virtual bool Write(const void* buffer, size_t length) = 0;
  virtual bool Close() = 0;
};

// An extent in bits (deflate streams inside a file).
struct BitRange {
  uint64_t offset;
  uint64_t length;
  bool operator==(const BitRange&) const = default;
};

// An extent in bytes (puffs inside a puffed view).
struct ByteRange {
  uint64_t offset;
  uint64_t length;
  bool operator==(const ByteRange&) const = default;
};

}  // namespace puffdiff

#endif  // PUFFDIFF_SRC_BYTE_STREAM_H_
