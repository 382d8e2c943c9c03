#ifndef COMPONENTS_SERVICES_STORAGE_DIRECTORY_IMPL_H_
#define COMPONENTS_SERVICES_STORAGE_DIRECTORY_IMPL_H_

// Serves one folder as a storage directory. The client may be the process
// that opens hostile archives, so every path is confined to the folder
// before anything touches the disk: an empty, absolute, drive-relative or
// rooted path, a path with "..", a colon (alternate streams), a NUL or a
// device name, one whose full form falls outside the folder, and one that
// passes through a link, junction or other reparse point below the folder
// are all refused with FILE_ERROR_SECURITY (or false, or no info). The
// folder itself is trusted. Runs on the sequence that made it; every call
// blocks that sequence and replies before it returns.

#include <cstdint>
#include <memory>
#include <optional>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "components/services/storage/directory.h"

namespace storage {

enum class ClientKind : int32_t {
  kOrdinary = 0,
  // Files it opens for writing or appending cannot be run.
  kRestricted = 1,
};

class DirectoryImpl : public Directory {
 public:
  DirectoryImpl(base::FilePath root, ClientKind client_kind);
  ~DirectoryImpl() override;

  std::unique_ptr<Directory> Clone() override;
  void PathExists(const base::FilePath& path,
                  base::OnceCallback<void(bool)> reply) override;
  void GetEntries(
      const base::FilePath& path, GetEntriesMode mode,
      base::OnceCallback<void(base::File::Error, std::vector<base::FilePath>)>
          reply) override;
  void OpenFile(
      const base::FilePath& path, FileOpenMode mode, FileReadAccess read_access,
      FileWriteAccess write_access,
      base::OnceCallback<void(base::File::Error, base::File)> reply) override;
  void CreateDirectory(
      const base::FilePath& path,
      base::OnceCallback<void(base::File::Error)> reply) override;
  void DeleteFile(const base::FilePath& path,
                  base::OnceCallback<void(bool)> reply) override;
  void GetFileInfo(
      const base::FilePath& path,
      base::OnceCallback<void(std::optional<base::FileInfo>)> reply) override;
  void GetPathAccess(
      const base::FilePath& path,
      base::OnceCallback<void(std::optional<PathAccessInfo>)> reply) override;
  void RenameFile(const base::FilePath& old_path,
                  const base::FilePath& new_path,
                  base::OnceCallback<void(base::File::Error)> reply) override;
  void LockFile(
      const base::FilePath& path,
      base::OnceCallback<void(base::File::Error, std::unique_ptr<FileLock>)>
          reply) override;

  // `path` joined to `root`, or nothing when `path` may not be served (see
  // the file comment). With `allow_root`, a path that names the folder
  // itself (empty, or "." and the like) gives `root`; otherwise it is
  // refused, so that the folder cannot be opened, moved, locked or deleted.
  static std::optional<base::FilePath> ConfinePath(const base::FilePath& root,
                                                   const base::FilePath& path,
                                                   bool allow_root);

 private:
  std::optional<base::FilePath> Confine(const base::FilePath& path,
                                        bool allow_root = false) const;

  const base::FilePath root_;
  const ClientKind client_kind_;
};

// Holds the operating system's lock on one file and the process-wide entry
// of its path; both end when it is released or destroyed.
class FileLockImpl : public FileLock {
 public:
  FileLockImpl(base::FilePath path, base::File file);
  ~FileLockImpl() override;

  void Release(base::OnceCallback<void(base::File::Error)> reply) override;

 private:
  const base::FilePath path_;
  base::File file_;
};

}  // namespace storage

#endif  // COMPONENTS_SERVICES_STORAGE_DIRECTORY_IMPL_H_
