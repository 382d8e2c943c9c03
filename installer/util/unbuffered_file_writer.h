#ifndef INSTALLER_UTIL_UNBUFFERED_FILE_WRITER_H_
#define INSTALLER_UTIL_UNBUFFERED_FILE_WRITER_H_

// `UnbufferedFileWriter` writes one file of a known size around the system's
// file cache (no buffering, write-through). It owns a buffer aligned to the
// volume's physical sector size (at most 4 KiB) that holds the whole file:
// the producer fills the free span, `Advance`s past what it wrote, and
// `Commit` writes whole sectors, cuts the zero padding off and only then
// makes the file permanent. Until a successful `Commit` the file is marked
// delete-on-close, so a writer dropped early, or whose `Commit` failed,
// leaves no file behind. Every failure is the Windows error the failing call
// left (a short write without one counts as ERROR_DISK_FULL), logged once
// and recorded in a "Setup.Install.UnbufferedFileWriter.*" histogram.
// Movable, not copyable; one thread at a time.

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/time/time.h"

namespace installer {

// What the volume of a path tells about itself.
struct DriveInfo {
  // Absent when the volume does not answer the alignment query.
  std::optional<uint32_t> bytes_per_physical_sector;
};

// Opens the volume named by the path's first component ("C:" of
// "C:\a\b"); nothing when it cannot be opened (a share has no drive letter).
std::optional<DriveInfo> GetFileDriveInfo(const base::FilePath& path);

// How the sector size was chosen; recorded once per process.
enum class SectorSizeResult : int {
  kDeviceSize = 0,
  kNoDriveInfo = 1,
  kNoSectorSize = 2,
  kLargerThan4K = 3,
  kNotPowerOfTwo = 4,
};

struct SectorSizeChoice {
  uint32_t sector_size = 4096;
  SectorSizeResult result = SectorSizeResult::kNoDriveInfo;
};

// The sector size a writer uses for a volume's answer: the reported size
// when it is a power of two up to 4 KiB, else 4 KiB.
SectorSizeChoice ChooseSectorSize(const std::optional<DriveInfo>& info);

class UnbufferedFileWriter {
 public:
  struct CreateResult;

  // Creates `path`, which must not exist yet, for `expected_size` bytes.
  // `path` must not be empty and the size not negative.
  static CreateResult Create(const base::FilePath& path, int64_t expected_size);

  UnbufferedFileWriter(UnbufferedFileWriter&& other) noexcept;
  UnbufferedFileWriter& operator=(UnbufferedFileWriter&& other) noexcept;
  UnbufferedFileWriter(const UnbufferedFileWriter&) = delete;
  UnbufferedFileWriter& operator=(const UnbufferedFileWriter&) = delete;
  ~UnbufferedFileWriter();

  // The part of the buffer the producer has not filled yet.
  std::span<uint8_t> write_buffer() const {
    return {buffer_ + data_end_, buffer_size_ - data_end_};
  }
  // Marks `count` more bytes of the free span as data.
  void Advance(size_t count);

  // Writes what is left, cuts the file to its length, makes it permanent,
  // sets its last-modified time when given and closes it. ERROR_SUCCESS or
  // the Windows error.
  DWORD Commit(std::optional<base::Time> last_modified);

  uint32_t sector_size() const { return sector_size_; }
  size_t buffer_size() const { return buffer_size_; }

 private:
  using FreeFunction = void (*)(void*);

  UnbufferedFileWriter(base::File file, uint32_t sector_size, uint8_t* buffer,
                       size_t buffer_size, FreeFunction free_function);

  // Writes the pending bytes padded to whole sectors and frees the buffer;
  // the file's true length, or the Windows error in `error`.
  std::optional<int64_t> WriteRest(DWORD* error);
  void FreeBuffer();

  base::File file_;
  uint32_t sector_size_ = 4096;
  uint8_t* buffer_ = nullptr;
  size_t buffer_size_ = 0;
  FreeFunction free_function_ = nullptr;
  size_t data_end_ = 0;
  size_t data_start_ = 0;
  int64_t bytes_written_ = 0;
};

struct UnbufferedFileWriter::CreateResult {
  std::optional<UnbufferedFileWriter> writer;
  // ERROR_SUCCESS when `writer` holds one.
  DWORD error = ERROR_SUCCESS;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_UNBUFFERED_FILE_WRITER_H_
