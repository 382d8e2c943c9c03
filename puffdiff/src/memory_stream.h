#ifndef PUFFDIFF_SRC_MEMORY_STREAM_H_
#define PUFFDIFF_SRC_MEMORY_STREAM_H_

#include <cstdint>
#include <vector>

#include "puffdiff/src/byte_stream.h"

namespace puffdiff {

// A writing `ByteStream` over a borrowed byte vector, which grows (zero
// filled) as bytes are written past its end. It cannot be read.
class MemoryStream : public ByteStream {
 public:
  explicit MemoryStream(std::vector<uint8_t>* memory);
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;
  ~MemoryStream() override;

  bool GetSize(uint64_t* size) const override;
  bool GetOffset(uint64_t* offset) const override;
  bool Seek(uint64_t offset) override;
  bool Read(void* buffer, size_t length) override;
  bool Write(const void* buffer, size_t length) override;
  bool Close() override;

 private:
  std::vector<uint8_t>* write_memory_;
  uint64_t offset_ = 0;
  bool open_ = true;
};

}  // namespace puffdiff

#endif  // PUFFDIFF_SRC_MEMORY_STREAM_H_
