#ifndef BASE_FILES_FILE_H_
#define BASE_FILES_FILE_H_

// `File` owns one open Windows file handle together with the outcome of
// opening it. A `File` is valid when it holds a handle; a failed open leaves
// it invalid with `error_details()` saying why and the thread's last Windows
// error as CreateFileW set it. Paths that reference their parent are
// refused without touching the file system. I/O operations report failure
// only through their results and never change the error detail. Movable,
// not copyable; one sequence at a time.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/files/file_path.h"
#include "base/time/time.h"
#include "base/win/scoped_handle.h"

namespace base {

class File {
 public:
  // Open flags; other bits have no effect.
  enum Flags : uint32_t {
    FLAG_OPEN_EXISTING = 1 << 0,
    FLAG_CREATE_NEW = 1 << 1,
    FLAG_OPEN_ALWAYS = 1 << 2,
    FLAG_CREATE_ALWAYS = 1 << 3,
    FLAG_OPEN_TRUNCATED = 1 << 4,
    FLAG_READ = 1 << 5,
    FLAG_WRITE = 1 << 6,
    FLAG_APPEND = 1 << 7,
    FLAG_EXCLUSIVE_READ = 1 << 8,
    FLAG_EXCLUSIVE_WRITE = 1 << 9,
    FLAG_ASYNC = 1 << 10,
    FLAG_TEMPORARY = 1 << 11,
    FLAG_HIDDEN = 1 << 12,
    FLAG_DELETE_ON_CLOSE = 1 << 13,
    FLAG_WRITE_ATTRIBUTES = 1 << 14,
    FLAG_SHARE_DELETE = 1 << 15,
    FLAG_BACKUP_SEMANTICS = 1 << 17,
    FLAG_EXECUTE = 1 << 18,
    FLAG_SEQUENTIAL_SCAN = 1 << 19,
    FLAG_CAN_DELETE_ON_CLOSE = 1 << 20,
    FLAG_NO_EXECUTE = 1 << 21,
  };

  // File error codes, reported by every component that reads or writes
  // files.
  enum Error : int32_t {
    FILE_OK = 0,
    FILE_ERROR_FAILED = -1,
    FILE_ERROR_IN_USE = -2,
    FILE_ERROR_EXISTS = -3,
    FILE_ERROR_NOT_FOUND = -4,
    FILE_ERROR_ACCESS_DENIED = -5,
    FILE_ERROR_TOO_MANY_OPENED = -6,
    FILE_ERROR_NO_MEMORY = -7,
    FILE_ERROR_NO_SPACE = -8,
    FILE_ERROR_NOT_A_DIRECTORY = -9,
    FILE_ERROR_INVALID_OPERATION = -10,
    FILE_ERROR_SECURITY = -11,
    FILE_ERROR_ABORT = -12,
    FILE_ERROR_NOT_A_FILE = -13,
    FILE_ERROR_NOT_EMPTY = -14,
    FILE_ERROR_INVALID_URL = -15,
    FILE_ERROR_IO = -16,
  };

  enum class LockMode : int32_t { kShared = 0, kExclusive = 1 };

  enum Whence : int32_t {
    FROM_BEGIN = 0,
    FROM_CURRENT = 1,
    FROM_END = 2,
  };

  // No handle, error `FILE_ERROR_FAILED`.
  File() = default;
  // Opens `path` with `flags` (see `Initialize`).
  File(const FilePath& path, uint32_t flags);
  // Takes an open handle; a null or pseudo-handle is not taken.
  File(HANDLE handle, bool async);
  // No handle, the given error.
  explicit File(Error error_details);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Closes any open handle first. A path that references its parent is
  // refused with `FILE_ERROR_ACCESS_DENIED` and last error
  // ERROR_ACCESS_DENIED. Flags without a disposition, or with both
  // `FLAG_EXECUTE` and `FLAG_NO_EXECUTE`, stop the process.
  void Initialize(const FilePath& path, uint32_t flags);

  bool IsValid() const { return handle_.IsValid(); }
  bool created() const { return created_; }
  bool async() const { return async_; }
  Error error_details() const { return error_details_; }
  HANDLE GetPlatformFile() const { return handle_.Get(); }

  void Close();
  HANDLE TakeHandle();

  // The new position, or -1.
  int64_t Seek(Whence whence, int64_t offset);

  // Bytes read or written, or -1. Reading at the end gives 0.
  int ReadAtCurrentPos(char* data, int size);
  int Write(int64_t offset, const char* data, int size);
  int WriteAtCurrentPos(const char* data, int size);

  // Spans above 2^31 - 1 bytes stop the process.
  std::optional<size_t> ReadAtCurrentPosToSpan(std::span<uint8_t> data);
  bool ReadAtCurrentPosAndCheck(std::span<uint8_t> data);
  std::optional<size_t> WriteAtCurrentPosFromSpan(
      std::span<const uint8_t> data);
  bool WriteAtCurrentPosAndCheck(std::span<const uint8_t> data);
  bool WriteAndCheck(int64_t offset, std::span<const uint8_t> data);

  int64_t GetLength() const;
  // Keeps the file position, even beyond the new end.
  bool SetLength(int64_t length);
  bool SetTimes(Time last_access_time, Time last_modified_time);
  bool Flush();

  // Whole-file lock that fails at once when another holder conflicts.
  Error Lock(LockMode mode);
  Error Unlock();

  // A second handle with the same access; a closed `File` gives a default
  // one.
  File Duplicate() const;

  bool MarkDeleteOnClose(bool delete_on_close);

  static Error OsErrorToFileError(DWORD error);
  static Error LastFileError();
  // The code's name; a value outside the codes stops the process.
  static std::string ErrorToText(Error error);

 private:
  void DoInitialize(const FilePath& path, uint32_t flags);

  win::ScopedWinHandle handle_;
  Error error_details_ = FILE_ERROR_FAILED;
  bool created_ = false;
  bool async_ = false;
};

}  // namespace base

#endif  // BASE_FILES_FILE_H_
