/*
 * Changes files and directories on absolute paths while journaling each completed step, so that
 * Undo can replay the journal newest first and restore what was there. Deletion moves the entry
 * into a fresh temporary directory under the backup root; those backups are listed in `cleanup_`
 * and deleted recursively by the destructor unless Undo has already moved them back. Moves and
 * copies that cannot be done in one call fall back to walking a directory entry by entry,
 * recursing through Move or CopyAndDelete. Every Windows call is tried up to three times 100 ms
 * apart, keeping the last error for the log.
 */
#include "installer/util/file_conductor.h"

#include <windows.h>

#include "base/files/file_enumerator.h"
#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/threading/platform_thread.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/time/time.h"

namespace installer {
namespace {

// Three attempts mean two sleeps, so a failing call adds about 200 ms.
constexpr int kAttempts = 3;
constexpr base::TimeDelta kRetryDelay = base::TimeDelta::FromMilliseconds(100);

// Sleeps between two attempts without losing the error of the first.
void SleepBeforeRetry() {
  const DWORD error = ::GetLastError();
  base::SleepForDuration(kRetryDelay);
  ::SetLastError(error);
}

// A missing file and a missing parent directory both count as an absent source.
bool IsNotFound(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Any failure of the attribute query, not only absence, reads as not existing.
bool PathExistsNow(const base::FilePath& path) {
  return ::GetFileAttributesW(path.value().c_str()) != INVALID_FILE_ATTRIBUTES;
}

// For messages logged with VLOG, which unlike PLOG does not append the last error itself.
std::string SystemText() {
  return ": " + logging::SystemErrorCodeToText(::GetLastError());
}

}  // namespace

FileConductor::FileConductor(const base::FilePath& backup_root)
    : backup_root_(backup_root) {}

FileConductor::~FileConductor() {
  // Newest first: what was moved into a backup directory goes before the
  // directory itself.
  for (auto it = cleanup_.rbegin(); it != cleanup_.rend(); ++it) {
    // A failure is logged and the remaining backups are still deleted.
    if (!base::DeletePathRecursively(*it))
      PLOG(WARNING) << "Failed to fully delete " << *it << " on cleanup.";
  }
}

// A relative path is refused before anything changes. The entry is moved rather than deleted so
// Undo can move it back; C:\app\x.dll goes to a new directory under the backup root as x.dll.
bool FileConductor::DeleteEntry(const base::FilePath& path) {
  if (!path.IsAbsolute()) return false;
  base::ScopedBlockingCall blocking(FROM_HERE, base::BlockingKind::kMayBlock);
  base::FilePath backup;
  if (!base::CreateTemporaryDirInDir(backup_root_, L"", &backup)) {
    PLOG(ERROR) << "Failed to create backup directory in " << backup_root_;
    return false;
  }
  // Journaled before the move, so Undo moves the entry back before removing the then empty
  // directory.
  Journal(JournalEntry::Kind::kCreateDirectory, base::FilePath(), backup);
  cleanup_.push_back(backup);
  // A missing entry counts as deleted; only a failed move reports false.
  return Move(path, backup.Append(path.BaseName()), /*lenient_deletion=*/false,
              /*record=*/true) != MoveResult::kFailed;
}

bool FileConductor::MoveEntry(const base::FilePath& from,
                              const base::FilePath& to, bool lenient_deletion) {
  if (!from.IsAbsolute() || !to.IsAbsolute()) return false;
  base::ScopedBlockingCall blocking(FROM_HERE, base::BlockingKind::kMayBlock);
  // Unlike DeleteEntry, a missing source reports false, and the destination is not added to
  // `cleanup_`.
  return Move(from, to, lenient_deletion, /*record=*/false) ==
         MoveResult::kMoved;
}

bool FileConductor::CopyEntry(const base::FilePath& from,
                              const base::FilePath& to) {
  if (!from.IsAbsolute() || !to.IsAbsolute()) return false;
  base::ScopedBlockingCall blocking(FROM_HERE, base::BlockingKind::kMayBlock);
  return Copy(from, to);
}

// Popping from the back reverses newest first: entries moved into a directory go back out before
// that directory's creation is undone.
void FileConductor::Undo() {
  using Kind = JournalEntry::Kind;
  while (!journal_.empty()) {
    const JournalEntry entry = std::move(journal_.back());
    journal_.pop_back();
    switch (entry.kind) {
      case Kind::kMove:
        if (!MoveWithRetry(entry.to, entry.from)) {
          PLOG(ERROR) << "MoveFileEx failed while reversing movement of "
                      << entry.from << " to " << entry.to;
        }
        break;
      // RemoveDirectoryW removes empty directories only; the entries moved into this one were
      // journaled later and have been moved back by now.
      case Kind::kCreateDirectory:
        if (!RemoveDirectoryWithRetry(entry.to)) {
          PLOG(ERROR) << "RemoveDirectory failed while reversing creation of "
                      << entry.to;
        }
        break;
      // Recreated before the entries journaled before its removal are moved back into it.
      case Kind::kRemoveDirectory:
        if (!::CreateDirectoryW(entry.to.value().c_str(), nullptr)) {
          PLOG(ERROR) << "CreateDirectory failed while reversing removal of "
                      << entry.to;
        }
        break;
      // The source was left in place, so deleting the copy is enough.
      case Kind::kCopy:
        if (DeleteFileWithRetry(entry.to) != DeleteResult::kDeleted) {
          PLOG(ERROR) << "DeleteFile failed while reversing copy to "
                      << entry.to;
        }
        break;
      // The source was deleted, so it is copied back first; when that copy fails the destination
      // is not deleted, keeping the only copy of the data.
      case Kind::kCopyAndMove:
        if (!CopyWithRetry(entry.to, entry.from)) {
          PLOG(ERROR) << "CopyFile failed while reversing copy-and-move of "
                      << entry.from << " to " << entry.to;
        } else if (DeleteFileWithRetry(entry.to) != DeleteResult::kDeleted) {
          PLOG(ERROR) << "DeleteFile failed while reversing copy-and-move of "
                      << entry.from << " to " << entry.to;
        }
        break;
    }
  }
  // The reversals moved the backups back or removed them.
  cleanup_.clear();
}

// Returns kMoved, kNotFound for a missing source, or kFailed; with `record`, each destination
// created is added to `cleanup_`.
FileConductor::MoveResult FileConductor::Move(const base::FilePath& from,
                                              const base::FilePath& to,
                                              bool lenient_deletion,
                                              bool record) {
  using Kind = JournalEntry::Kind;
  if (MoveWithRetry(from, to)) {
    // A source still present after a successful move is journaled as a copy, so Undo only deletes
    // the destination.
    if (lenient_deletion) {
      if (base::PathExists(from)) {
        VLOG(1) << "Copied " << from << " to " << to
                << " instead of moving; proceeding due to lenient deletion";
        Journal(Kind::kCopy, base::FilePath(), to);
      } else {
        VLOG(1) << "Moved " << from << " to " << to;
        Journal(Kind::kMove, from, to);
      }
    } else {
      // A move across volumes may have copied the file and left the
      // source behind.
      switch (DeleteFileWithRetry(from)) {
        case DeleteResult::kDeleted:
          VLOG(1) << "Copied " << from << " to " << to
                  << " and deleted the source";
          Journal(Kind::kCopyAndMove, from, to);
          break;
        // The move removed the source itself, as a move within a volume does.
        case DeleteResult::kNotFound:
          VLOG(1) << "Moved " << from << " to " << to;
          Journal(Kind::kMove, from, to);
          break;
        // The copy stays journaled, and recorded, so Undo and the destructor remove it, yet the
        // move reports failure.
        case DeleteResult::kFailed:
          PLOG(ERROR) << "Failed to delete " << from << " after copying it to "
                      << to;
          Journal(Kind::kCopy, base::FilePath(), to);
          if (record) cleanup_.push_back(to);
          return MoveResult::kFailed;
      }
    }
    if (record) cleanup_.push_back(to);
    return MoveResult::kMoved;
  }

  // Read at once, before any later call can overwrite it.
  const DWORD error = ::GetLastError();
  if (IsNotFound(error)) {
    VLOG(1) << "Could not move " << from << ", as it does not exist";
    return MoveResult::kNotFound;
  }
  // MoveFileExW is called without permission to replace, so an existing destination fails here
  // with no fallback.
  if (error == ERROR_ALREADY_EXISTS) {
    PLOG(ERROR) << "Failed to move " << from << " to " << to;
    return MoveResult::kFailed;
  }
  // A directory that cannot be moved in one step, such as to another
  // volume: move what it holds one entry at a time.
  VLOG(1) << "Attempting manual move of directory " << from << " to " << to;
  // A file fails enumeration and gets kNotEnumerable, which falls back to copying it and deleting
  // the source.
  switch (WalkDirectory(from, to, lenient_deletion, record,
                        &FileConductor::MoveChild)) {
    case WalkResult::kFailed:
      return MoveResult::kFailed;
    case WalkResult::kNotEnumerable:
      return CopyAndDelete(from, to, lenient_deletion, record)
                 ? MoveResult::kMoved
                 : MoveResult::kFailed;
    case WalkResult::kSucceeded:
      break;
  }
  // The children were moved out, so the source directory should now be empty.
  return RemoveEmptiedDirectory(from, lenient_deletion) ? MoveResult::kMoved
                                                        : MoveResult::kFailed;
}

// Adapts Move to the ChildStep signature that WalkDirectory calls for each entry.
bool FileConductor::MoveChild(const base::FilePath& from,
                              const base::FilePath& to, bool lenient_deletion,
                              bool record) {
  // An entry that vanished meanwhile is as good as moved.
  return Move(from, to, lenient_deletion, record) != MoveResult::kFailed;
}

// True once the source is copied and deleted, or copied while deletion is lenient; a directory
// that CopyFileW cannot copy is walked with this method as the step, so nested directories
// recurse.
bool FileConductor::CopyAndDelete(const base::FilePath& from,
                                  const base::FilePath& to,
                                  bool lenient_deletion, bool record) {
  using Kind = JournalEntry::Kind;
  if (CopyWithRetry(from, to)) {
    if (DeleteFileWithRetry(from) == DeleteResult::kDeleted) {
      VLOG(1) << "Copied " << from << " to " << to << " and deleted the source";
      Journal(Kind::kCopyAndMove, from, to);
      if (record) cleanup_.push_back(to);
      return true;
    }
    // Journaled even when the source stays, so Undo removes the copy.
    Journal(Kind::kCopy, base::FilePath(), to);
    if (record) cleanup_.push_back(to);
    if (!lenient_deletion) {
      PLOG(ERROR) << "Failed to delete " << from << " after copying it to "
                  << to;
      return false;
    }
    VLOG(1) << "Copied " << from << " to " << to
            << " but failed to delete it; proceeding due to lenient deletion"
            << SystemText();
    return true;
  }

  // Kept because the walk overwrites the last error; it is restored so the log shows the copy's
  // failure.
  const DWORD copy_error = ::GetLastError();
  VLOG(1) << "Attempting manual copy of presumed directory " << from << " to "
          << to;
  switch (WalkDirectory(from, to, lenient_deletion, record,
                        &FileConductor::CopyAndDelete)) {
    case WalkResult::kFailed:
      return false;
    case WalkResult::kNotEnumerable:
      ::SetLastError(copy_error);
      PLOG(ERROR) << "Failed to copy " << from << " to " << to
                  << " with the following error, then failed to enumerate "
                     "its contents to copy it recursively";
      return false;
    case WalkResult::kSucceeded:
      break;
  }
  return RemoveEmptiedDirectory(from, lenient_deletion);
}

// Leaves the source untouched, makes no backup and returns false for a missing source.
bool FileConductor::Copy(const base::FilePath& from, const base::FilePath& to) {
  if (CopyWithRetry(from, to)) {
    Journal(JournalEntry::Kind::kCopy, base::FilePath(), to);
    VLOG(1) << "Copied " << from << " to " << to;
    return true;
  }
  if (IsNotFound(::GetLastError())) {
    VLOG(1) << "Could not copy " << from << ", as it does not exist";
    return false;
  }
  // Logged before the walk because CopyFileW fails on a directory.
  PLOG(ERROR) << "Failed to copy " << from << " to " << to;
  VLOG(1) << "Attempting manual copy of directory " << from << " to " << to;
  // Deletion leniency and cleanup do not apply to a plain copy.
  return WalkDirectory(from, to, /*lenient_deletion=*/false, /*record=*/false,
                       &FileConductor::CopyChild) == WalkResult::kSucceeded;
}

bool FileConductor::CopyChild(const base::FilePath& from,
                              const base::FilePath& to, bool, bool) {
  return Copy(from, to);
}

// kNotEnumerable when the first read fails, as for a file; kFailed when creating `target`, a child
// step or a later read fails; kSucceeded otherwise. `target` is created only after that first
// read, so a path that is not a directory leaves nothing behind.
FileConductor::WalkResult FileConductor::WalkDirectory(
    const base::FilePath& directory, const base::FilePath& target,
    bool lenient_deletion, bool record, ChildStep step) {
  base::FileEnumerator entries(
      directory, /*recursive=*/false,
      base::FileEnumerator::TYPE_FILES | base::FileEnumerator::TYPE_DIRECTORIES,
      L"", base::FileEnumerator::FolderSearchPolicy::kMatchOnly,
      base::FileEnumerator::ErrorPolicy::kStopOnError);
  base::FilePath entry = entries.Next();
  if (entry.empty()) {
    if (entries.GetError() != base::File::FILE_OK) {
      // A file is not a directory; no need to say so.
      const DWORD attributes = ::GetFileAttributesW(directory.value().c_str());
      // A path that exists and is no directory is expected here and stays unlogged.
      if (attributes == INVALID_FILE_ATTRIBUTES ||
          (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        LOG(ERROR) << "Failed to enumerate contents of directory " << directory;
      }
      return WalkResult::kNotEnumerable;
    }
    // An empty directory still gets its target created.
    return CreateDirectoryWithRetry(target, record) ? WalkResult::kSucceeded
                                                    : WalkResult::kFailed;
  }
  if (!CreateDirectoryWithRetry(target, record)) return WalkResult::kFailed;
  for (; !entry.empty(); entry = entries.Next()) {
    // Each child goes to `target` plus its base name, through the member step passed in.
    if (!(this->*step)(entry, target.Append(entry.BaseName()), lenient_deletion,
                       record)) {
      return WalkResult::kFailed;
    }
  }
  // Children handled before the error stay journaled, so Undo can still reverse them.
  if (entries.GetError() != base::File::FILE_OK) {
    LOG(ERROR) << "Failed while enumerating contents of directory "
               << directory;
    return WalkResult::kFailed;
  }
  return WalkResult::kSucceeded;
}

// True when removed, or when removal fails and deletion is lenient; only a real removal is
// journaled for Undo to recreate.
bool FileConductor::RemoveEmptiedDirectory(const base::FilePath& directory,
                                           bool lenient_deletion) {
  if (RemoveDirectoryWithRetry(directory)) {
    Journal(JournalEntry::Kind::kRemoveDirectory, base::FilePath(), directory);
    return true;
  }
  if (!lenient_deletion) {
    PLOG(ERROR) << "Failed to delete empty directory " << directory;
    return false;
  }
  VLOG(1) << "Failed to delete empty directory " << directory
          << "; proceeding due to lenient deletion" << SystemText();
  return true;
}

bool FileConductor::CreateDirectoryWithRetry(const base::FilePath& path,
                                             bool record) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt != 0) SleepBeforeRetry();
    // Fails when the directory already exists, and then fails on every attempt.
    if (::CreateDirectoryW(path.value().c_str(), nullptr)) {
      Journal(JournalEntry::Kind::kCreateDirectory, base::FilePath(), path);
      if (record) cleanup_.push_back(path);
      return true;
    }
  }
  PLOG(ERROR) << "Failed to create directory " << path;
  return false;
}

void FileConductor::Journal(JournalEntry::Kind kind, const base::FilePath& from,
                            const base::FilePath& to) {
  // The journal keeps the order in which changes happened; `from` is left empty for kinds whose
  // reversal needs only `to`.
  journal_.push_back(JournalEntry{kind, from, to});
}

// static
bool FileConductor::MoveWithRetry(const base::FilePath& from,
                                  const base::FilePath& to) {
  // Checked once before any attempt, so a file left by a failed attempt can be told from one that
  // was already there.
  const bool to_existed = PathExistsNow(to);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt != 0) SleepBeforeRetry();
    if (::MoveFileExW(from.value().c_str(), to.value().c_str(),
                      MOVEFILE_COPY_ALLOWED)) {
      return true;
    }
    // A move across volumes that fails halfway can leave its partial copy
    // behind, which nothing journals and which would refuse every later
    // attempt (and the undoing of the move) as already existing. Only a
    // file that appeared during this attempt while the source stayed is
    // removed.
    const DWORD error = ::GetLastError();
    if (!to_existed && PathExistsNow(from) && PathExistsNow(to) &&
        !(::GetFileAttributesW(to.value().c_str()) &
          FILE_ATTRIBUTE_DIRECTORY)) {
      // One try without retry and its result ignored; the move's error is restored afterwards for
      // the caller.
      DeleteFileOnce(to);
    }
    ::SetLastError(error);
  }
  return false;
}

// static
bool FileConductor::RemoveDirectoryWithRetry(const base::FilePath& path) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt != 0) SleepBeforeRetry();
    if (::RemoveDirectoryW(path.value().c_str())) return true;
  }
  return false;
}

// static
bool FileConductor::CopyWithRetry(const base::FilePath& from,
                                  const base::FilePath& to) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt != 0) SleepBeforeRetry();
    // Never overwrites, so an existing destination fails all three attempts.
    if (::CopyFileW(from.value().c_str(), to.value().c_str(),
                    /*bFailIfExists=*/TRUE)) {
      return true;
    }
    // A missing source is not retried.
    if (IsNotFound(::GetLastError())) return false;
  }
  return false;
}

// static
FileConductor::DeleteResult FileConductor::DeleteFileWithRetry(
    const base::FilePath& path) {
  DeleteResult result = DeleteResult::kFailed;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt != 0) SleepBeforeRetry();
    result = DeleteFileOnce(path);
    // Stops on kDeleted or kNotFound; only kFailed is retried.
    if (result != DeleteResult::kFailed) break;
  }
  return result;
}

// static
FileConductor::DeleteResult FileConductor::DeleteFileOnce(
    const base::FilePath& path) {
  const wchar_t* name = path.value().c_str();
  if (::DeleteFileW(name)) return DeleteResult::kDeleted;
  const DWORD error = ::GetLastError();
  if (IsNotFound(error)) return DeleteResult::kNotFound;
  // Only access denied is examined further; it may come from the read-only attribute.
  if (error != ERROR_ACCESS_DENIED) return DeleteResult::kFailed;
  const DWORD attributes = ::GetFileAttributesW(name);
  // Restores the error that the attribute query may have replaced.
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      !(attributes & FILE_ATTRIBUTE_READONLY)) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return DeleteResult::kFailed;
  }
  // Clears only the read-only bit, keeping the other attributes.
  if (!::SetFileAttributesW(name, attributes & ~FILE_ATTRIBUTE_READONLY))
    return DeleteResult::kFailed;
  if (::DeleteFileW(name)) return DeleteResult::kDeleted;
  // Leave the file as it was found.
  const DWORD delete_error = ::GetLastError();
  ::SetFileAttributesW(name, attributes);
  ::SetLastError(delete_error);
  return DeleteResult::kFailed;
}

}  // namespace installer
