#ifndef COMPONENTS_UPDATE_CLIENT_UTILS_H_
#define COMPONENTS_UPDATE_CLIENT_UTILS_H_

// Helpers the update engine shares with its callers: validity rules for
// what the request carries, the component-id rule, file work with
// retries, and posting to the caller's sequence. The file helpers block; call
// them on pool sequences that allow blocking.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/location.h"
#include "base/time/time.h"
#include "url/url.h"

namespace base {
class ScopedTempDir;
}  // namespace base

namespace update_client {

struct CrxComponent;

// Posts `task` to the sequence that calls this, which must have a task
// runner: how the engine runs a callback after the call that was given it
// has returned, never inside it.
void PostToCurrentSequence(const base::Location& location,
                           base::OnceClosure task);

// 500 <= status < 600.
bool IsServerErrorStatus(int status);

// What a log line or a history event keeps of a response body: all of it up
// to this size, else its first this many bytes, so that one hostile answer
// can neither flood the log nor push the real history out of its file.
// Real answers are far smaller.
inline constexpr size_t kMaxLoggedBodySize = 64 * 1024;
inline std::string_view LoggedBodyPrefix(std::string_view body) {
  return body.substr(0, kMaxLoggedBodySize);
}
// The body as a log line shows it: the prefix, followed by the full length
// when the prefix is not all of it.
std::string BodyForLog(std::string_view body);

// Runs `operation` on `path` up to `tries` times, sleeping `delay` between
// two tries; true as soon as one try succeeds.
bool RetryFileOperation(
    base::RepeatingCallback<bool(const base::FilePath&)> operation,
    const base::FilePath& path, int tries, base::TimeDelta delay);

// Deletes the file (or empty folder) at `path`, then its parent folder when
// that is empty. False when the file stays or the parent could not go.
bool DeleteFileThenEmptyParent(const base::FilePath& path);

// Deletes `dir` when it is empty; true at once when it is not.
bool DeleteDirectoryIfEmpty(const base::FilePath& dir);

// Deletes, with everything in them, the folders directly under `root`
// whose names match the wildcard `pattern` and that were created more than
// `max_age` ago.
void SweepStaleFolders(const base::FilePath& root, std::wstring_view pattern,
                       base::TimeDelta max_age);

// `app_id` when not empty, else 32 letters "a" to "p" made from the first
// 16 bytes of `public_key_hash` (which must hold them).
std::string ComponentIdOf(const CrxComponent& component);

// Whether the file's SHA-256 equals `expected_hash` (64 hex digits).
bool VerifyFileSha256(const base::FilePath& path,
                      std::string_view expected_hash);

// Digests the rest of `file` with the algorithm numbered `algorithm`
// (1 = SHA-256) into `digest`, which must have the digest's size. On
// failure `digest` is all zeros and the result false.
bool HashFileInChunks(int algorithm, base::File& file,
                      std::vector<uint8_t>& digest);

// Empty, or exactly 4 ASCII letters.
bool IsAcceptableBrand(std::string_view brand);

// A name of 1 to 256 ASCII letters, digits, "-" and "_"; a value of at
// most 256 ASCII letters, digits and "-.,;+_=$".
bool IsAcceptableInstallerAttribute(std::string_view name,
                                    std::string_view value);

// Removes, keeping the order of the rest, every URL whose scheme is neither
// "https" nor "wss".
void DropInsecureUrls(std::vector<url::Url>& urls);

// The machine's architecture as the engine reports it to servers: "arm64"
// on an ARM64 machine when this process is native or emulated x86 code,
// else the system's own name ("x86", "x86_64", "ia64", "arm64", or empty
// when unknown).
std::string GetReportedArchitecture();

// A new uniquely named folder under the secure temporary folder whose name
// begins with `prefix`.
bool CreateTempDirWithPrefix(std::wstring_view prefix, base::FilePath& dir);

// Lets `dir` make its unique folder under the secure temporary folder.
bool CreateScopedTempDir(base::ScopedTempDir& dir);

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_UTILS_H_
