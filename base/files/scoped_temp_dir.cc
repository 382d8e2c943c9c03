#include "base/files/scoped_temp_dir.h"

#include <windows.h>

#include <utility>
#include <vector>

#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/threading/scoped_blocking_call.h"

namespace base {
namespace {

// Removes `root` and everything below it. A link or junction is removed as
// an entry and its target is left alone. The general recursive deletion of
// the file utilities takes this over when it lands.
bool DeleteTree(const FilePath& root) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingKind::kMayBlock);
  const DWORD attributes = ::GetFileAttributesW(root.value().c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return ::DeleteFileW(root.value().c_str()) != 0;
  }
  bool ok = true;
  std::vector<FilePath> directories;
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    FileEnumerator walk(
        root, true,
        FileEnumerator::TYPE_FILES | FileEnumerator::TYPE_DIRECTORIES);
    for (FilePath path = walk.Next(); !path.empty(); path = walk.Next()) {
      const DWORD entry = walk.GetInfo().find_data().dwFileAttributes;
      if (entry & FILE_ATTRIBUTE_READONLY) {
        ::SetFileAttributesW(path.value().c_str(),
                             entry & ~FILE_ATTRIBUTE_READONLY);
      }
      if (entry & FILE_ATTRIBUTE_DIRECTORY) {
        directories.push_back(path);
      } else if (!::DeleteFileW(path.value().c_str())) {
        ok = false;
      }
    }
  }
  // Every directory is found after its parent, so removing them in reverse
  // order empties children first.
  for (auto it = directories.rbegin(); it != directories.rend(); ++it) {
    if (!::RemoveDirectoryW(it->value().c_str())) ok = false;
  }
  if (!::RemoveDirectoryW(root.value().c_str())) ok = false;
  return ok;
}

}  // namespace

ScopedTempDir::ScopedTempDir(ScopedTempDir&& other) noexcept
    : path_(other.Take()) {}

ScopedTempDir& ScopedTempDir::operator=(ScopedTempDir&& other) noexcept {
  if (this != &other) {
    Delete();
    path_ = other.Take();
  }
  return *this;
}

ScopedTempDir::~ScopedTempDir() { Delete(); }

bool ScopedTempDir::CreateUniqueTempDir(std::wstring_view prefix) {
  if (IsValid()) return false;
  return CreateNewTempDirectory(prefix, &path_);
}

bool ScopedTempDir::CreateUniqueTempDirUnderPath(const FilePath& base,
                                                 std::wstring_view prefix) {
  if (IsValid()) return false;
  if (!CreateDirectoryWithParents(base)) return false;
  return CreateTemporaryDirInDir(base, prefix, &path_);
}

bool ScopedTempDir::Set(const FilePath& path) {
  if (IsValid()) return false;
  if (!DirectoryExists(path) && !CreateDirectoryWithParents(path)) {
    return false;
  }
  path_ = path;
  return true;
}

bool ScopedTempDir::Delete() {
  if (!IsValid()) return true;
  if (!DeleteTree(path_)) return false;
  path_ = FilePath();
  return true;
}

FilePath ScopedTempDir::Take() { return std::exchange(path_, FilePath()); }

}  // namespace base
