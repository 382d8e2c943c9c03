/*
 * Implements the update engine's shared helpers. These include the file deletions, which retry
 * with a pause between tries, a folder sweep by age and name, component ids taken from key hashes,
 * and a streamed SHA-256 check. They also cover the checks on brands, installer attributes and URL
 * schemes that requests must pass. All deleters share the same 5 tries and 1-second delay. Hashing
 * reads large blocks but feeds the digest in chunks of 4096 bytes.
 */
#include "components/update_client/utils.h"

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <utility>

#include "base/check.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/string_number_conversions.h"
#include "base/system/sys_info.h"
#include "base/task/sequenced_task_runner.h"
#include "base/threading/platform_thread.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/win/windows_version.h"
#include "components/update_client/crx_component.h"
#include "crypto/hash.h"

namespace update_client {
namespace {

// Five tries with one second between them add up to at most four seconds of sleep per path.
constexpr int kDeleteTries = 5;
constexpr base::TimeDelta kDeleteDelay = base::TimeDelta::FromSeconds(1);
// The limit is inclusive: a name or value of 256 characters passes, and one of 257 fails.
constexpr size_t kMaxAttributeLength = 256;
constexpr size_t kHashChunkSize = 4096;

// Only ASCII is accepted, so any byte of a multi-byte UTF-8 character fails both tests.
bool IsAsciiAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void PostToCurrentSequence(const base::Location& location,
                           base::OnceClosure task) {
  base::GetCurrentSequencedTaskRunner()->PostTask(location, std::move(task));
}

bool IsServerErrorStatus(int status) { return status >= 500 && status < 600; }

bool RetryFileOperation(
    base::RepeatingCallback<bool(const base::FilePath&)> operation,
    const base::FilePath& path, int tries, base::TimeDelta delay) {
  // This marks the loop as blocking for the scheduler, because it sleeps and touches the disk.
  base::ScopedBlockingCall blocking(FROM_HERE, base::BlockingKind::kMayBlock);
  for (int i = 0; i < tries; ++i) {
    if (operation.Run(path)) return true;
    // There is no sleep after the last try. With tries of 0 or less, the operation never runs and
    // the result is false.
    if (i + 1 < tries) base::SleepForDuration(delay);
  }
  return false;
}

bool DeleteFileThenEmptyParent(const base::FilePath& path) {
  if (!RetryFileOperation(base::BindRepeating(&base::DeleteFileOrEmptyDir),
                          path, kDeleteTries, kDeleteDelay)) {
    return false;
  }
  // The parent is considered only once the file is gone. A parent that still holds other entries
  // counts as success.
  return DeleteDirectoryIfEmpty(path.DirName());
}

std::string BodyForLog(std::string_view body) {
  std::string text(LoggedBodyPrefix(body));
  // For example, a body of 70000 bytes keeps its first 65536 bytes, followed by "... (70000 bytes
  // in all)".
  if (text.size() < body.size()) {
    text += "... (" + std::to_string(body.size()) + " bytes in all)";
  }
  return text;
}

bool DeleteDirectoryIfEmpty(const base::FilePath& dir) {
  if (!base::IsDirectoryEmpty(dir)) return true;
  return RetryFileOperation(base::BindRepeating(&base::DeleteFileOrEmptyDir),
                            dir, kDeleteTries, kDeleteDelay);
}

void SweepStaleFolders(const base::FilePath& root, std::wstring_view pattern,
                       base::TimeDelta max_age) {
  base::FileEnumerator folders(root, /*recursive=*/false,
                               base::FileEnumerator::TYPE_DIRECTORIES, pattern);
  const base::Time now = base::TimeNow();
  // The loop ends when Next returns an empty path. Only direct children are matched, because the
  // enumeration is not recursive.
  for (base::FilePath folder = folders.Next(); !folder.empty();
       folder = folders.Next()) {
    base::FileInfo info;
    // A folder whose details cannot be read is skipped rather than deleted.
    if (!base::GetFileInfo(folder, &info)) continue;
    // A folder is kept when it is exactly max_age old, or younger. A negative max_age moves the
    // cutoff into the future, so every matching folder goes. A failed delete is ignored, and the
    // sweep moves on to the next folder.
    if (info.creation_time + max_age >= now) continue;
    RetryFileOperation(base::BindRepeating(&base::DeletePathRecursively),
                       folder, kDeleteTries, kDeleteDelay);
  }
}

std::string ComponentIdOf(const CrxComponent& component) {
  if (!component.app_id.empty()) return component.app_id;
  // A hash shorter than 16 bytes stops the process rather than producing a short id.
  CHECK(component.public_key_hash.size() >= 16);
  std::string id = base::BytesToLowerHex(
      std::span<const uint8_t>(component.public_key_hash).first(16));
  for (char& c : id) {
    const int value = base::HexDigitValue(c);
    CHECK(value >= 0);
    // Each hex digit 0 to f maps to a letter a to p. For example, the byte 0x0F gives "0f" and
    // then "ap", and 0xA1 gives "a1" and then "kb".
    c = static_cast<char>('a' + value);
  }
  CHECK(id.size() == 32);
  return id;
}

bool VerifyFileSha256(const base::FilePath& path,
                      std::string_view expected_hash) {
  std::array<uint8_t, crypto::kSha256Length> expected;
  // The length is checked first, so 63 or 65 digits fail before any parsing. HexToByteSpan rejects
  // any character that is not a hex digit.
  if (expected_hash.size() != 2 * expected.size() ||
      !base::HexToByteSpan(expected_hash, expected)) {
    return false;
  }
  base::File file(path, base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ |
                            base::File::FLAG_SEQUENTIAL_SCAN);
  if (!file.IsValid()) return false;
  std::vector<uint8_t> digest(crypto::kSha256Length);
  if (!HashFileInChunks(static_cast<int>(crypto::DigestKind::kSha256), file,
                        digest)) {
    return false;
  }
  return std::equal(digest.begin(), digest.end(), expected.begin());
}

bool HashFileInChunks(int algorithm, base::File& file,
                      std::vector<uint8_t>& digest) {
  // Every failure path zeroes the digest, so a partial or stale digest is never left behind.
  const auto fail = [&digest] {
    std::fill(digest.begin(), digest.end(), 0);
    return false;
  };
  if (!file.IsValid()) return fail();
  const auto kind = static_cast<crypto::DigestKind>(algorithm);
  // A digest buffer of the wrong size for the algorithm stops the process.
  CHECK(digest.size() == crypto::DigestLength(kind));
  crypto::DigestContext context(kind);
  // One large read feeds many chunks: a 4 KiB read per chunk, with the
  // buffer zeroed each time, cost more than the hashing itself. The digest
  // still takes the file in chunks of at most kHashChunkSize bytes.
  constexpr size_t kReadSize = 256 * kHashChunkSize;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kReadSize]);
  const std::span<uint8_t> read_span(buffer.get(), kReadSize);
  while (true) {
    // Reading starts at the file's current position, so bytes the caller has already read are not
    // hashed. A read error fails the whole hash, and a zero-length read marks the end of the file.
    const std::optional<size_t> read = file.ReadAtCurrentPosToSpan(read_span);
    if (!read) return fail();
    if (*read == 0) break;
    CHECK(*read <= kReadSize);
    // For example, a read of 10000 bytes feeds the digest 4096, 4096 and then 1808 bytes.
    for (size_t offset = 0; offset < *read; offset += kHashChunkSize) {
      context.Update(read_span.subspan(
          offset, std::min<size_t>(kHashChunkSize, *read - offset)));
    }
  }
  context.Finish(digest);
  return true;
}

bool IsAcceptableBrand(std::string_view brand) {
  // An empty brand is accepted. Otherwise the brand must be exactly four letters, with no digits
  // or spaces.
  if (brand.empty()) return true;
  return brand.size() == 4 &&
         std::all_of(brand.begin(), brand.end(), IsAsciiAlpha);
}

bool IsAcceptableInstallerAttribute(std::string_view name,
                                    std::string_view value) {
  // An empty value is accepted, but an empty name is not.
  if (name.empty() || name.size() > kMaxAttributeLength ||
      value.size() > kMaxAttributeLength) {
    return false;
  }
  const bool name_ok = std::all_of(name.begin(), name.end(), [](char c) {
    return IsAsciiAlpha(c) || IsAsciiDigit(c) || c == '-' || c == '_';
  });
  const bool value_ok = std::all_of(value.begin(), value.end(), [](char c) {
    return IsAsciiAlpha(c) || IsAsciiDigit(c) ||
           std::string_view("-.,;+_=$").find(c) != std::string_view::npos;
  });
  return name_ok && value_ok;
}

void DropInsecureUrls(std::vector<url::Url>& urls) {
  // std::erase_if keeps the remaining URLs in their original order.
  std::erase_if(urls,
                [](const url::Url& url) { return !url.IsSecureScheme(); });
}

std::string GetReportedArchitecture() {
  const base::win::WindowsVersionInfo& info =
      base::win::WindowsVersionInfo::Instance();
  // On an ARM64 host, both emulated x86 code and a process without WOW report "arm64" rather than
  // the emulated architecture.
  if (info.RunsX86OnArm64Host() || info.RunsWithoutWowOnArm64Host())
    return "arm64";
  return base::GetOsArchitectureName();
}

bool CreateTempDirWithPrefix(std::wstring_view prefix, base::FilePath& dir) {
  return base::CreateNewTempDirectory(prefix, &dir);
}

bool CreateScopedTempDir(base::ScopedTempDir& dir) {
  // The folder takes the fixed prefix "scoped_dir" plus a unique suffix.
  return dir.CreateUniqueTempDir(L"scoped_dir");
}

}  // namespace update_client
