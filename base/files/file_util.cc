/*
 * Answers questions about Windows paths, reads and writes whole files, creates directory chains
 * and creates uniquely named temporary files and directories, each through direct Win32 or C
 * run-time calls. Most disk-touching functions first open a may-block ScopedBlockingCall, then
 * query attributes through the shared Attributes helper, where INVALID_FILE_ATTRIBUTES stands for
 * a missing or unreachable path. Whole-file reading runs in layers: ReadFileToString passes an
 * unlimited maximum to ReadFileToStringWithMaxSize, which opens a non-inheritable stream with
 * OpenFile and hands it to ReadStreamToSpanWithMaxSize with a lambda that resizes a std::string.
 * New temporary directories take their parent from GetSecureTempDirectory, which picks the system
 * or user folder from the caller's token, before CreateTemporaryDirInDir tries random names.
 */
#include "base/files/file_util.h"

#include <io.h>
#include <share.h>
#include <shlobj.h>
#include <stdlib.h>

#include <algorithm>
#include <string>

#include "base/check.h"
#include "base/check_op.h"
#include "base/files/file_enumerator.h"
#include "base/path_service.h"
#include "base/rand_util.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/utf_string_conversions.h"
#include "base/uuid.h"
#include "base/win/scoped_handle.h"

namespace base {
namespace {

// Most path results land in fixed stack buffers of this size; a longer result is treated as
// failure, or, for temporary files, replaced by the path as built.
constexpr DWORD kPathBufferSize = MAX_PATH;
// Each failed attempt draws a fresh random name, so a collision only costs one more try.
constexpr int kTemporaryFileAttempts = 100;
constexpr int kTemporaryDirAttempts = 50;
constexpr wchar_t kTemporaryFileSuffix[] = L".tmp";
constexpr wchar_t kDefaultTempDirPrefix[] = L"VelmoriaTemp";
constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The name-surrogate flag of a reparse tag; symbolic links and directory junctions carry it, so
// testing it decides IsLink.
constexpr DWORD kNameSurrogateBit = 0x20000000;

// Callers treat INVALID_FILE_ATTRIBUTES as a path that is missing or cannot be queried.
DWORD Attributes(const FilePath& path) {
  return ::GetFileAttributesW(path.value().c_str());
}

}  // namespace

bool PathExists(const FilePath& path) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingKind::kMayBlock);
  return Attributes(path) != INVALID_FILE_ATTRIBUTES;
}

bool DirectoryExists(const FilePath& path) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingKind::kMayBlock);
  const DWORD attributes = Attributes(path);
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS, so the flag follows the
// attribute check. The handle closes when it leaves scope, so the probe holds nothing open
// afterwards.
bool PathHasAccess(const FilePath& path, DWORD directory_access,
                   DWORD file_access) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingKind::kMayBlock);
  const DWORD attributes = Attributes(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  const bool is_directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  win::ScopedWinHandle handle(::CreateFileW(
      path.value().c_str(), is_directory ? directory_access : file_access,
      kShareAll, nullptr, OPEN_EXISTING,
      is_directory ? FILE_FLAG_BACKUP_SEMANTICS : FILE_ATTRIBUTE_NORMAL,
      nullptr));
  return handle.IsValid();
}

// FILE_ADD_FILE asks whether a new file may be created in a directory; GENERIC_WRITE asks whether
// a file's contents may be changed.
bool PathIsWritable(const FilePath& path) {
  return PathHasAccess(path, FILE_ADD_FILE, GENERIC_WRITE);
}

bool IsLink(const FilePath& path) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingKind::kMayBlock);
  const DWORD attributes = Attributes(path);
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return false;
  }
  // FILE_FLAG_OPEN_REPARSE_POINT opens the link itself rather than its target, so the tag read
  // below is the link's own.
  win::ScopedWinHandle handle(::CreateFileW(
      path.value().c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
      nullptr));
  if (handle.IsValid()) {
    FILE_ATTRIBUTE_TAG_INFO tag_info = {};
    return ::GetFileInformationByHandleEx(handle.Get(), FileAttributeTagInfo,
                                          &tag_info, sizeof(tag_info)) &&
           (tag_info.ReparseTag & kNameSurrogateBit) != 0;
  }
  // When the link itself cannot be opened, for example when access is denied, the directory
  // listing entry still reports the tag without opening the path.
  WIN32_FIND_DATAW find_data = {};
  HANDLE find = ::FindFirstFileW(path.value().c_str(), &find_data);
  if (find == INVALID_HANDLE_VALUE) return false;
  ::FindClose(find);
  // dwReserved0 carries the reparse tag of a reparse point.
  return (find_data.dwReserved0 & kNameSurrogateBit) != 0;
}

bool GetFileInfo(const FilePath& path, FileInfo* info) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingKind::kMayBlock);
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(path.value().c_str(), GetFileExInfoStandard,
                              &data)) {
    return false;
  }
  // FILETIME splits a 64-bit count into two 32-bit halves; they are joined high-then-low before
  // conversion.
  auto to_time = [](const FILETIME& time) {
    return TimeFromFileTime((static_cast<uint64_t>(time.dwHighDateTime) << 32) |
                            time.dwLowDateTime);
  };
  info->is_directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (info->is_directory) {
    info->size = 0;
  } else {
    // The size must fit a non-negative int64_t; a high word with its top bit set stops the process
    // here.
    CHECK_EQ(data.nFileSizeHigh & 0x80000000u, 0u);
    info->size =
        (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  }
  info->last_modified = to_time(data.ftLastWriteTime);
  info->last_accessed = to_time(data.ftLastAccessTime);
  info->creation_time = to_time(data.ftCreationTime);
  return true;
}

std::optional<int64_t> GetFileSizeOptional(const FilePath& path) {
  FileInfo info;
  if (!GetFileInfo(path, &info)) return std::nullopt;
  return info.size;
}

// A non-recursive enumeration of files and directories; the first Next returns an empty path when
// there is nothing, so one step decides.
bool IsDirectoryEmpty(const FilePath& directory) {
  FileEnumerator files(
      directory, false,
      FileEnumerator::TYPE_FILES | FileEnumerator::TYPE_DIRECTORIES);
  return files.Next().empty();
}

// _wfullpath resolves relative parts against the current directory without checking existence, so
// the path need not exist; a result longer than the buffer yields the empty path.
FilePath MakeAbsoluteFilePath(const FilePath& path) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingKind::kMayBlock);
  wchar_t buffer[kPathBufferSize];
  if (!::_wfullpath(buffer, path.value().c_str(), kPathBufferSize)) {
    return FilePath();
  }
  return FilePath(buffer);
}

FilePath MakeLongFilePath(const FilePath& path) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingKind::kMayBlock);
  // With a null buffer the call returns the needed size including the terminator; zero means the
  // path does not exist or cannot be read.
  const DWORD needed = ::GetLongPathNameW(path.value().c_str(), nullptr, 0);
  if (needed == 0) return FilePath();
  std::wstring buffer(needed, L'\0');
  const DWORD length =
      ::GetLongPathNameW(path.value().c_str(), buffer.data(), needed);
  if (length == 0) return FilePath();
  // Built from c_str() so the terminator slot at the end of the buffer does not become part of the
  // path.
  return FilePath(buffer.c_str());
}

bool GetCurrentDirectoryW(FilePath* path) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingKind::kMayBlock);
  wchar_t buffer[kPathBufferSize];
  const DWORD length = ::GetCurrentDirectoryW(kPathBufferSize, buffer);
  // When the buffer is too small the call returns the needed size, which exceeds the buffer, so
  // that case fails instead of reading a truncated path.
  if (length == 0 || length > kPathBufferSize) return false;
  *path = FilePath(std::wstring_view(buffer, length)).StripTrailingSeparators();
  return true;
}

bool SetCurrentDirectoryW(const FilePath& path) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingKind::kMayBlock);
  return ::SetCurrentDirectoryW(path.value().c_str()) != 0;
}

bool GetTempDirectory(FilePath* path) {
  wchar_t buffer[kPathBufferSize + 1];
  const DWORD length = ::GetTempPathW(kPathBufferSize, buffer);
  // GetTempPathW returns the length without the terminator, or the needed size when the buffer is
  // short, so anything not below the buffer size is treated as failure. Its result ends in a
  // backslash, which is stripped.
  if (length == 0 || length >= kPathBufferSize) return false;
  *path = FilePath(std::wstring_view(buffer, length)).StripTrailingSeparators();
  return true;
}

// Falls back from the profile folder to the temporary folder and last to the root of drive C, so
// it returns a path even when both lookups fail.
FilePath GetHomeDirectory() {
  wchar_t buffer[kPathBufferSize];
  if (SUCCEEDED(::SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr,
                                   SHGFP_TYPE_CURRENT, buffer)) &&
      buffer[0] != L'\0') {
    return FilePath(buffer);
  }
  FilePath temp;
  if (GetTempDirectory(&temp)) return temp;
  return FilePath(L"C:\\");
}

// Two checks in order: membership in the built-in Administrators group, then the elevation type of
// the effective token. An administrator elevated under User Account Control has
// TokenElevationTypeFull, so the result is false and callers use the user's temporary folder; only
// a token of the default type gives true.
bool IsAdminWithDefaultElevation() {
  SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
  PSID administrators = nullptr;
  if (!::AllocateAndInitializeSid(&nt_authority, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                  DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                  &administrators)) {
    return false;
  }
  BOOL is_member = FALSE;
  // A null token makes CheckTokenMembership test the calling thread's effective token.
  const BOOL checked =
      ::CheckTokenMembership(nullptr, administrators, &is_member);
  ::FreeSid(administrators);
  if (!checked || !is_member) return false;

  // The effective token: the thread's impersonation token when there is
  // one, else the process token.
  HANDLE raw_token = nullptr;
  // TRUE opens the thread token under the process's own security context; a thread that is not
  // impersonating has no token, so the process token is used instead.
  if (!::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &raw_token) &&
      !::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw_token)) {
    return false;
  }
  win::ScopedWinHandle token(raw_token);
  TOKEN_ELEVATION_TYPE elevation_type = TokenElevationTypeDefault;
  DWORD size = 0;
  if (!::GetTokenInformation(token.Get(), TokenElevationType, &elevation_type,
                             sizeof(elevation_type), &size)) {
    return false;
  }
  return elevation_type == TokenElevationTypeDefault;
}

bool GetSecureTempDirectory(FilePath* path) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingKind::kMayBlock);
  if (IsAdminWithDefaultElevation()) {
    return PathService::Get(PathKey::SystemTempDir, path);
  }
  return GetTempDirectory(path);
}

// Recurses up through DirName until an existing ancestor is found, then creates each missing level
// on the way back down. For C:\a\b\c with only C:\a present, the calls reach C:\a (an existing
// directory, true) and then create b and c in that order.
bool CreateDirectoryAndGetError(const FilePath& path, File::Error* error) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingKind::kMayBlock);
  const DWORD attributes = Attributes(path);
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return true;
    if (error) *error = File::FILE_ERROR_NOT_A_DIRECTORY;
    ::SetLastError(ERROR_FILE_EXISTS);
    return false;
  }
  const FilePath parent = path.DirName();
  // DirName of a root returns the root itself, which ends the recursion for a missing drive or
  // share instead of looping.
  if (parent.value() == path.value()) {
    if (error) *error = File::FILE_ERROR_NOT_FOUND;
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  if (!CreateDirectoryAndGetError(parent, error)) return false;
  if (::CreateDirectoryW(path.value().c_str(), nullptr)) return true;
  // Saved because DirectoryExists below can overwrite the thread's last error; it is restored so
  // the caller sees the creation failure.
  const DWORD last_error = ::GetLastError();
  // Another process may have created it at the same moment.
  if (last_error == ERROR_ALREADY_EXISTS && DirectoryExists(path)) return true;
  if (error) *error = File::OsErrorToFileError(last_error);
  ::SetLastError(last_error);
  return false;
}

bool CreateDirectoryWithParents(const FilePath& path) {
  return CreateDirectoryAndGetError(path, nullptr);
}

File CreateAndOpenTemporaryFileInDir(const FilePath& directory, FilePath* path,
                                     std::wstring_view prefix) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingKind::kMayBlock);
  // FLAG_CREATE_NEW fails when the name already exists, so an existing file is not opened or
  // truncated; the delete-on-close capability lets the caller later mark the file for removal.
  constexpr uint32_t kFlags = File::FLAG_CREATE_NEW | File::FLAG_READ |
                              File::FLAG_WRITE | File::FLAG_EXCLUSIVE_READ |
                              File::FLAG_EXCLUSIVE_WRITE |
                              File::FLAG_CAN_DELETE_ON_CLOSE;
  File file;
  FilePath candidate;
  // Each attempt uses a new random UUID; when the directory is missing or unwritable every attempt
  // fails and the invalid File is returned with path untouched.
  for (int attempt = 0; attempt < kTemporaryFileAttempts; ++attempt) {
    candidate = directory.AppendComponent(std::wstring(prefix) +
                                          AsciiToWide(GenerateRandomUuid()) +
                                          kTemporaryFileSuffix);
    file.Initialize(candidate, kFlags);
    if (file.IsValid()) break;
  }
  if (!file.IsValid()) return file;
  wchar_t buffer[kPathBufferSize];
  // The stored path is the long form, so a directory given with short 8.3 components comes back
  // expanded; if the lookup returns zero or a length beyond the buffer, the path as built is kept.
  const DWORD length =
      ::GetLongPathNameW(candidate.value().c_str(), buffer, kPathBufferSize);
  *path = (length >= 1 && length <= kPathBufferSize)
              ? FilePath(std::wstring_view(buffer, length))
              : candidate;
  return file;
}

// The name is prefix, process id, underscore and a random number, so for prefix pre in process
// 4242 a candidate looks like pre4242_123456. CreateDirectoryW creates one level only, so a
// missing base makes every attempt fail; any failure is retried, not only a name collision.
bool CreateTemporaryDirInDir(const FilePath& base, std::wstring_view prefix,
                             FilePath* path) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingKind::kMayBlock);
  const std::wstring stem =
      std::wstring(prefix) + std::to_wstring(::GetCurrentProcessId()) + L"_";
  for (int attempt = 0; attempt < kTemporaryDirAttempts; ++attempt) {
    const FilePath candidate = base.AppendComponent(
        stem + std::to_wstring(RandomIntInRange(0, 2147483647)));
    if (::CreateDirectoryW(candidate.value().c_str(), nullptr)) {
      *path = candidate;
      return true;
    }
  }
  return false;
}

bool CreateNewTempDirectory(std::wstring_view prefix, FilePath* path) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingKind::kMayBlock);
  FilePath temp;
  if (!GetSecureTempDirectory(&temp)) return false;
  return CreateTemporaryDirInDir(
      temp, prefix.empty() ? kDefaultTempDirPrefix : prefix, path);
}

// _SH_DENYNO lets other openers read and write the file while this stream is open.
FILE* OpenFile(const FilePath& path, std::string_view mode) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingKind::kMayBlock);
  std::wstring wide_mode = Utf8ToWide(mode);
  // 'N' keeps the handle out of child processes.
  const size_t comma = wide_mode.find(L',');
  // The flag goes before any comma-introduced part or else at the end: rb becomes rbN, and
  // r,ccs=UTF-8 becomes rN,ccs=UTF-8.
  wide_mode.insert(comma == std::wstring::npos ? wide_mode.size() : comma, 1,
                   L'N');
  return ::_wfsopen(path.value().c_str(), wide_mode.c_str(), _SH_DENYNO);
}

std::optional<uint64_t> ReadFile(const FilePath& path,
                                 std::span<uint8_t> buffer) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingKind::kMayBlock);
  // The cap keeps the size within DWORD for the single ReadFile call and within int for
  // ReadFileToBuffer's result; a larger span stops the process.
  CHECK_LE(buffer.size(), static_cast<size_t>(0x7FFFFFFF));
  win::ScopedWinHandle file(::CreateFileW(
      path.value().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
      nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file.IsValid()) return std::nullopt;
  DWORD read = 0;
  // One call only: the returned count may be smaller than the span, for example the file's length
  // when the file is shorter.
  if (!::ReadFile(file.Get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                  &read, nullptr)) {
    return std::nullopt;
  }
  return read;
}

// A negative max_size returns -1 before the path is opened; otherwise the result is the count
// read, or -1 when the open or read fails.
int ReadFileToBuffer(const FilePath& path, char* data, int max_size) {
  if (max_size < 0) return -1;
  const std::optional<uint64_t> read =
      ReadFile(path, std::span<uint8_t>(reinterpret_cast<uint8_t*>(data),
                                        static_cast<size_t>(max_size)));
  if (!read) return -1;
  return static_cast<int>(*read);
}

bool WriteFile(const FilePath& path, std::span<const uint8_t> data) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingKind::kMayBlock);
  CHECK_LE(data.size(), static_cast<size_t>(0xFFFFFFFFu));
  // Share mode 0 keeps other openers out while writing, and CREATE_ALWAYS truncates an existing
  // file; a missing parent directory makes the open fail.
  win::ScopedWinHandle file(::CreateFileW(path.value().c_str(), GENERIC_WRITE,
                                          0, nullptr, CREATE_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.IsValid()) return false;
  DWORD written = 0;
  const DWORD size = static_cast<DWORD>(data.size());
  // A short write also counts as failure.
  return ::WriteFile(file.Get(), data.data(), size, &written, nullptr) &&
         written == size;
}

bool WriteFile(const FilePath& path, std::string_view data) {
  return WriteFile(
      path, std::span<const uint8_t>(
                reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// Grows the caller's buffer as it reads: the first chunk is the file size from the handle (65535
// when unknown or zero), capped at max_size, plus one byte; later chunks are 65536. For a 10-byte
// file and max_size 4 the first chunk is min(10, 4) + 1 = 5; reading 5 bytes exceeds 4 - 0, so the
// buffer is cut to 4 and false returned. With max_size 10 the chunk is 11, 10 bytes arrive, end of
// file is set and the buffer is cut to 10.
bool ReadStreamToSpanWithMaxSize(FILE* stream, size_t max_size,
                                 const ResizeFunction& resize) {
  if (!stream) return false;
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingKind::kMayBlock);
  ::fseek(stream, 0, SEEK_SET);

  size_t chunk = 65535;
  BY_HANDLE_FILE_INFORMATION info;
  const HANDLE handle =
      reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
  // The handle behind the stream gives the current size; if it cannot be had, the default chunk
  // stays.
  if (handle != INVALID_HANDLE_VALUE &&
      ::GetFileInformationByHandle(handle, &info)) {
    const uint64_t file_size =
        (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (file_size > 0 && file_size < std::numeric_limits<size_t>::max()) {
      chunk = static_cast<size_t>(file_size);
    }
  }
  // One byte beyond the expected size shows whether the stream ends there.
  chunk = std::min(chunk, max_size);
  // The extra byte is skipped only at the largest size_t, where adding it would wrap to zero.
  chunk = chunk == std::numeric_limits<size_t>::max() ? chunk : chunk + 1;
  std::span<uint8_t> buffer = resize(chunk);
  size_t total = 0;
  for (;;) {
    const size_t read = ::fread(buffer.data() + total, 1, chunk, stream);
    // Zero means end of stream or a read error; ferror below tells them apart.
    if (read == 0) break;
    // Compared against the room left rather than adding to total; since total only grows when read
    // fits that room, total never exceeds max_size and the subtraction cannot wrap.
    if (read > max_size - total) {
      resize(max_size);
      return false;
    }
    chunk = 65536;
    total += read;
    if (::feof(stream)) break;
    // Keeps chunk bytes free past total for the next fread.
    buffer = resize(total + chunk);
  }
  const bool ok = ::ferror(stream) == 0;
  // Trims the buffer to what was actually read, dropping the unused tail of the last chunk.
  resize(total);
  return ok;
}

bool ReadFileToStringWithMaxSize(const FilePath& path, std::string* contents,
                                 size_t max_size) {
  // Cleared first so every early false leaves an empty string rather than old contents.
  if (contents) contents->clear();
  // A path with a .. component is refused before anything is opened.
  if (path.ReferencesParent()) return false;
  FILE* stream = OpenFile(path, "rb");
  if (!stream) return false;
  std::string buffer;
  const bool ok =
      ReadStreamToSpanWithMaxSize(stream, max_size, [&buffer](size_t size) {
        buffer.resize(size);
        return std::span<uint8_t>(reinterpret_cast<uint8_t*>(buffer.data()),
                                  buffer.size());
      });
  // Swapped even when ok is false, so a file over the limit leaves its first max_size bytes in
  // contents.
  if (contents) contents->swap(buffer);
  ::fclose(stream);
  return ok;
}

bool ReadFileToString(const FilePath& path, std::string* contents) {
  return ReadFileToStringWithMaxSize(path, contents,
                                     std::numeric_limits<size_t>::max());
}

}  // namespace base
