/*
 * Writes into a borrowed byte vector at a current offset, growing it when a write passes its end.
 * Seek stays within the current size, so writes only ever extend the vector from its end. After
 * Close, Seek, Read and Write fail, while GetSize and GetOffset still answer.
 */
#include "puffdiff/src/memory_stream.h"

#include <cstring>
#include <limits>

#include "puffdiff/src/common.h"

namespace puffdiff {

MemoryStream::MemoryStream(std::vector<uint8_t>* memory)
    : write_memory_(memory) {}

MemoryStream::~MemoryStream() = default;

bool MemoryStream::GetSize(uint64_t* size) const {
  *size = write_memory_->size();
  return true;
}

bool MemoryStream::GetOffset(uint64_t* offset) const {
  *offset = offset_;
  return true;
}

bool MemoryStream::Seek(uint64_t offset) {
  PUFFDIFF_TEST_AND_RETURN_FALSE(open_);
  uint64_t size = write_memory_->size();
  PUFFDIFF_TEST_AND_RETURN_FALSE(offset <= size);
  offset_ = offset;
  return true;
}

bool MemoryStream::Read(void* /*buffer*/, size_t /*length*/) {
  PUFFDIFF_TEST_AND_RETURN_FALSE(open_);
  // Only writing streams are made; there is nothing to read.
  return false;
}

bool MemoryStream::Write(const void* buffer, size_t length) {
  PUFFDIFF_TEST_AND_RETURN_FALSE(open_);
  PUFFDIFF_TEST_AND_RETURN_FALSE(
      length <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  // resize zero-fills; offset 4 in a 4-byte vector plus 3 bytes gives size 7.
  if (write_memory_->size() < offset_ + length) {
    write_memory_->resize(offset_ + length);
  }
  // data() of an empty vector may be null, and memcpy needs valid pointers even for zero bytes.
  if (length > 0) {
    memcpy(write_memory_->data() + offset_, buffer, length);
  }
  offset_ += length;
  return true;
}

bool MemoryStream::Close() {
  open_ = false;
  return true;
}

}  // namespace puffdiff
