#ifndef PUFFDIFF_SRC_PUFF_READER_H_
#define PUFFDIFF_SRC_PUFF_READER_H_

#include <cstddef>
#include <cstdint>

#include "puffdiff/src/puff_data.h"

namespace puffdiff {

// Yields the elements of a puff in order.
class PuffReader {
 public:
  virtual ~PuffReader() = default;
  virtual bool GetNext(PuffData* pd) = 0;
  virtual size_t BytesLeft() const = 0;
};

// Reads the puff byte layout from a borrowed buffer. A literal run is not
// skipped by `GetNext`: its bytes are taken through its `read_fn` before the
// next `GetNext`. A failed `GetNext` leaves the reader where it stopped.
class BufferPuffReader : public PuffReader {
 public:
  BufferPuffReader(const uint8_t* puff_buf, size_t puff_size)
      : puff_buf_in_(puff_buf), puff_size_(puff_size) {}
  BufferPuffReader(const BufferPuffReader&) = delete;
  BufferPuffReader& operator=(const BufferPuffReader&) = delete;
  ~BufferPuffReader() override = default;

  bool GetNext(PuffData* pd) override;
  size_t BytesLeft() const override { return puff_size_ - index_; }

 private:
  const uint8_t* puff_buf_in_;
  size_t puff_size_;
  size_t index_ = 0;
  bool expect_metadata_ = true;
};

}  // namespace puffdiff

#endif  // PUFFDIFF_SRC_PUFF_READER_H_
