#ifndef BASE_FILES_FILE_UTIL_H_
#define BASE_FILES_FILE_UTIL_H_

// Free functions over `FilePath` that ask the file system about paths, read
// and write whole files, create directories and create uniquely named
// temporary files and directories. Failure is reported by value (false, an
// empty optional, the empty path or a file error) and leaves the thread's
// last Windows error describing the failed system call; ordinary input never
// stops the process. Functions that touch the disk open a may-block
// `ScopedBlockingCall`. Reading a whole file refuses paths that reference
// their parent without opening anything.

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/time/time.h"

namespace base {

// What `GetFileInfo` reports about a path.
struct FileInfo {
  int64_t size = 0;  // 0 for a directory
  bool is_directory = false;
  bool is_symbolic_link = false;  // never set by `GetFileInfo`
  Time last_modified;
  Time last_accessed;
  Time creation_time;
};

bool PathExists(const FilePath& path);
bool DirectoryExists(const FilePath& path);
// Whether the path opens with `directory_access` (for a directory) or
// `file_access` (for a file).
bool PathHasAccess(const FilePath& path, DWORD directory_access,
                   DWORD file_access);
bool PathIsWritable(const FilePath& path);
// Symbolic links and directory junctions; other reparse points are not
// links.
bool IsLink(const FilePath& path);
// On failure `info` is left untouched.
bool GetFileInfo(const FilePath& path, FileInfo* info);
std::optional<int64_t> GetFileSizeOptional(const FilePath& path);
bool IsDirectoryEmpty(const FilePath& directory);

// Empty path on failure.
FilePath MakeAbsoluteFilePath(const FilePath& path);
FilePath MakeLongFilePath(const FilePath& path);

// Results lose trailing separators.
bool GetCurrentDirectoryW(FilePath* path);
bool SetCurrentDirectoryW(const FilePath& path);
bool GetTempDirectory(FilePath* path);
FilePath GetHomeDirectory();
// The system temporary folder for an administrator without a split token
// (a service, or User Account Control off), else the user's.
bool GetSecureTempDirectory(FilePath* path);
// True when the caller is an administrator whose token is not split by User
// Account Control.
bool IsAdminWithDefaultElevation();

// Creates the directory and any missing parents; an existing directory is
// success, as is one that another process creates at the same moment.
bool CreateDirectoryAndGetError(const FilePath& path, File::Error* error);
bool CreateDirectoryWithParents(const FilePath& path);

// A new "<prefix><uuid>.tmp" in `directory`, open for exclusive reading and
// writing and deletable on close. `path` receives its long form; it is
// unchanged when every attempt fails (the `File` is then invalid).
File CreateAndOpenTemporaryFileInDir(const FilePath& directory, FilePath* path,
                                     std::wstring_view prefix = {});
// A new directory "<prefix><pid>_<random>" below `base`.
bool CreateTemporaryDirInDir(const FilePath& base, std::wstring_view prefix,
                             FilePath* path);
// As above, in the secure temporary folder; an empty prefix uses a default.
bool CreateNewTempDirectory(std::wstring_view prefix, FilePath* path);

// A run-time library stream that child processes do not inherit and that
// denies others nothing; null on failure. The caller closes it.
FILE* OpenFile(const FilePath& path, std::string_view mode);
// One read of up to the span's size; no value when the open or read fails.
std::optional<uint64_t> ReadFile(const FilePath& path,
                                 std::span<uint8_t> buffer);
int ReadFileToBuffer(const FilePath& path, char* data, int max_size);
// Truncates or creates the file; true only when every byte was written.
bool WriteFile(const FilePath& path, std::span<const uint8_t> data);
bool WriteFile(const FilePath& path, std::string_view data);

// Resizes the caller's buffer to exactly `size` bytes (new bytes zero) and
// returns a span over it.
using ResizeFunction = std::function<std::span<uint8_t>(size_t size)>;
// Reads the whole stream; false on a read error or when it holds more than
// `max_size` bytes (the buffer then holds the first `max_size`).
bool ReadStreamToSpanWithMaxSize(FILE* stream, size_t max_size,
                                 const ResizeFunction& resize);
// `contents` (when given) holds what was read, at most `max_size` bytes,
// even when the result is false.
bool ReadFileToStringWithMaxSize(const FilePath& path, std::string* contents,
                                 size_t max_size);
bool ReadFileToString(const FilePath& path, std::string* contents);

}  // namespace base

#endif  // BASE_FILES_FILE_UTIL_H_
