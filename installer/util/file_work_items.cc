/*
 * Implements installer work items that create a directory and that copy, move or delete a file
 * tree, each with a rollback. The tree items pass every change to their own FileConductor, which
 * keeps its backups in the temp directory. DoImpl first deletes the destination into a backup,
 * because the conductor never replaces an existing entry, and RollbackImpl calls Undo.
 * CreateDirWorkItem creates missing ancestors itself and remembers the highest directory it made,
 * which limits how far its rollback goes. IsIdenticalFileHierarchy lets a move skip the copy when
 * the destination already matches.
 */
#include "installer/util/file_work_items.h"

#include <windows.h>

#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/logging.h"

namespace installer {

// Compares only entry types and file sizes, recursing into each source subdirectory; contents and
// timestamps are never read. Entries present only in the destination go unnoticed: source {a.txt,
// 5 bytes} against destination {a.txt, 5 bytes; b.txt, 3 bytes} yields true. Any path whose info
// cannot be read, such as a missing destination, makes the result false.
bool IsIdenticalFileHierarchy(const base::FilePath& source,
                              const base::FilePath& destination) {
  base::FileInfo source_info;
  if (!base::GetFileInfo(source, &source_info)) {
    PLOG(ERROR) << "Failed to get file info for source path: " << source;
    return false;
  }
  base::FileInfo destination_info;
  if (!base::GetFileInfo(destination, &destination_info)) {
    PLOG(ERROR) << "Failed to get file info for destination path: "
                << destination;
    return false;
  }
  if (source_info.is_directory != destination_info.is_directory) {
    VLOG(1) << "Path types differ: " << source << " vs " << destination;
    return false;
  }
  if (!source_info.is_directory) {
    if (source_info.size == destination_info.size) return true;
    VLOG(1) << "Files differ in size: " << source << "(" << source_info.size
            << ") vs " << destination << "(" << destination_info.size << ")";
    return false;
  }

  // Lists direct children only, since the recursion happens through the call below. With
  // kStopOnError, a failed listing ends the loop early instead of skipping entries.
  base::FileEnumerator entries(
      source, /*recursive=*/false,
      base::FileEnumerator::TYPE_FILES | base::FileEnumerator::TYPE_DIRECTORIES,
      L"", base::FileEnumerator::FolderSearchPolicy::kMatchOnly,
      base::FileEnumerator::ErrorPolicy::kStopOnError);
  for (base::FilePath entry = entries.Next(); !entry.empty();
       entry = entries.Next()) {
    const base::FilePath counterpart = destination.Append(entry.BaseName());
    if (!IsIdenticalFileHierarchy(entry, counterpart)) {
      VLOG(1) << "Sub-hierarchy differs: " << entry << " vs " << counterpart;
      return false;
    }
  }
  // Checked after the loop because an enumeration error also ends it, and a partial listing must
  // not pass as a match.
  if (entries.GetError() != base::File::FILE_OK) {
    PLOG(ERROR) << "Failed to enumerate files in directory: " << source
                << " with error: "
                << base::File::ErrorToText(entries.GetError());
    return false;
  }
  return true;
}

// CreateDirWorkItem ---------------------------------------------------------

CreateDirWorkItem::CreateDirWorkItem(const base::FilePath& path)
    : path_(path) {}

CreateDirWorkItem::~CreateDirWorkItem() = default;

// Success from CreateWithAncestors means at least one directory was made. Otherwise the path may
// still be usable. An existing directory counts as done, and so does one whose attributes cannot
// be read for a reason other than absence. A missing path or an existing file fails.
bool CreateDirWorkItem::DoImpl() {
  if (!path_.IsAbsolute()) return false;
  if (CreateWithAncestors(path_) == ERROR_SUCCESS) return true;

  const DWORD attributes = ::GetFileAttributesW(path_.value().c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
      return false;
    PLOG(ERROR) << "Presuming that " << path_
                << " is a directory since its attributes cannot be read";
    return true;
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    LOG(ERROR) << path_
               << " exists but is not a directory (attributes = " << attributes
               << ")";
    return false;
  }
  return true;
}

// Tries `path` first and, only when that fails for a reason other than existence, creates the
// parent recursively and retries. ERROR_NO_MORE_FILES marks that the recursion reached the root,
// where DirName returns the same path. Only the level whose first attempt succeeds sets top_path_,
// and that is the highest new directory. For C:\a\b\c with only C:\a present, c fails, then b is
// created and recorded, then c succeeds on retry.
DWORD CreateDirWorkItem::CreateWithAncestors(const base::FilePath& path) {
  const base::FilePath parent = path.DirName();
  if (parent == path) {
    LOG(ERROR) << "Failed to create any ancestor of directory " << path_;
    return ERROR_NO_MORE_FILES;
  }
  if (::CreateDirectoryW(path.value().c_str(), nullptr)) {
    VLOG(1) << "Created directory " << path;
    top_path_ = path;
    return ERROR_SUCCESS;
  }
  const DWORD error = ::GetLastError();
  if (error == ERROR_ALREADY_EXISTS) {
    VLOG(1) << "File or directory " << path << " already exists.";
    return ERROR_ALREADY_EXISTS;
  }

  const DWORD parent_result = CreateWithAncestors(parent);
  // At the root, the caller reports this level's own failure instead of the sentinel.
  if (parent_result == ERROR_NO_MORE_FILES) return error;
  if (parent_result == ERROR_ALREADY_EXISTS) {
    // The parent was there all along, so this level's failure stands.
    ::SetLastError(error);
    PLOG(ERROR) << "Failed to create directory " << path.BaseName()
                << " in existing parent " << parent;
    return error;
  }
  // A deeper failure is passed up unchanged through every level.
  if (parent_result != ERROR_SUCCESS) return parent_result;
  if (!::CreateDirectoryW(path.value().c_str(), nullptr)) {
    const DWORD retry_error = ::GetLastError();
    PLOG(ERROR) << "Failed to create directory " << path;
    return retry_error;
  }
  VLOG(1) << "Created directory " << path;
  return ERROR_SUCCESS;
}

// An empty top_path_ means nothing was created, for example because the directory already existed.
void CreateDirWorkItem::RollbackImpl() {
  if (top_path_.empty()) return;
  // Directories that others filled meanwhile stay.
  for (base::FilePath path = path_;;) {
    ::RemoveDirectoryW(path.value().c_str());
    // Stopping at top_path_ keeps the directories that existed before DoImpl ran; the root check
    // ends the walk if top_path_ is never met.
    if (path == top_path_) break;
    const base::FilePath parent = path.DirName();
    if (parent == path) break;
    path = parent;
  }
}

// CopyTreeWorkItem ----------------------------------------------------------

CopyTreeWorkItem::CopyTreeWorkItem(const base::FilePath& source,
                                   const base::FilePath& destination,
                                   const base::FilePath& temp_dir)
    : source_(source), destination_(destination), conductor_(temp_dir) {}

// Destroying conductor_ deletes the backup of a replaced destination unless RollbackImpl has
// already undone the steps.
CopyTreeWorkItem::~CopyTreeWorkItem() = default;

// The copy runs only once the old destination is backed up; Undo then removes the copy and
// restores that destination.
bool CopyTreeWorkItem::DoImpl() {
  return conductor_.DeleteEntry(destination_) &&
         conductor_.CopyEntry(source_, destination_);
}

void CopyTreeWorkItem::RollbackImpl() { conductor_.Undo(); }

// MoveTreeWorkItem ----------------------------------------------------------

MoveTreeWorkItem::MoveTreeWorkItem(const base::FilePath& source,
                                   const base::FilePath& destination,
                                   const base::FilePath& temp_dir,
                                   MoveTreeOptions options)
    : source_(source),
      destination_(destination),
      conductor_(temp_dir),
      options_(options) {}

MoveTreeWorkItem::~MoveTreeWorkItem() = default;

// When the destination already matches by IsIdenticalFileHierarchy's type-and-size test, the
// source is only deleted into a backup and the destination is kept. A missing destination fails
// that test and takes the normal path: back up the destination, then move.
bool MoveTreeWorkItem::DoImpl() {
  if (options_.duplicate_option ==
          MoveTreeDuplicateOption::kCheckForDuplicates &&
      IsIdenticalFileHierarchy(source_, destination_)) {
    return conductor_.DeleteEntry(source_);
  }
  return conductor_.DeleteEntry(destination_) &&
         conductor_.MoveEntry(source_, destination_, options_.lenient_deletion);
}

void MoveTreeWorkItem::RollbackImpl() { conductor_.Undo(); }

// DeleteTreeWorkItem --------------------------------------------------------

DeleteTreeWorkItem::DeleteTreeWorkItem(const base::FilePath& path,
                                       const base::FilePath& temp_dir)
    : path_(path), conductor_(temp_dir) {}

DeleteTreeWorkItem::~DeleteTreeWorkItem() = default;

bool DeleteTreeWorkItem::DoImpl() {
  // An empty path counts as nothing to delete and leaves the journal empty, so rollback has
  // nothing to undo.
  if (path_.empty()) return true;
  return conductor_.DeleteEntry(path_);
}

void DeleteTreeWorkItem::RollbackImpl() { conductor_.Undo(); }

}  // namespace installer
