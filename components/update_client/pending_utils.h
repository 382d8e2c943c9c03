#ifndef COMPONENTS_UPDATE_CLIENT_PENDING_UTILS_H_
#define COMPONENTS_UPDATE_CLIENT_PENDING_UTILS_H_

// File helpers of the engine's operations: deletion with retries, the
// SHA-256 check of a file and temporary folders. Blocking: call them only
// from pool sequences that may block.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/files/file_path.h"
#include "base/time/time.h"

namespace update_client {

// True for an HTTP status of a server error (500 to 599).
bool IsServerErrorStatus(int status);

// Runs `operation` on `path` up to `tries` times, sleeping `delay` between
// two tries; true as soon as one try succeeds.
bool RetryFileOperation(bool (*operation)(const base::FilePath&),
                        const base::FilePath& path, size_t tries,
                        base::TimeDelta delay);

// Deletes `dir` (5 tries, 1 second apart) only when it is empty; true when
// it is not empty.
bool DeleteDirectoryIfEmpty(const base::FilePath& dir);

// Deletes the file, then its folder when that is empty.
bool DeleteFileThenEmptyParent(const base::FilePath& path);

// True when `expected` is exactly 64 hexadecimal digits (either case).
bool IsSha256HexText(std::string_view expected);

// True when the file's SHA-256 equals `expected`; false without opening the
// file when `expected` is not 64 hexadecimal digits.
bool VerifyFileSha256(const base::FilePath& path, std::string_view expected);

// A new unique folder under the secure temporary folder whose name begins
// with `prefix`.
bool CreateTempDirWithPrefix(std::wstring_view prefix, base::FilePath* dir);

// Deletes the folders directly under `root` whose names match `pattern` and
// that were created longer than `max_age` ago.
void SweepStaleFolders(const base::FilePath& root, std::wstring_view pattern,
                       base::TimeDelta max_age);

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_PENDING_UTILS_H_
