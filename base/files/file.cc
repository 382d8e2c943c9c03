/*
 * Wraps one Windows file handle and translates `File` calls into Win32 calls on it. Opening goes
 * through `Initialize`, which refuses parent-referencing paths. `DoInitialize` then maps the flag
 * bits to a `CreateFileW` disposition, access mask, sharing mode and attributes, and records
 * `error_details_`, `created_` and `async_`. After a successful open it may also ask
 * `PreventExecuteMapping` to mark the file. The I/O methods act directly on `handle_` and report
 * failure only in their results. Span-based helpers funnel through the `int`-sized calls after
 * `CheckedSpanSize`. `OsErrorToFileError` is the single mapping from Windows errors to `Error`
 * codes, used by opening, locking and duplication.
 */
#include "base/files/file.h"

#include <limits>

#include "base/check.h"
#include "base/check_op.h"
#include "base/files/access_control.h"
#include "base/notreached.h"
#include "base/threading/scoped_blocking_call.h"

namespace base {
namespace {

// Not declared by every SDK this builds with.
constexpr DWORD kErrorDiskResourcesExhausted = 314;

// Splits the 64-bit value into its 32-bit halves. For example, 0x0000000100000002 gives low 2 and
// high 1.
FILETIME ToFileTimeStruct(Time time) {
  const uint64_t value = TimeToFileTime(time);
  FILETIME result;
  result.dwLowDateTime = static_cast<DWORD>(value);
  result.dwHighDateTime = static_cast<DWORD>(value >> 32);
  return result;
}

// Guards every span-to-`int` conversion: 2^31 - 1 passes, while 2^31 stops the process instead of
// wrapping to a negative size.
int CheckedSpanSize(size_t size) {
  CHECK_LE(size, static_cast<size_t>(std::numeric_limits<int>::max()));
  return static_cast<int>(size);
}

}  // namespace

// `error_details_` starts as `FILE_OK`, and `Initialize` overwrites it on refusal or failure.
File::File(const FilePath& path, uint32_t flags) : error_details_(FILE_OK) {
  Initialize(path, flags);
}

// The handle is adopted as given. `created_` stays false because nothing was opened here.
File::File(HANDLE handle, bool async)
    : handle_(handle), error_details_(FILE_OK), async_(async) {}

File::File(Error error_details) : error_details_(error_details) {}

File::File(File&& other) noexcept
    : handle_(std::move(other.handle_)),
      error_details_(other.error_details_),
      created_(other.created_),
      async_(other.async_) {}

// A self-move returns at once, so the object does not close the handle it is about to take. The
// last Windows error is saved and restored around `Close`, so a caller can still read the error
// left by the moved-from open.
File& File::operator=(File&& other) noexcept {
  if (this == &other) return *this;
  const DWORD last_error = ::GetLastError();
  Close();
  handle_ = std::move(other.handle_);
  error_details_ = other.error_details_;
  created_ = other.created_;
  async_ = other.async_;
  ::SetLastError(last_error);
  return *this;
}

File::~File() { Close(); }

void File::Initialize(const FilePath& path, uint32_t flags) {
  // The check happens before any file system call, so such a path never reaches `CreateFileW`.
  if (path.ReferencesParent()) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    error_details_ = FILE_ERROR_ACCESS_DENIED;
    return;
  }
  DoInitialize(path, flags);
}

void File::DoInitialize(const FilePath& path, uint32_t flags) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingKind::kMayBlock);
  // Closing first lets `Initialize` reopen an existing `File` without leaking its earlier handle.
  Close();

  DWORD disposition = 0;
  // The first matching flag wins. For example, `FLAG_OPEN_TRUNCATED | FLAG_CREATE_ALWAYS` gives
  // `TRUNCATE_EXISTING`.
  if (flags & FLAG_OPEN_TRUNCATED) {
    disposition = TRUNCATE_EXISTING;
  } else if (flags & FLAG_CREATE_ALWAYS) {
    disposition = CREATE_ALWAYS;
  } else if (flags & FLAG_OPEN_ALWAYS) {
    disposition = OPEN_ALWAYS;
  } else if (flags & FLAG_CREATE_NEW) {
    disposition = CREATE_NEW;
  } else if (flags & FLAG_OPEN_EXISTING) {
    disposition = OPEN_EXISTING;
  }
  CHECK(disposition != 0) << "File opened without a disposition flag";
  CHECK(!((flags & FLAG_EXECUTE) && (flags & FLAG_NO_EXECUTE)));

  DWORD access = 0;
  if (flags & FLAG_READ) access |= GENERIC_READ;
  // Append takes precedence over write: `FLAG_APPEND | FLAG_WRITE` grants only `FILE_APPEND_DATA`,
  // so every write lands at the end.
  if (flags & FLAG_APPEND) {
    access |= FILE_APPEND_DATA;
  } else if (flags & FLAG_WRITE) {
    access |= GENERIC_WRITE;
  }
  if (flags & FLAG_WRITE_ATTRIBUTES) access |= FILE_WRITE_ATTRIBUTES;
  if (flags & FLAG_EXECUTE) access |= GENERIC_EXECUTE;
  if (flags & FLAG_CAN_DELETE_ON_CLOSE) access |= DELETE;

  DWORD sharing = 0;
  // By default other openers may read and write the file. The exclusive flags remove those rights,
  // and sharing delete must be asked for.
  if (!(flags & FLAG_EXCLUSIVE_READ)) sharing |= FILE_SHARE_READ;
  if (!(flags & FLAG_EXCLUSIVE_WRITE)) sharing |= FILE_SHARE_WRITE;
  if (flags & FLAG_SHARE_DELETE) sharing |= FILE_SHARE_DELETE;

  DWORD create_flags = 0;
  if (flags & FLAG_ASYNC) create_flags |= FILE_FLAG_OVERLAPPED;
  if (flags & FLAG_TEMPORARY) create_flags |= FILE_ATTRIBUTE_TEMPORARY;
  if (flags & FLAG_HIDDEN) create_flags |= FILE_ATTRIBUTE_HIDDEN;
  if (flags & FLAG_DELETE_ON_CLOSE) create_flags |= FILE_FLAG_DELETE_ON_CLOSE;
  if (flags & FLAG_BACKUP_SEMANTICS) create_flags |= FILE_FLAG_BACKUP_SEMANTICS;
  if (flags & FLAG_SEQUENTIAL_SCAN) create_flags |= FILE_FLAG_SEQUENTIAL_SCAN;

  handle_.Set(::CreateFileW(path.value().c_str(), access, sharing, nullptr,
                            disposition, create_flags, nullptr));
  if (!handle_.IsValid()) {
    // `GetLastError` still holds the code from `CreateFileW` here, and it is left in place for the
    // caller as well.
    error_details_ = OsErrorToFileError(::GetLastError());
    return;
  }
  error_details_ = FILE_OK;
  async_ = (flags & FLAG_ASYNC) != 0;
  // On success with `OPEN_ALWAYS`, `CreateFileW` sets `ERROR_ALREADY_EXISTS` when the file was
  // already there, so any other value means a new file. The create flags mark `created_` true even
  // when `CREATE_ALWAYS` replaced an existing file.
  if (flags & FLAG_OPEN_ALWAYS) {
    created_ = ::GetLastError() != ERROR_ALREADY_EXISTS;
  } else if (flags & (FLAG_CREATE_NEW | FLAG_CREATE_ALWAYS)) {
    created_ = true;
  }
  // Files outside the temporary folders stay unmarked; the open succeeded
  // either way.
  if (flags & FLAG_NO_EXECUTE) PreventExecuteMapping(path);
}

void File::Close() {
  // Returns early on an invalid handle, so the destructor does nothing after a failed open, a
  // move-from or `TakeHandle`, and no blocking scope is entered.
  if (!handle_.IsValid()) return;
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingKind::kMayBlock);
  handle_.Close();
}

// The caller now owns the handle, and this `File` becomes invalid.
HANDLE File::TakeHandle() { return handle_.TakePointer(); }

int64_t File::Seek(Whence whence, int64_t offset) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingKind::kMayBlock);
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  LARGE_INTEGER position;
  // The `Whence` values 0, 1 and 2 are passed straight through as `FILE_BEGIN`, `FILE_CURRENT` and
  // `FILE_END`.
  if (!::SetFilePointerEx(handle_.Get(), distance, &position,
                          static_cast<DWORD>(whence))) {
    return -1;
  }
  return position.QuadPart;
}

int File::ReadAtCurrentPos(char* data, int size) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingKind::kMayBlock);
  if (size < 0) return -1;
  DWORD read = 0;
  if (::ReadFile(handle_.Get(), data, static_cast<DWORD>(size), &read,
                 nullptr)) {
    return static_cast<int>(read);
  }
  // Ending the read with `ERROR_HANDLE_EOF` is reported as 0 bytes, the same as a successful read
  // at the end.
  return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
}

int File::Write(int64_t offset, const char* data, int size) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingKind::kMayBlock);
  // A negative offset is refused before it is split. Otherwise the `OVERLAPPED` fields carry the
  // two halves: offset 0x100000005 gives `Offset` 5 and `OffsetHigh` 1.
  if (size < 0 || offset < 0) return -1;
  OVERLAPPED overlapped = {};
  overlapped.Offset = static_cast<DWORD>(offset);
  overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD written = 0;
  if (!::WriteFile(handle_.Get(), data, static_cast<DWORD>(size), &written,
                   &overlapped)) {
    return -1;
  }
  return static_cast<int>(written);
}

int File::WriteAtCurrentPos(const char* data, int size) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingKind::kMayBlock);
  if (size < 0) return -1;
  DWORD written = 0;
  if (!::WriteFile(handle_.Get(), data, static_cast<DWORD>(size), &written,
                   nullptr)) {
    return -1;
  }
  return static_cast<int>(written);
}

std::optional<size_t> File::ReadAtCurrentPosToSpan(std::span<uint8_t> data) {
  const int result = ReadAtCurrentPos(reinterpret_cast<char*>(data.data()),
                                      CheckedSpanSize(data.size()));
  if (result < 0) return std::nullopt;
  return static_cast<size_t>(result);
}

bool File::ReadAtCurrentPosAndCheck(std::span<uint8_t> data) {
  const std::optional<size_t> read = ReadAtCurrentPosToSpan(data);
  // A short read counts as failure: asking for 8 bytes and getting 5 returns false.
  return read && *read == data.size();
}

std::optional<size_t> File::WriteAtCurrentPosFromSpan(
    std::span<const uint8_t> data) {
  const int result = WriteAtCurrentPos(
      reinterpret_cast<const char*>(data.data()), CheckedSpanSize(data.size()));
  if (result < 0) return std::nullopt;
  return static_cast<size_t>(result);
}

bool File::WriteAtCurrentPosAndCheck(std::span<const uint8_t> data) {
  const std::optional<size_t> written = WriteAtCurrentPosFromSpan(data);
  return written && *written == data.size();
}

bool File::WriteAndCheck(int64_t offset, std::span<const uint8_t> data) {
  const int size = CheckedSpanSize(data.size());
  // Any partial write fails the check. For example, 7 of 10 bytes written returns false.
  return Write(offset, reinterpret_cast<const char*>(data.data()), size) ==
         size;
}

int64_t File::GetLength() const {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingKind::kMayBlock);
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(handle_.Get(), &size)) return -1;
  return size.QuadPart;
}

// The current position is saved, the end is set at `length`, and then the position is restored. A
// file at position 100 cut to 40 bytes ends 40 bytes long with its position still at 100.
bool File::SetLength(int64_t length) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingKind::kMayBlock);
  LARGE_INTEGER zero = {};
  LARGE_INTEGER saved;
  if (!::SetFilePointerEx(handle_.Get(), zero, &saved, FILE_CURRENT)) {
    return false;
  }
  LARGE_INTEGER target;
  target.QuadPart = length;
  if (!::SetFilePointerEx(handle_.Get(), target, nullptr, FILE_BEGIN)) {
    return false;
  }
  if (!::SetEndOfFile(handle_.Get())) return false;
  return ::SetFilePointerEx(handle_.Get(), saved, nullptr, FILE_BEGIN) != 0;
}

bool File::SetTimes(Time last_access_time, Time last_modified_time) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingKind::kMayBlock);
  const FILETIME access = ToFileTimeStruct(last_access_time);
  const FILETIME modified = ToFileTimeStruct(last_modified_time);
  // A null creation time leaves that timestamp unchanged.
  return ::SetFileTime(handle_.Get(), nullptr, &access, &modified) != 0;
}

bool File::Flush() {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingKind::kMayBlock);
  return ::FlushFileBuffers(handle_.Get()) != 0;
}

File::Error File::Lock(LockMode mode) {
  // `LOCKFILE_FAIL_IMMEDIATELY` makes a conflicting lock return an error instead of waiting.
  // Without `LOCKFILE_EXCLUSIVE_LOCK` the lock is shared.
  DWORD flags = LOCKFILE_FAIL_IMMEDIATELY;
  if (mode == LockMode::kExclusive) flags |= LOCKFILE_EXCLUSIVE_LOCK;
  OVERLAPPED overlapped = {};
  // The zeroed `OVERLAPPED` starts the range at offset 0. `MAXDWORD` in both length halves makes
  // it cover every byte, so the lock spans the whole file whatever its size.
  if (!::LockFileEx(handle_.Get(), flags, 0, MAXDWORD, MAXDWORD, &overlapped)) {
    return LastFileError();
  }
  return FILE_OK;
}

File::Error File::Unlock() {
  OVERLAPPED overlapped = {};
  // The range must match the one `Lock` took, which is offset 0 with the maximum length.
  if (!::UnlockFileEx(handle_.Get(), 0, MAXDWORD, MAXDWORD, &overlapped)) {
    return LastFileError();
  }
  return FILE_OK;
}

File File::Duplicate() const {
  // A closed `File` gives a default object whose error is `FILE_ERROR_FAILED`. A failed
  // duplication carries the mapped error instead.
  if (!IsValid()) return File();
  HANDLE process = ::GetCurrentProcess();
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(process, handle_.Get(), process, &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return File(LastFileError());
  }
  // The copy keeps the async setting, because overlapped use depends on how the original handle
  // was opened.
  return File(copy, async_);
}

bool File::MarkDeleteOnClose(bool delete_on_close) {
  FILE_DISPOSITION_INFO info;
  info.DeleteFile = delete_on_close ? TRUE : FALSE;
  // This needs a handle opened with `DELETE` access, which `FLAG_CAN_DELETE_ON_CLOSE` requests.
  // Passing false clears an earlier request.
  return ::SetFileInformationByHandle(handle_.Get(), FileDispositionInfo, &info,
                                      sizeof(info)) != 0;
}

// Codes not listed fall through to `FILE_ERROR_FAILED`.
File::Error File::OsErrorToFileError(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return FILE_ERROR_NOT_FOUND;
    case ERROR_TOO_MANY_OPEN_FILES:
      return FILE_ERROR_TOO_MANY_OPENED;
    case ERROR_ACCESS_DENIED:
    case ERROR_LOCK_VIOLATION:
      return FILE_ERROR_ACCESS_DENIED;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return FILE_ERROR_NO_MEMORY;
    case ERROR_NOT_READY:
    case ERROR_SECTOR_NOT_FOUND:
    case ERROR_GEN_FAILURE:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_IO_DEVICE:
    case ERROR_DISK_OPERATION_FAILED:
    case ERROR_FILE_CORRUPT:
    case ERROR_DISK_CORRUPT:
      return FILE_ERROR_IO;
    case ERROR_SHARING_VIOLATION:
    case ERROR_UNABLE_TO_REMOVE_REPLACED:
    case ERROR_UNABLE_TO_MOVE_REPLACEMENT:
    case ERROR_UNABLE_TO_MOVE_REPLACEMENT_2:
      return FILE_ERROR_IN_USE;
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
    case kErrorDiskResourcesExhausted:
      return FILE_ERROR_NO_SPACE;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return FILE_ERROR_EXISTS;
    case ERROR_USER_MAPPED_FILE:
      return FILE_ERROR_INVALID_OPERATION;
    default:
      return FILE_ERROR_FAILED;
  }
}

// This must be called before anything else changes the thread's last error, or the result
// describes the wrong call.
File::Error File::LastFileError() {
  return OsErrorToFileError(::GetLastError());
}

std::string File::ErrorToText(Error error) {
  static constexpr const char* kTexts[] = {
      "FILE_OK",
      "FILE_ERROR_FAILED",
      "FILE_ERROR_IN_USE",
      "FILE_ERROR_EXISTS",
      "FILE_ERROR_NOT_FOUND",
      "FILE_ERROR_ACCESS_DENIED",
      "FILE_ERROR_TOO_MANY_OPENED",
      "FILE_ERROR_NO_MEMORY",
      "FILE_ERROR_NO_SPACE",
      "FILE_ERROR_NOT_A_DIRECTORY",
      "FILE_ERROR_INVALID_OPERATION",
      "FILE_ERROR_SECURITY",
      "FILE_ERROR_ABORT",
      "FILE_ERROR_NOT_A_FILE",
      "FILE_ERROR_NOT_EMPTY",
      "FILE_ERROR_INVALID_URL",
      "FILE_ERROR_IO",
  };
  // Codes are zero or negative and the table is ordered by their magnitude. For example,
  // `FILE_ERROR_NOT_FOUND` (-4) gives index 4, so adding an `Error` value requires a matching
  // entry here.
  const int32_t index = -static_cast<int32_t>(error);
  CHECK(index >= 0 && index < static_cast<int32_t>(std::size(kTexts)))
      << "unknown file error " << static_cast<int32_t>(error);
  return kTexts[index];
}

}  // namespace base
