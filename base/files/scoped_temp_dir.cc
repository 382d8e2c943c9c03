/*
 * Owns one temporary directory path and deletes that directory recursively on destruction or on
 * move-assignment. An empty path means nothing is owned.
 */
#include "base/files/scoped_temp_dir.h"

#include <utility>

#include "base/files/file_operations.h"
#include "base/files/file_util.h"

namespace base {

ScopedTempDir::ScopedTempDir(ScopedTempDir&& other) noexcept
    : path_(other.Take()) {}

// The current directory is deleted before the other's is adopted. A self-move is skipped so it
// cannot delete its own directory.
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
  // An existing directory is adopted as is, and it is deleted with all its contents later.
  if (!DirectoryExists(path) && !CreateDirectoryWithParents(path)) {
    return false;
  }
  path_ = path;
  return true;
}

bool ScopedTempDir::Delete() {
  if (!IsValid()) return true;
  // On failure path_ is kept, so the holder still owns the directory.
  if (!DeletePathRecursively(path_)) return false;
  path_ = FilePath();
  return true;
}

FilePath ScopedTempDir::Take() { return std::exchange(path_, FilePath()); }

}  // namespace base
