/*
 * FileStream puts a ByteStream face on a base::File that it owns. Reads and writes loop in pieces
 * of at most kMaxChunk bytes, seeks are absolute, and the position is read back by a zero seek
 * from the current place.
 */
#include "puffdiff/src/file_stream.h"

#include <algorithm>
#include <limits>
#include <span>
#include <utility>

#include "puffdiff/src/common.h"

namespace puffdiff {

namespace {

// The file API moves at most this many bytes per call.
constexpr size_t kMaxChunk = 1 << 30;

}  // namespace

FileStream::FileStream(base::File file) : file_(std::move(file)) {}

FileStream::~FileStream() = default;

bool FileStream::GetSize(uint64_t* size) const {
  PUFFDIFF_TEST_AND_RETURN_FALSE(file_.IsValid());
  int64_t result = file_.GetLength();
  PUFFDIFF_TEST_AND_RETURN_FALSE(result >= 0);
  *size = static_cast<uint64_t>(result);
  return true;
}

bool FileStream::GetOffset(uint64_t* offset) const {
  // Seeking 0 from the current position reports where the file is without moving it.
  int64_t off = file_.Seek(base::File::FROM_CURRENT, 0);
  PUFFDIFF_TEST_AND_RETURN_FALSE(off >= 0);
  *offset = static_cast<uint64_t>(off);
  return true;
}

bool FileStream::Seek(uint64_t u_offset) {
  // base::File seeks take a signed 64-bit offset, so larger values are refused.
  PUFFDIFF_TEST_AND_RETURN_FALSE(
      u_offset <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  int64_t offset = static_cast<int64_t>(u_offset);
  int64_t off = file_.Seek(base::File::FROM_BEGIN, offset);
  // A seek that lands anywhere else counts as a failure.
  PUFFDIFF_TEST_AND_RETURN_FALSE(off == offset);
  return true;
}

bool FileStream::Read(void* buffer, size_t length) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  size_t total_bytes_read = 0;
  while (total_bytes_read < length) {
    // For example, a read of 3 GiB goes out as three 1 GiB calls.
    size_t chunk = std::min(length - total_bytes_read, kMaxChunk);
    std::optional<size_t> bytes_read = file_.ReadAtCurrentPosToSpan(
        std::span<uint8_t>(bytes + total_bytes_read, chunk));
    // An error and the end of the file both fail the read.
    PUFFDIFF_TEST_AND_RETURN_FALSE(bytes_read.value_or(0) > 0);
    total_bytes_read += *bytes_read;
  }
  return true;
}

bool FileStream::Write(const void* buffer, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  size_t total_bytes_written = 0;
  while (total_bytes_written < length) {
    size_t chunk = std::min(length - total_bytes_written, kMaxChunk);
    std::optional<size_t> bytes_written = file_.WriteAtCurrentPosFromSpan(
        std::span<const uint8_t>(bytes + total_bytes_written, chunk));
    // Only an error fails the write; a short write carries on from where it stopped.
    PUFFDIFF_TEST_AND_RETURN_FALSE(bytes_written.has_value());
    total_bytes_written += *bytes_written;
  }
  return true;
}

bool FileStream::Close() {
  // An invalid or already closed file reports failure.
  if (!file_.IsValid()) {
    return false;
  }
  file_.Close();
  return true;
}

}  // namespace puffdiff
