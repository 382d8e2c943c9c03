/*
 * Writes one new file with unbuffered, write-through I/O from a single sector-aligned buffer.
 * Create opens the file marked delete-on-close, picks a sector size from the volume's reported
 * physical sector, and allocates the expected size rounded up to it; Advance extends the pending
 * data, and Commit writes it padded to whole sectors, trims the file to the real length, clears
 * delete-on-close, sets the time and closes. A writer that never finishes Commit leaves the file
 * to be deleted on close. Failures are logged and recorded per operation.
 */
#include "installer/util/unbuffered_file_writer.h"

#include <winioctl.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "base/check.h"
#include "base/check_op.h"
#include "base/logging.h"
#include "base/memory/allocation.h"
#include "base/metrics/histogram_functions.h"

namespace installer {
namespace {

constexpr uint32_t kDefaultSectorSize = 4096;
constexpr char kHistogramPrefix[] = "Setup.Install.UnbufferedFileWriter.";

// A Write failure, for example, lands in Setup.Install.UnbufferedFileWriter.Write.Error, keyed by
// the Windows error code.
void RecordError(const char* operation, DWORD error) {
  base::RecordSparseSample(std::string(kHistogramPrefix) + operation + ".Error",
                           static_cast<int32_t>(error));
}

// Logs `message` with the system's text for `error` and records it.
void ReportFailure(const char* operation, const char* message, DWORD error) {
  ::SetLastError(error);
  // PLOG reads the thread's last error, set just above, so callers may pass an error that is no
  // longer current.
  PLOG(ERROR) << message;
  RecordError(operation, error);
}

// The last error of a failed call; a call that failed without one still
// failed.
DWORD LastErrorOr(DWORD fallback) {
  // A short write that left ERROR_SUCCESS in place thus reports ERROR_DISK_FULL, the fallback its
  // caller passes.
  const DWORD error = ::GetLastError();
  return error != ERROR_SUCCESS ? error : fallback;
}

void AlignedFreeFunction(void* memory) { base::AlignedFree(memory); }

void VirtualFreeFunction(void* memory) {
  CHECK(::VirtualFree(memory, 0, MEM_RELEASE));
}

// The first writer of the process tells how its sector size was chosen.
void ReportSectorSizeOnce(const std::optional<DriveInfo>& info,
                          const SectorSizeChoice& choice, DWORD query_error) {
  // exchange lets only the first caller from any thread report.
  static std::atomic<bool> reported{false};
  if (reported.exchange(true)) return;
  base::RecordExactLinearSample(
      "Setup.Install.UnbufferedFileWriter.DeterminePhysicalSectorSizeResult",
      static_cast<int>(choice.result), 5);
  if (info && info->bytes_per_physical_sector) {
    base::RecordSparseSample(
        "Setup.Install.UnbufferedFileWriter.PhysicalSectorSize",
        static_cast<int32_t>(*info->bytes_per_physical_sector));
  }
  switch (choice.result) {
    case SectorSizeResult::kDeviceSize:
      break;
    case SectorSizeResult::kNoDriveInfo:
      ::SetLastError(query_error);
      // Create read query_error right after the drive query; it is restored so PLOG prints it.
      PLOG(ERROR) << "Failed to get drive info; assuming 4KiB sector size.";
      break;
    case SectorSizeResult::kNoSectorSize:
      LOG(ERROR) << "Failed to determine physical sector size; assuming 4KiB.";
      break;
    case SectorSizeResult::kLargerThan4K:
      // ChooseSectorSize picks kLargerThan4K and kNotPowerOfTwo only after finding a size, so info
      // holds one here.
      LOG(ERROR) << "Device reported " << *info->bytes_per_physical_sector
                 << " bytes per sector, which is highly unusual; trying with "
                    "4KiB.";
      break;
    case SectorSizeResult::kNotPowerOfTwo:
      LOG(ERROR) << "Device reported " << *info->bytes_per_physical_sector
                 << " bytes per sector, which is not a power of two; trying "
                    "with 4KiB.";
      break;
  }
}

size_t RoundUp(size_t value, size_t multiple) {
  // Guards value + multiple - 1 against wrapping; multiple must be nonzero, which every
  // ChooseSectorSize result is. RoundUp(5000, 4096) is 9095 / 4096 * 4096 = 8192.
  CHECK_LE(value, std::numeric_limits<size_t>::max() - (multiple - 1));
  return (value + multiple - 1) / multiple * multiple;
}

}  // namespace

std::optional<DriveInfo> GetFileDriveInfo(const base::FilePath& path) {
  const std::wstring& text = path.value();
  // Takes the text before the first separator, so C:\dir\f opens the volume \\.\C:; a path with no
  // separator is used whole.
  const std::wstring drive = text.substr(0, text.find_first_of(L"\\/"));
  base::File volume(base::FilePath(L"\\\\.\\" + drive),
                    base::File::FLAG_OPEN_EXISTING);
  if (!volume.IsValid()) return std::nullopt;
  DriveInfo info;
  STORAGE_PROPERTY_QUERY query = {};
  query.PropertyId = StorageAccessAlignmentProperty;
  query.QueryType = PropertyStandardQuery;
  STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR alignment = {};
  DWORD returned = 0;
  // The size is kept only when the call succeeded and filled the whole descriptor; otherwise the
  // info has none, giving kNoSectorSize.
  if (::DeviceIoControl(volume.GetPlatformFile(), IOCTL_STORAGE_QUERY_PROPERTY,
                        &query, sizeof(query), &alignment, sizeof(alignment),
                        &returned, nullptr) &&
      returned >= sizeof(alignment)) {
    info.bytes_per_physical_sector = alignment.BytesPerPhysicalSector;
  }
  return info;
}

// Checks run in order: 3000 and 0 fail the power-of-two test, 8192 passes it but falls back to
// 4096, and 512 is used as reported.
SectorSizeChoice ChooseSectorSize(const std::optional<DriveInfo>& info) {
  if (!info) return {kDefaultSectorSize, SectorSizeResult::kNoDriveInfo};
  if (!info->bytes_per_physical_sector)
    return {kDefaultSectorSize, SectorSizeResult::kNoSectorSize};
  const uint32_t size = *info->bytes_per_physical_sector;
  if (size == 0 || (size & (size - 1)) != 0)
    return {kDefaultSectorSize, SectorSizeResult::kNotPowerOfTwo};
  if (size > kDefaultSectorSize)
    return {kDefaultSectorSize, SectorSizeResult::kLargerThan4K};
  return {size, SectorSizeResult::kDeviceSize};
}

UnbufferedFileWriter::CreateResult UnbufferedFileWriter::Create(
    const base::FilePath& path, int64_t expected_size) {
  CHECK(!path.empty());
  CHECK_GE(expected_size, 0);
  CreateResult result;
  // CREATE_NEW fails on an existing file, and DELETE access lets the handle set and clear
  // delete-on-close. No buffering demands sector-aligned offsets, memory and lengths, which the
  // buffer layout below keeps.
  base::File file(
      ::CreateFileW(path.value().c_str(), GENERIC_WRITE | DELETE,
                    FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                    FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING |
                        FILE_ATTRIBUTE_NORMAL,
                    nullptr),
      /*async=*/false);
  if (!file.IsValid()) {
    result.error = LastErrorOr(ERROR_OPEN_FAILED);
    ReportFailure("Create", "CreateFileW failed", result.error);
    return result;
  }
  // Until Commit clears this, closing the handle removes the file.
  file.MarkDeleteOnClose(true);

  const std::optional<DriveInfo> info = GetFileDriveInfo(path);
  // Read at once so it still holds the drive query's error for the kNoDriveInfo log.
  const DWORD query_error = ::GetLastError();
  const SectorSizeChoice choice = ChooseSectorSize(info);
  ReportSectorSizeOnce(info, choice, query_error);

  CHECK_LE(static_cast<uint64_t>(expected_size),
           std::numeric_limits<size_t>::max());
  // An expected size of 0 still gets one sector; 10000 bytes at 4096 gets 12288.
  const size_t buffer_size =
      expected_size == 0
          ? choice.sector_size
          : RoundUp(static_cast<size_t>(expected_size), choice.sector_size);
  FreeFunction free_function = &AlignedFreeFunction;
  void* buffer = base::AlignedAllocate(buffer_size, choice.sector_size);
  if (!buffer) {
    // VirtualAlloc memory starts on an allocation boundary, a multiple of every sector size
    // ChooseSectorSize gives, since those are at most 4096.
    free_function = &VirtualFreeFunction;
    buffer = ::VirtualAlloc(nullptr, buffer_size, MEM_RESERVE | MEM_COMMIT,
                            PAGE_READWRITE);
  }
  if (!buffer) {
    result.error = LastErrorOr(ERROR_NOT_ENOUGH_MEMORY);
    ReportFailure("Allocate", "Allocation failed", result.error);
    return result;
  }
  result.writer.emplace(UnbufferedFileWriter(
      std::move(file), choice.sector_size, static_cast<uint8_t*>(buffer),
      buffer_size, free_function));
  return result;
}

UnbufferedFileWriter::UnbufferedFileWriter(base::File file,
                                           uint32_t sector_size,
                                           uint8_t* buffer, size_t buffer_size,
                                           FreeFunction free_function)
    : file_(std::move(file)),
      sector_size_(sector_size),
      buffer_(buffer),
      buffer_size_(buffer_size),
      free_function_(free_function) {}

// The source keeps no buffer and zero offsets, so its destructor frees nothing the new writer
// owns.
UnbufferedFileWriter::UnbufferedFileWriter(
    UnbufferedFileWriter&& other) noexcept
    : file_(std::move(other.file_)),
      sector_size_(other.sector_size_),
      buffer_(std::exchange(other.buffer_, nullptr)),
      buffer_size_(std::exchange(other.buffer_size_, 0)),
      free_function_(std::exchange(other.free_function_, nullptr)),
      data_end_(std::exchange(other.data_end_, 0)),
      data_start_(std::exchange(other.data_start_, 0)),
      bytes_written_(std::exchange(other.bytes_written_, 0)) {}

UnbufferedFileWriter& UnbufferedFileWriter::operator=(
    UnbufferedFileWriter&& other) noexcept {
  if (this == &other) return *this;
  // The current buffer is released before another is taken; the self-move check above keeps a
  // writer from freeing its own.
  FreeBuffer();
  file_ = std::move(other.file_);
  sector_size_ = other.sector_size_;
  buffer_ = std::exchange(other.buffer_, nullptr);
  buffer_size_ = std::exchange(other.buffer_size_, 0);
  free_function_ = std::exchange(other.free_function_, nullptr);
  data_end_ = std::exchange(other.data_end_, 0);
  data_start_ = std::exchange(other.data_start_, 0);
  bytes_written_ = std::exchange(other.bytes_written_, 0);
  return *this;
}

UnbufferedFileWriter::~UnbufferedFileWriter() { FreeBuffer(); }

void UnbufferedFileWriter::FreeBuffer() {
  // A zero buffer_size_ makes a later WriteRest return the length without writing again.
  if (buffer_) free_function_(buffer_);
  buffer_ = nullptr;
  buffer_size_ = 0;
  data_end_ = 0;
  data_start_ = 0;
}

void UnbufferedFileWriter::Advance(size_t count) {
  // With an 8192-byte buffer already holding 8000 bytes, Advance(200) ends the process.
  CHECK_LE(count, buffer_size_ - data_end_);
  data_end_ += count;
}

std::optional<int64_t> UnbufferedFileWriter::WriteRest(DWORD* error) {
  if (buffer_size_ == 0) return bytes_written_;
  const size_t pending = data_end_ - data_start_;
  const size_t padded = RoundUp(pending, sector_size_);
  CHECK_LE(padded, buffer_size_ - data_start_);
  // With 5000 bytes pending at 4096, bytes 5000 to 8191 are zeroed and 8192 are written.
  std::memset(buffer_ + data_end_, 0, data_start_ + padded - data_end_);

  // File::Write takes an int count, so each piece is the largest sector multiple that fits,
  // 2147479552 at 4096, keeping every offset aligned.
  const size_t max_piece =
      std::numeric_limits<int32_t>::max() / sector_size_ * sector_size_;
  size_t left = padded;
  while (left > 0) {
    const size_t piece = left < max_piece ? left : max_piece;
    ::SetLastError(ERROR_SUCCESS);
    // Clearing the last error first lets a short write with no error fall back to ERROR_DISK_FULL
    // rather than a stale code.
    const int written = file_.Write(
        bytes_written_, reinterpret_cast<const char*>(buffer_ + data_start_),
        static_cast<int>(piece));
    if (written < 0 || static_cast<size_t>(written) != piece) {
      // A full disk can answer with a short write and no error at all.
      *error = LastErrorOr(ERROR_DISK_FULL);
      ReportFailure("Write", "Write failed", *error);
      return std::nullopt;
    }
    data_start_ += piece;
    bytes_written_ += static_cast<int64_t>(piece);
    left -= piece;
  }
  FreeBuffer();
  // Drops the padding from the length: 8192 written less 3192 gives 5000.
  bytes_written_ -= static_cast<int64_t>(padded - pending);
  return bytes_written_;
}

// Delete-on-close is cleared only after the data and length are final, so a failure in either
// returns with the file still set to vanish. An empty file writes nothing and needs no trim.
DWORD UnbufferedFileWriter::Commit(std::optional<base::Time> last_modified) {
  CHECK(file_.IsValid());
  DWORD error = ERROR_SUCCESS;
  const std::optional<int64_t> length = WriteRest(&error);
  if (!length) return error;

  // A length such as 5000 is cut back from the 8192 written by moving the end of file.
  if (*length % sector_size_ != 0) {
    FILE_END_OF_FILE_INFO end_of_file = {};
    end_of_file.EndOfFile.QuadPart = *length;
    if (!::SetFileInformationByHandle(file_.GetPlatformFile(),
                                      FileEndOfFileInfo, &end_of_file,
                                      sizeof(end_of_file))) {
      error = LastErrorOr(ERROR_WRITE_FAULT);
      ReportFailure("SetInfo", "SetFileInformationByHandle failed", error);
      return error;
    }
  }
  if (!file_.MarkDeleteOnClose(false)) {
    error = LastErrorOr(ERROR_WRITE_FAULT);
    ReportFailure("ClearDelete", "DeleteOnClose failed", error);
    return error;
  }
  if (last_modified) {
    // The 100-nanosecond ticks are split into the low and high halves FILETIME holds.
    const uint64_t ticks = base::TimeToFileTime(*last_modified);
    FILETIME file_time = {static_cast<DWORD>(ticks),
                          static_cast<DWORD>(ticks >> 32)};
    ::SetFileTime(file_.GetPlatformFile(), nullptr, nullptr, &file_time);
  }
  // Closing leaves file_ invalid, so a second Commit fails the CHECK at its start.
  file_.Close();
  return ERROR_SUCCESS;
}

}  // namespace installer
