#ifndef INSTALLER_UTIL_FILE_CONDUCTOR_H_
#define INSTALLER_UTIL_FILE_CONDUCTOR_H_

// Deletes, moves and copies files and directory trees so that every change
// can be undone. A deletion is a move into a fresh backup directory inside
// the backup root; every step goes to a journal that `Undo` replays
// backwards. When the conductor is destroyed without `Undo`, the backups are
// deleted for good.
//
// The journal lives in memory only: a process that dies halfway leaves the
// files where the last step put them (their old place, the new one or a
// backup directory) and nothing undoes it.
//
// Paths must be absolute. No operation replaces an existing destination:
// callers delete it first. Single file-system calls are tried up to three
// times, 100 ms apart; a directory that cannot be moved in one step (for
// example to another volume) is moved entry by entry. One thread at a
// time; every operation may block.

#include <string>
#include <vector>

#include "base/files/file_path.h"

namespace installer {

class FileConductor {
 public:
  // `backup_root` must be an existing directory.
  explicit FileConductor(const base::FilePath& backup_root);
  FileConductor(const FileConductor&) = delete;
  FileConductor& operator=(const FileConductor&) = delete;
  ~FileConductor();

  // Moves `path` into a new backup directory. True also when `path` does
  // not exist.
  bool DeleteEntry(const base::FilePath& path);
  // True only when something was moved. With `lenient_deletion`, a source
  // that cannot be deleted after it was copied is left in place.
  bool MoveEntry(const base::FilePath& from, const base::FilePath& to,
                 bool lenient_deletion);
  bool CopyEntry(const base::FilePath& from, const base::FilePath& to);

  // Reverses every journaled step, newest first, going on past failures.
  void Undo();

 private:
  enum class MoveResult { kMoved, kNotFound, kFailed };
  enum class WalkResult { kSucceeded, kNotEnumerable, kFailed };
  enum class DeleteResult { kDeleted, kNotFound, kFailed };

  struct JournalEntry {
    enum class Kind {
      kMove,
      kCreateDirectory,
      kRemoveDirectory,
      kCopy,
      kCopyAndMove
    };
    Kind kind;
    base::FilePath from;  // empty for kCreateDirectory, kRemoveDirectory and
                          // kCopy
    base::FilePath to;    // the directory for kCreateDirectory and
                          // kRemoveDirectory
  };

  // A child step of a directory walk: the entry, its target, and whether
  // targets go to the cleanup list.
  using ChildStep = bool (FileConductor::*)(const base::FilePath& from,
                                            const base::FilePath& to,
                                            bool lenient_deletion, bool record);

  MoveResult Move(const base::FilePath& from, const base::FilePath& to,
                  bool lenient_deletion, bool record);
  bool MoveChild(const base::FilePath& from, const base::FilePath& to,
                 bool lenient_deletion, bool record);
  bool CopyAndDelete(const base::FilePath& from, const base::FilePath& to,
                     bool lenient_deletion, bool record);
  bool Copy(const base::FilePath& from, const base::FilePath& to);
  bool CopyChild(const base::FilePath& from, const base::FilePath& to,
                 bool lenient_deletion, bool record);
  WalkResult WalkDirectory(const base::FilePath& directory,
                           const base::FilePath& target, bool lenient_deletion,
                           bool record, ChildStep step);
  // Removes an emptied source directory; false when that failed and
  // lenient deletion does not excuse it.
  bool RemoveEmptiedDirectory(const base::FilePath& directory,
                              bool lenient_deletion);
  bool CreateDirectoryWithRetry(const base::FilePath& path, bool record);

  void Journal(JournalEntry::Kind kind, const base::FilePath& from,
               const base::FilePath& to);

  static bool MoveWithRetry(const base::FilePath& from,
                            const base::FilePath& to);
  static bool RemoveDirectoryWithRetry(const base::FilePath& path);
  static bool CopyWithRetry(const base::FilePath& from,
                            const base::FilePath& to);
  static DeleteResult DeleteFileWithRetry(const base::FilePath& path);
  static DeleteResult DeleteFileOnce(const base::FilePath& path);

  const base::FilePath backup_root_;
  std::vector<JournalEntry> journal_;
  std::vector<base::FilePath> cleanup_;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_FILE_CONDUCTOR_H_
