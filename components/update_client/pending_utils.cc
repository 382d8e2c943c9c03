/*
 * Windows implementations of the engine's file helpers: retried deletions, a SHA-256 check against
 * hexadecimal text, and the creation and sweeping of temporary folders. Deletions and the sweep go
 * through RetryFileOperation with five tries one second apart, so one deletion can sleep for up to
 * four seconds on top of the tries themselves. One hexadecimal decoder serves both the format
 * check and the digest comparison.
 */
#include "components/update_client/pending_utils.h"

#include <windows.h>

#include <array>
#include <cstdint>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/threading/platform_thread.h"
#include "base/threading/scoped_blocking_call.h"
#include "crypto/hash.h"

namespace update_client {
namespace {

constexpr size_t kTries = 5;
constexpr base::TimeDelta kTryDelay = base::TimeDelta::FromSeconds(1);

// Gives the value of one hexadecimal digit, or -1 for any other character; IsSha256HexText rejects
// text on that -1.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool IsServerErrorStatus(int status) { return status >= 500 && status < 600; }

bool RetryFileOperation(bool (*operation)(const base::FilePath&),
                        const base::FilePath& path, size_t tries,
                        base::TimeDelta delay) {
  base::ScopedBlockingCall blocking(FROM_HERE, base::BlockingKind::kMayBlock);
  // With `tries` of 0 the operation never runs and the result is false.
  for (size_t i = 0; i < tries; ++i) {
    if (i > 0) base::SleepForDuration(delay);
    if (operation(path)) return true;
  }
  return false;
}

bool DeleteDirectoryIfEmpty(const base::FilePath& dir) {
  // A folder that is not empty counts as success, so callers treat a folder still in use as done.
  if (!base::IsDirectoryEmpty(dir)) return true;
  return RetryFileOperation(&base::DeleteFileOrEmptyDir, dir, kTries,
                            kTryDelay);
}

bool DeleteFileThenEmptyParent(const base::FilePath& path) {
  if (!RetryFileOperation(&base::DeleteFileOrEmptyDir, path, kTries,
                          kTryDelay)) {
    return false;
  }
  // Reached only once the file is gone; the result for the parent decides the return value.
  return DeleteDirectoryIfEmpty(path.DirName());
}

bool IsSha256HexText(std::string_view expected) {
  if (expected.size() != 64) return false;
  for (char c : expected) {
    if (HexValue(c) < 0) return false;
  }
  return true;
}

bool VerifyFileSha256(const base::FilePath& path, std::string_view expected) {
  if (!IsSha256HexText(expected)) return false;
  std::array<uint8_t, 32> want;
  for (size_t i = 0; i < want.size(); ++i) {
    // Each pair of digits becomes one byte, high digit first: "a0" gives 10 * 16 + 0 = 160. The
    // text was checked above, so HexValue cannot give -1 here.
    want[i] = static_cast<uint8_t>(HexValue(expected[2 * i]) * 16 +
                                   HexValue(expected[2 * i + 1]));
  }
  base::File file(path, base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ |
                            base::File::FLAG_SEQUENTIAL_SCAN);
  if (!file.IsValid()) return false;
  crypto::DigestContext context(crypto::DigestKind::kSha256);
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    // Reads in 64 KiB chunks until 0 marks the end; a negative count fails the check instead of
    // comparing the digest of part of the file.
    int read = file.ReadAtCurrentPos(buffer.data(),
                                     static_cast<int>(buffer.size()));
    if (read < 0) return false;
    if (read == 0) break;
    context.Update(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(buffer.data()),
        static_cast<size_t>(read)));
  }
  std::array<uint8_t, 32> got;
  context.Finish(got);
  return got == want;
}

bool CreateTempDirWithPrefix(std::wstring_view prefix, base::FilePath* dir) {
  return base::CreateNewTempDirectory(prefix, dir);
}

void SweepStaleFolders(const base::FilePath& root, std::wstring_view pattern,
                       base::TimeDelta max_age) {
  base::FileEnumerator folders(root, /*recursive=*/false,
                               base::FileEnumerator::TYPE_DIRECTORIES, pattern);
  const base::Time now = base::TimeNow();
  for (base::FilePath folder = folders.Next(); !folder.empty();
       folder = folders.Next()) {
    const FILETIME created = folders.GetInfo().find_data().ftCreationTime;
    // FILETIME splits the 64-bit creation time into two 32-bit halves; high << 32 | low joins them
    // again.
    const base::Time creation = base::TimeFromFileTime(
        (uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime);
    // Only folders strictly older than `max_age` are deleted; a deletion that fails after its
    // retries is ignored and the sweep moves on.
    if (creation + max_age < now) {
      RetryFileOperation(&base::DeletePathRecursively, folder, kTries,
                         kTryDelay);
    }
  }
}

}  // namespace update_client
