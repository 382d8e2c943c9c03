#ifndef PUFFDIFF_SRC_TEST_UTIL_H_
#define PUFFDIFF_SRC_TEST_UTIL_H_

// Helpers shared by the puffdiff tests: deflate streams made by zlib, and
// puffing and huffing whole buffers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "puffdiff/src/byte_stream.h"

namespace puffdiff::test {

using Bytes = std::vector<uint8_t>;

// A raw deflate stream (no zlib or gzip wrapper) of `data`.
Bytes ZlibDeflate(const Bytes& data, int level, int strategy);
// Inflates a raw deflate stream; empty on failure.
Bytes ZlibInflate(const Bytes& deflate, size_t size_hint);

// Deterministic inputs that exercise literals, short and long matches and
// incompressible stretches.
Bytes TextLike(size_t size, uint32_t seed);
Bytes RandomBytes(size_t size, uint32_t seed);

// Puffs the deflate stream that fills `deflate` (after `skip_bits` leading
// bits). On success `*puff` is the puff and `*end_bit` where the stream's
// last block ended.
bool Puff(const Bytes& deflate, size_t skip_bits, Bytes* puff,
          uint64_t* end_bit = nullptr);
// Huffs `puff` into exactly `deflate_size` bytes.
bool Huff(const Bytes& puff, size_t deflate_size, Bytes* deflate);

// Writes `nbits` bits of `value` after the bits already in `out`
// (`*bit_count` of them), least significant first.
void AppendBits(Bytes* out, uint64_t* bit_count, uint64_t value, size_t nbits);

// A readable stream over bytes the test owns.
class ReadStream : public ByteStream {
 public:
  explicit ReadStream(const Bytes* data) : data_(data) {}
  bool GetSize(uint64_t* size) const override;
  bool GetOffset(uint64_t* offset) const override;
  bool Seek(uint64_t offset) override;
  bool Read(void* buffer, size_t length) override;
  bool Write(const void* buffer, size_t length) override;
  bool Close() override;

 private:
  const Bytes* data_;
  uint64_t offset_ = 0;
};

// A file holding deflate streams at known bit extents, with its puffed view
// laid out as the patch maker lays it out.
struct Layout {
  Bytes file;
  std::vector<BitRange> deflates;
  std::vector<ByteRange> puffs;
  std::vector<Bytes> puff_bytes;
  uint64_t puff_size = 0;
};

// Builds a file from raw bit runs and deflate streams, in order.
class LayoutBuilder {
 public:
  // `nbits` bits of `value`, least significant first.
  LayoutBuilder& Raw(size_t nbits, uint64_t value);
  LayoutBuilder& RawBytes(const Bytes& bytes);
  // The bits of a whole deflate stream.
  LayoutBuilder& Deflate(const Bytes& deflate);
  Layout Build();

 private:
  Layout layout_;
  uint64_t bits_ = 0;
};

}  // namespace puffdiff::test

#endif  // PUFFDIFF_SRC_TEST_UTIL_H_
