#ifndef COMPONENTS_SERVICES_STORAGE_DIRECTORY_H_
#define COMPONENTS_SERVICES_STORAGE_DIRECTORY_H_

// The operations a served storage directory offers its client (the unzip
// service writes extracted files through them), and the file lock it hands
// out. Paths are relative to the served folder. Every operation runs its
// reply exactly once; an implementation that serves the folder in this
// process runs it before returning.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/functional/callback.h"

namespace storage {

enum class GetEntriesMode : int32_t {
  kFilesOnly = 0,
  kFilesAndDirectories = 1
};

enum class FileOpenMode : int32_t {
  kOpenExisting = 0,
  kCreateNew = 1,
  kOpenAlways = 2,
  kCreateAlways = 3,
  kTruncateExisting = 4,
};

enum class FileReadAccess : int32_t { kReadNone = 0, kRead = 1 };

enum class FileWriteAccess : int32_t {
  kWriteNone = 0,
  kWrite = 1,
  kAppend = 2
};

struct PathAccessInfo {
  bool can_read = false;
  bool can_write = false;
};

// A lock on one file of a directory, held until `Release` or until the
// object is destroyed.
class FileLock {
 public:
  virtual ~FileLock() = default;

  // FILE_OK once; FILE_ERROR_INVALID_OPERATION when already released.
  virtual void Release(base::OnceCallback<void(base::File::Error)> reply) = 0;
};

class Directory {
 public:
  virtual ~Directory() = default;

  // An independent directory over the same folder.
  virtual std::unique_ptr<Directory> Clone() = 0;

  virtual void PathExists(const base::FilePath& path,
                          base::OnceCallback<void(bool)> reply) = 0;
  // Names relative to `path`, in the order the file system lists them.
  virtual void GetEntries(
      const base::FilePath& path, GetEntriesMode mode,
      base::OnceCallback<void(base::File::Error, std::vector<base::FilePath>)>
          reply) = 0;
  // The file is invalid unless the error is FILE_OK.
  virtual void OpenFile(
      const base::FilePath& path, FileOpenMode mode, FileReadAccess read_access,
      FileWriteAccess write_access,
      base::OnceCallback<void(base::File::Error, base::File)> reply) = 0;
  // Creates the directory with its missing parents; an existing one is
  // success.
  virtual void CreateDirectory(
      const base::FilePath& path,
      base::OnceCallback<void(base::File::Error)> reply) = 0;
  // One file or empty directory; true when the path is gone.
  virtual void DeleteFile(const base::FilePath& path,
                          base::OnceCallback<void(bool)> reply) = 0;
  virtual void GetFileInfo(
      const base::FilePath& path,
      base::OnceCallback<void(std::optional<base::FileInfo>)> reply) = 0;
  virtual void GetPathAccess(
      const base::FilePath& path,
      base::OnceCallback<void(std::optional<PathAccessInfo>)> reply) = 0;
  // Replaces an existing `new_path`.
  virtual void RenameFile(
      const base::FilePath& old_path, const base::FilePath& new_path,
      base::OnceCallback<void(base::File::Error)> reply) = 0;
  // Creates the file when missing. The lock is null unless the error is
  // FILE_OK.
  virtual void LockFile(
      const base::FilePath& path,
      base::OnceCallback<void(base::File::Error, std::unique_ptr<FileLock>)>
          reply) = 0;
};

}  // namespace storage

#endif  // COMPONENTS_SERVICES_STORAGE_DIRECTORY_H_
