#ifndef PUFFDIFF_SRC_PUFF_WRITER_H_
#define PUFFDIFF_SRC_PUFF_WRITER_H_

#include <cstddef>
#include <cstdint>

#include "puffdiff/src/puff_data.h"

namespace puffdiff {

// Receives the elements of a puff in order.
class PuffWriter {
 public:
  virtual ~PuffWriter() = default;
  virtual bool Insert(const PuffData& pd) = 0;
  // Closes an open literal run.
  virtual bool Flush() = 0;
  virtual size_t Size() const = 0;
};

// Writes the puff byte layout into a borrowed buffer of fixed size;
// consecutive literals are merged into runs of up to 65,663 bytes. Every
// element that does not fit fails.
class BufferPuffWriter : public PuffWriter {
 public:
  BufferPuffWriter(uint8_t* puff_buf, size_t puff_size)
      : puff_buf_out_(puff_buf), puff_size_(puff_size) {}
  BufferPuffWriter(const BufferPuffWriter&) = delete;
  BufferPuffWriter& operator=(const BufferPuffWriter&) = delete;
  ~BufferPuffWriter() override = default;

  bool Insert(const PuffData& pd) override;
  bool Flush() override;
  size_t Size() const override { return index_; }

 private:
  enum class State { kNonLiteral = 0, kShortLiteralRun, kLongLiteralRun };

  bool FlushLiterals();

  uint8_t* puff_buf_out_;
  size_t puff_size_;
  size_t index_ = 0;
  size_t len_index_ = 0;
  size_t cur_literals_length_ = 0;
  State state_ = State::kNonLiteral;
};

}  // namespace puffdiff

#endif  // PUFFDIFF_SRC_PUFF_WRITER_H_
