/*
 * Deletes, replaces, moves and copies files and directory trees through Win32 calls.
 * `DoDeleteFile` is the core of deletion: a wildcard base name goes to `DeleteDirectoryEntries`,
 * which walks one level and recurses into each sub-directory by hand; a plain path has its
 * read-only attribute cleared and is removed as a file, as a link, or as a directory emptied
 * first. `DeleteFileWithRetry` reposts failed attempts to the thread pool, and
 * `GetDeleteFileCallbackInternal` wraps the reply in `ReplyOnSequence` so it runs, or is
 * destroyed, on the caller's sequence. `MoveUnsafe` falls back to `DoCopyDirectory` followed by a
 * recursive `DoDeleteFile`, and `DoCopyDirectory` copies each enumerated file with `DoCopyFile`.
 */
#include "base/files/file_operations.h"

#include <memory>
#include <string>
#include <utility>

#include "base/features.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/memory/ref_ptr.h"
#include "base/metrics/histogram_functions.h"
#include "base/task/scoped_thread_pool_post_guard.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/thread_pool.h"
#include "base/threading/platform_thread.h"
#include "base/threading/scoped_blocking_call.h"

namespace base {
namespace {

constexpr char kReplaceFileResultHistogram[] = "Windows.ReplaceFileResult";
// Exclusive upper bound for samples, one above the largest `ReplaceFileResult` value (11).
constexpr int kReplaceFileResultLimit = 12;

// A failed delete is tried this many times in all, this far apart.
constexpr int kMaxDeleteAttempts = 9;
// Eight waits of 250 ms separate the nine attempts, so the last one starts about 2000 ms after the
// first.
constexpr TimeDelta kDeleteRetryDelay = TimeDelta::FromMilliseconds(250);

// Outcomes of `ReplaceFileW`, recorded as their numbers.
enum ReplaceFileResult {
  kReplaceSucceeded = 0,
  kUnableToMoveReplacementMoveFailed = 2,
  kUnableToMoveReplacementMoveSucceeded = 3,
  kBackupRestoreFailed = 4,
  kBackupRestoreSucceeded = 5,
  kNotFoundMoveFailed = 6,
  kNotFoundMoveSucceeded = 7,
  kOtherErrorMoveFailed = 8,
  kOtherErrorMoveSucceeded = 9,
  kNoBackupMoveFailed = 10,
  kNoBackupMoveSucceeded = 11,
};

// Counts UTF-16 units against `MAX_PATH` (260); for example "C:\" followed by 300 letters is 303
// units and is refused.
bool IsTooLong(const FilePath& path) { return path.value().size() >= MAX_PATH; }

// `ERROR_SUCCESS` is included, so a failed call that left no error code counts as success too.
bool IsGoneError(DWORD error) {
  return error == ERROR_SUCCESS || error == ERROR_FILE_NOT_FOUND ||
         error == ERROR_PATH_NOT_FOUND;
}

// A failed delete of something that is no longer there counts as success.
bool SucceededOrGone() { return IsGoneError(::GetLastError()); }

// Checked on each call; when the feature is off, `IsLinkForDeletion` is not consulted and a linked
// directory is treated like any other directory.
bool PreventsLinkTraversal() {
  return FeatureList::IsFeatureEnabled(kPreventReparsePointTraversal);
}

// Removes a directory link or junction itself. Some file systems keep a
// directory link as a file, so a refused directory removal tries that.
BOOL RemoveLink(const FilePath& path) {
  if (::RemoveDirectoryW(path.value().c_str())) return TRUE;
  // The directory error is saved and restored so that, when both calls fail, `GetLastError`
  // describes the directory removal and not `DeleteFileW`.
  const DWORD error = ::GetLastError();
  if (::DeleteFileW(path.value().c_str())) return TRUE;
  ::SetLastError(error);
  return FALSE;
}

// Hands a reply back to the sequence it came from: run, or destroyed unrun.
class ReplyOnSequence {
 public:
  // Captures the runner of the sequence that builds it; every later post, whether the reply or its
  // disposal, goes there.
  ReplyOnSequence(RefPtr<SequencedTaskRunner> runner,
                  OnceCallback<void(bool)> reply)
      : runner_(std::move(runner)), reply_(std::move(reply)) {}
  ReplyOnSequence(const ReplyOnSequence&) = delete;
  ReplyOnSequence& operator=(const ReplyOnSequence&) = delete;

  ~ReplyOnSequence() {
    // A reply already handed to `Run` has been moved out and is left alone; otherwise the task
    // below takes ownership of it and destroys it unrun on its own sequence.
    if (!reply_) return;
    // The reply's bound state belongs to its sequence.
    ScopedThreadPoolPostGuard guard;
    runner_->PostTask(FROM_HERE, BindOnce([](OnceCallback<void(bool)>) {},
                                          std::move(reply_)));
  }

  void Run(bool result) {
    // Moves `reply_` out, so the destructor later finds it empty; this is meant to be called once.
    runner_->PostTask(FROM_HERE, BindOnce(std::move(reply_), result));
  }

 private:
  const RefPtr<SequencedTaskRunner> runner_;
  OnceCallback<void(bool)> reply_;
};

}  // namespace

// `attempt` counts the attempts already made, starting at 0; the reply, if any, runs on whatever
// thread made the final attempt.
void DeleteFileWithRetry(const FilePath& path, bool recursive, int attempt,
                         OnceCallback<void(bool)> reply) {
  if (DoDeleteFile(path, recursive)) {
    if (reply) std::move(reply).Run(true);
    return;
  }
  // Another program (a scanner, an indexer) often holds the file for a
  // moment: try again later on the pool rather than blocking this thread.
  ++attempt;
  // For example, the ninth failure raises `attempt` from 8 to 9, which ends the retries with
  // `false`.
  if (attempt == kMaxDeleteAttempts) {
    if (reply) std::move(reply).Run(false);
    return;
  }
  // Each retry runs at best-effort priority with blocking allowed; the path and the reply travel
  // in the bound state.
  PostDelayedPoolTask(
      FROM_HERE,
      TaskTraits().WithPriority(TaskPriority::kBestEffort).WithMayBlock(),
      BindOnce(&DeleteFileWithRetry, path, recursive, attempt,
               std::move(reply)),
      kDeleteRetryDelay);
}

OnceClosure GetDeleteFileCallbackInternal(const FilePath& path, bool recursive,
                                          OnceCallback<void(bool)> reply) {
  // Left null when there is no reply, so `DeleteFileWithRetry` runs nothing on completion.
  OnceCallback<void(bool)> wrapped;
  if (reply) {
    // The closure owns the holder: when the closure is dropped unrun, the holder's destructor
    // posts the reply back to its sequence.
    wrapped = BindOnce([](std::unique_ptr<ReplyOnSequence> holder,
                          bool result) { holder->Run(result); },
                       std::make_unique<ReplyOnSequence>(
                           GetCurrentSequencedTaskRunner(), std::move(reply)));
  }
  return BindOnce(&DeleteFileWithRetry, path, recursive, 0, std::move(wrapped));
}

OnceClosure GetDeleteFileCallback(const FilePath& path,
                                  OnceCallback<void(bool)> reply) {
  return GetDeleteFileCallbackInternal(path, false, std::move(reply));
}

// The enumerator is not recursive; descent is done here one level at a time, so that each
// sub-directory is emptied before its removal and links can be caught first.
DWORD DeleteDirectoryEntries(const FilePath& directory,
                             std::wstring_view pattern, bool recursive) {
  FileEnumerator entries(
      directory, false,
      FileEnumerator::TYPE_FILES | FileEnumerator::TYPE_DIRECTORIES, pattern,
      FileEnumerator::FolderSearchPolicy::kMatchOnly,
      FileEnumerator::ErrorPolicy::kIgnoreErrors);
  DWORD result = ERROR_SUCCESS;
  for (FilePath entry = entries.Next(); !entry.empty();
       entry = entries.Next()) {
    // Attributes come from the find data recorded when the entry was listed, not from a new query.
    const DWORD attributes = entries.GetInfo().find_data().dwFileAttributes;
    const bool is_directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // Read-only is cleared on files always, but on directories only when they will be removed,
    // which is only in recursive mode.
    if ((attributes & FILE_ATTRIBUTE_READONLY) &&
        (recursive || !is_directory)) {
      ::SetFileAttributesW(entry.value().c_str(),
                           attributes & ~FILE_ATTRIBUTE_READONLY);
    }
    BOOL removed = TRUE;
    if (!is_directory) {
      removed = ::DeleteFileW(entry.value().c_str());
    } else if (!recursive) {
      // Without recursion, sub-directories are kept even when their names match the pattern.
      continue;
    } else if (PreventsLinkTraversal() && IsLinkForDeletion(entry)) {
      removed = RemoveLink(entry);
    } else {
      // The inner walk uses the same pattern as this level.
      const DWORD inner = DeleteDirectoryEntries(entry, pattern, true);
      // A sub-directory whose contents could not all be deleted is not removed; its first error is
      // kept and the walk moves on to the siblings.
      if (inner != ERROR_SUCCESS) {
        if (result == ERROR_SUCCESS) result = inner;
        continue;
      }
      removed = ::RemoveDirectoryW(entry.value().c_str());
    }
    if (removed) continue;
    const DWORD error = ::GetLastError();
    // An entry that vanished during the walk is not an error.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      continue;
    }
    // Only the first error is returned; later failures are still attempted but not reported.
    if (result == ERROR_SUCCESS) result = error;
  }
  return result;
}

bool DoDeleteFile(const FilePath& path, bool recursive) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingKind::kMayBlock);
  // An empty path means there is nothing to delete, so it counts as success.
  if (path.empty()) return true;
  if (IsTooLong(path)) {
    ::SetLastError(ERROR_BAD_PATHNAME);
    return false;
  }

  const std::wstring base_name = path.BaseName().value();
  // Only the last component may hold wildcards: "dir\*.log" deletes the entries of "dir" that
  // match "*.log".
  if (base_name.find_first_of(L"*?") != std::wstring::npos) {
    const DWORD error =
        DeleteDirectoryEntries(path.DirName(), base_name, recursive);
    if (error == ERROR_SUCCESS) return true;
    ::SetLastError(error);
    return false;
  }

  const DWORD attributes = ::GetFileAttributesW(path.value().c_str());
  // An unreadable path counts as success only when it is already gone; otherwise the error from
  // `GetFileAttributesW` is left for the caller.
  if (attributes == INVALID_FILE_ATTRIBUTES) return SucceededOrGone();
  // Read-only is cleared first because removing such a file would otherwise fail.
  if ((attributes & FILE_ATTRIBUTE_READONLY) &&
      !::SetFileAttributesW(path.value().c_str(),
                            attributes & ~FILE_ATTRIBUTE_READONLY)) {
    return SucceededOrGone();
  }

  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return ::DeleteFileW(path.value().c_str()) || SucceededOrGone();
  }
  // Only directories are checked for links, and only while the feature is enabled.
  const bool is_link = PreventsLinkTraversal() && IsLinkForDeletion(path);
  if (is_link) return RemoveLink(path) || SucceededOrGone();
  // Without recursion, `RemoveDirectoryW` below succeeds only on an already empty directory.
  if (recursive) {
    const DWORD error = DeleteDirectoryEntries(path, L"*", true);
    if (error != ERROR_SUCCESS) {
      ::SetLastError(error);
      return false;
    }
  }
  return ::RemoveDirectoryW(path.value().c_str()) || SucceededOrGone();
}

bool DeleteFileOrEmptyDir(const FilePath& path) {
  return DoDeleteFile(path, false);
}

bool DeletePathRecursively(const FilePath& path) {
  return DoDeleteFile(path, true);
}

// The braces close `reserved` before the system call; being marked delete-on-close, the reserved
// file then goes away, leaving its unique name free to serve as the backup.
bool ReplaceFileW(const FilePath& from, const FilePath& to,
                  File::Error* error) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingKind::kMayBlock);
  // A fresh name next to the target lets the system keep the old target
  // there until the replacement is in place.
  FilePath backup;
  {
    File reserved = CreateAndOpenTemporaryFileInDir(to.DirName(), &backup);
    if (reserved.IsValid()) {
      reserved.MarkDeleteOnClose(true);
    } else {
      backup = FilePath();
    }
  }
  // A null name, used when no unique name could be reserved, makes `ReplaceFileW` keep no backup.
  const wchar_t* backup_name =
      backup.empty() ? nullptr : backup.value().c_str();

  if (::ReplaceFileW(to.value().c_str(), from.value().c_str(), backup_name,
                     REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
    if (!backup.empty()) DoDeleteFile(backup, false);
    RecordExactLinearSample(kReplaceFileResultHistogram, kReplaceSucceeded,
                            kReplaceFileResultLimit);
    return true;
  }
  const DWORD replace_error = ::GetLastError();

  // The restore path never retries with a move; after it, control falls through and returns false.
  if (replace_error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2 && backup_name) {
    // The target now lies at the backup name: put it back.
    const bool restored = ::MoveFileW(backup_name, to.value().c_str()) != 0;
    RecordExactLinearSample(
        kReplaceFileResultHistogram,
        restored ? kBackupRestoreSucceeded : kBackupRestoreFailed,
        kReplaceFileResultLimit);
  } else {
    // This fallback also covers a missing target: `ReplaceFileW` fails not-found, `MoveFileW`
    // succeeds, sample 7 is recorded and true is returned.
    const bool moved =
        ::MoveFileW(from.value().c_str(), to.value().c_str()) != 0;
    int sample = 0;
    switch (replace_error) {
      case ERROR_UNABLE_TO_MOVE_REPLACEMENT:
        sample = moved ? kUnableToMoveReplacementMoveSucceeded
                       : kUnableToMoveReplacementMoveFailed;
        break;
      // Reached only when no backup name was given.
      case ERROR_UNABLE_TO_MOVE_REPLACEMENT_2:
        sample = moved ? kNoBackupMoveSucceeded : kNoBackupMoveFailed;
        break;
      case ERROR_FILE_NOT_FOUND:
        sample = moved ? kNotFoundMoveSucceeded : kNotFoundMoveFailed;
        break;
      default:
        sample = moved ? kOtherErrorMoveSucceeded : kOtherErrorMoveFailed;
        break;
    }
    RecordExactLinearSample(kReplaceFileResultHistogram, sample,
                            kReplaceFileResultLimit);
    if (moved) {
      if (!backup.empty()) DoDeleteFile(backup, false);
      return true;
    }
  }

  if (error) {
    // A not-found result is replaced by the thread's last error as it stands after the `MoveFileW`
    // call above.
    const File::Error file_error = File::OsErrorToFileError(replace_error);
    *error = file_error == File::FILE_ERROR_NOT_FOUND ? File::LastFileError()
                                                      : file_error;
  }
  return false;
}

bool MoveUnsafe(const FilePath& from, const FilePath& to) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingKind::kMayBlock);
  if (IsTooLong(from) || IsTooLong(to)) return false;
  // The flags let a file move across volumes and replace an existing destination file.
  if (::MoveFileExW(from.value().c_str(), to.value().c_str(),
                    MOVEFILE_COPY_ALLOWED | MOVEFILE_REPLACE_EXISTING)) {
    return true;
  }
  // Saved and restored at the end, so a failed copy-and-delete does not overwrite the reason for
  // the move's failure.
  const DWORD error = ::GetLastError();
  if (DirectoryExists(from)) {
    // Directories do not move across volumes: copy, then delete.
    ScopedBlockingCall copy_and_delete(FROM_HERE, BlockingKind::kMayBlock);
    // If the copy succeeds but deleting the source fails, the copy stays at `to` and false is
    // returned.
    if (DoCopyDirectory(from, to, true, false) && DoDeleteFile(from, true)) {
      return true;
    }
  }
  ::SetLastError(error);
  return false;
}

bool MovePath(const FilePath& from, const FilePath& to) {
  if (from.ReferencesParent() || to.ReferencesParent()) return false;
  return MoveUnsafe(from, to);
}

bool DoCopyFile(const FilePath& from, const FilePath& to, bool fail_if_exists) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingKind::kMayBlock);
  if (from.ReferencesParent() || to.ReferencesParent()) return false;
  if (IsTooLong(from) || IsTooLong(to)) return false;
  {
    // The copy engine may load libraries of its own the first time.
    static bool already_loaded = false;
    ScopedMayLoadLibraryAtBackgroundPriority priority(FROM_HERE,
                                                      &already_loaded);
    if (!::CopyFileW(from.value().c_str(), to.value().c_str(),
                     fail_if_exists)) {
      return false;
    }
  }
  // Failing to read the new file's attributes reports failure even though the copy was made;
  // failing to clear read-only is ignored.
  const DWORD attributes = ::GetFileAttributesW(to.value().c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    ::SetFileAttributesW(to.value().c_str(),
                         attributes & ~FILE_ATTRIBUTE_READONLY);
  }
  return true;
}

bool CopyFile(const FilePath& from, const FilePath& to) {
  return DoCopyFile(from, to, false);
}

bool DoCopyDirectory(const FilePath& from, const FilePath& to, bool recursive,
                     bool fail_if_exists) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingKind::kMayBlock);
  if (IsTooLong(from) || IsTooLong(to)) return false;
  // Every file copy below would refuse these anyway; refusing up front
  // leaves no half-made directory tree behind.
  if (from.ReferencesParent() || to.ReferencesParent()) return false;

  // A missing destination is resolved through its parent, which must exist; an empty result means
  // resolution failed.
  const FilePath real_to =
      MakeAbsoluteFilePath(PathExists(to) ? to : to.DirName());
  if (real_to.empty()) return false;
  const FilePath real_from = MakeAbsoluteFilePath(from);
  if (real_from.empty()) return false;
  // For example, `x` to `x\sub` resolves to a destination below `x`, so it is refused before
  // anything is created.
  if (real_to == real_from || real_from.IsParentOf(real_to)) return false;

  uint32_t types = FileEnumerator::TYPE_FILES;
  if (recursive) types |= FileEnumerator::TYPE_DIRECTORIES;
  // The enumerator is created before the existence check; a missing source returns false just
  // below.
  FileEnumerator walk(from, recursive, types);
  if (!PathExists(from)) return false;

  // The first pass handles `from` itself; each later pass handles the entry returned by
  // `walk.Next()`.
  FilePath current = from;
  bool current_is_directory = DirectoryExists(from);
  // Copying a directory recursively into an existing one keeps its name: `x` into `y` yields
  // `y\x\top.txt`. Otherwise `from` maps onto `to`: `x` to a missing `z` yields `z\top.txt`.
  const FilePath base =
      recursive && DirectoryExists(to) ? from.DirName() : from;

  while (!current.empty()) {
    FilePath target = to;
    if (current != base && !base.AppendRelativePath(current, &target)) {
      return false;
    }
    if (current_is_directory) {
      // Existing directories are reused; `CreateDirectoryW` makes one level only.
      if (!DirectoryExists(target) &&
          !::CreateDirectoryW(target.value().c_str(), nullptr)) {
        return false;
      }
    } else if (!DoCopyFile(current, target, fail_if_exists)) {
      return false;
    }
    current = walk.Next();
    if (!current.empty()) current_is_directory = walk.GetInfo().IsDirectory();
  }
  return true;
}

}  // namespace base
