#ifndef PUFFDIFF_SRC_PUFFDIFF_STREAM_H_
#define PUFFDIFF_SRC_PUFFDIFF_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <utility>
#include <vector>

#include "puffdiff/src/byte_stream.h"
#include "puffdiff/src/huffer.h"
#include "puffdiff/src/puffer.h"

namespace puffdiff {

// The puffed view of a stream that holds deflate streams at known bit
// extents: its bytes with every deflate replaced by its puff.
//
// A reading view (`CreateForPuff`) puffs deflates on demand as the view is
// read, keeping recently used puffs in a cache bounded in bytes; it can be
// sought anywhere up to its size. A writing view (`CreateForHuff`) takes the
// view front to back from offset 0 and writes the real stream, huffing each
// puff back into deflate bits as soon as it is complete.
//
// Extents are outside input: they must be sorted and must not overlap, and
// every read or write fails, never runs out of bounds, when a deflate does
// not puff to its listed size or a puff does not huff to its deflate's.
class PuffdiffStream : public ByteStream {
 public:
  ~PuffdiffStream() override;
  PuffdiffStream(const PuffdiffStream&) = delete;
  PuffdiffStream& operator=(const PuffdiffStream&) = delete;

  // Both fail, closing `stream`, when the extents are inconsistent; the
  // reading view also fails when a deflate lies outside `stream`.
  static std::unique_ptr<PuffdiffStream> CreateForPuff(
      std::unique_ptr<ByteStream> stream, std::shared_ptr<Puffer> puffer,
      uint64_t puff_size, const std::vector<BitRange>& deflates,
      const std::vector<ByteRange>& puffs, size_t max_cache_size = 0);

  static std::unique_ptr<PuffdiffStream> CreateForHuff(
      std::unique_ptr<ByteStream> stream, std::shared_ptr<Huffer> huffer,
      uint64_t puff_size, const std::vector<BitRange>& deflates,
      const std::vector<ByteRange>& puffs);

  bool GetSize(uint64_t* size) const override;
  bool GetOffset(uint64_t* offset) const override;
  bool Seek(uint64_t offset) override;
  bool Read(void* buffer, size_t length) override;
  bool Write(const void* buffer, size_t length) override;
  bool Close() override;

 private:
  // A byte buffer whose (re)allocation fails instead of ending the process:
  // its size comes from the extents, which are outside input.
  class Buffer {
   public:
    Buffer();
    ~Buffer();
    // Contents are kept only while `size` fits the capacity.
    bool Resize(size_t size);
    bool ShrinkToFit();
    uint8_t* data() { return data_.get(); }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }

   private:
    std::unique_ptr<uint8_t[]> data_;
    size_t size_ = 0;
    size_t capacity_ = 0;
  };

  PuffdiffStream(std::unique_ptr<ByteStream> stream,
                 std::shared_ptr<Puffer> puffer, std::shared_ptr<Huffer> huffer,
                 uint64_t puff_size, const std::vector<BitRange>& deflates,
                 const std::vector<ByteRange>& puffs, size_t max_cache_size);

  // Makes the cached (or a new) buffer of puff `puff_id` the current puff
  // buffer; `*hit` tells whether it already holds the puff.
  bool GetPuffCache(size_t puff_id, uint64_t puff_size, bool* hit);
  bool SetExtraByte();

  std::unique_ptr<ByteStream> stream_;
  std::shared_ptr<Puffer> puffer_;
  std::shared_ptr<Huffer> huffer_;

  uint64_t puff_stream_size_;
  // Both end in a sentinel covering the bytes after the last deflate.
  std::vector<BitRange> deflates_;
  std::vector<BitRange>::iterator cur_deflate_;
  std::vector<ByteRange> puffs_;
  std::vector<ByteRange>::iterator cur_puff_;
  // End of each puff, then the view's size + 1.
  std::vector<uint64_t> upper_bounds_;

  // Between puffs the view position; inside a puff the puff's start.
  uint64_t puff_pos_ = 0;
  uint64_t skip_bytes_ = 0;
  uint64_t deflate_bit_pos_ = 0;
  // Writing: the first bits of the lower stream's next byte.
  uint8_t last_byte_ = 0;
  // Writing: 1 when the current puff is followed by the byte that completes
  // its deflate's last partial byte.
  size_t extra_byte_ = 0;

  bool is_for_puff_;
  bool closed_ = false;

  std::unique_ptr<Buffer> deflate_buffer_;
  std::shared_ptr<Buffer> puff_buffer_;

  // Most recently used first.
  std::list<std::pair<size_t, std::shared_ptr<Buffer>>> caches_;
  size_t max_cache_size_;
  size_t cur_cache_size_ = 0;
};

}  // namespace puffdiff

#endif  // PUFFDIFF_SRC_PUFFDIFF_STREAM_H_
