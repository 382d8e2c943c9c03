#ifndef BASE_FILES_FILE_OPERATIONS_H_
#define BASE_FILES_FILE_OPERATIONS_H_

// Operations that change what lies at a path: deleting files and directory
// trees (also by wildcard), replacing a file by another, moving and copying
// files and directory trees. Each runs on the calling thread inside a
// may-block `ScopedBlockingCall` and reports failure by value, leaving the
// thread's last Windows error describing it. Deleting a path that is
// already gone is success. Recursive deletion removes links and junctions
// without descending into them. Copying and moving refuse paths that
// reference their parent; paths of MAX_PATH units or more are refused.

#include <windows.h>

#include <string_view>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/functional/callback.h"

namespace base {

// A BaseName holding '*' or '?' deletes the matching entries of DirName.
bool DoDeleteFile(const FilePath& path, bool recursive);
// Only an empty directory can be removed.
bool DeleteFileOrEmptyDir(const FilePath& path);
bool DeletePathRecursively(const FilePath& path);

// Deletes the entries of `directory` matching `pattern`; sub-directories
// only when `recursive`. Returns the first Windows error met (0 when none);
// the walk goes on after a failure.
DWORD DeleteDirectoryEntries(const FilePath& directory,
                             std::wstring_view pattern, bool recursive);

// Deletes `path` and, when `reply` is given, runs it with the outcome. A
// failed attempt is retried on the thread pool (which must be installed),
// 250 ms later, up to nine attempts in all; the reply runs on the thread of
// the last attempt. Meant to run off the caller's sequence: see
// `GetDeleteFileCallback`.
void DeleteFileWithRetry(const FilePath& path, bool recursive, int attempt,
                         OnceCallback<void(bool)> reply);
// A closure that deletes `path` wherever it runs; `reply` (optional) is
// posted back to the calling sequence with the outcome, or destroyed there
// when the closure is dropped unrun. With a reply the calling sequence
// must have a current task runner.
OnceClosure GetDeleteFileCallbackInternal(const FilePath& path, bool recursive,
                                          OnceCallback<void(bool)> reply);
OnceClosure GetDeleteFileCallback(const FilePath& path,
                                  OnceCallback<void(bool)> reply);

// Whether recursive deletion takes `path` for a link, which it never
// descends into: `IsLink`. Alone in link_for_deletion.cc so that tests on
// file systems without links can name their own at link time and still show
// that deletion never descends into one.
bool IsLinkForDeletion(const FilePath& path);

// Replaces `to` by `from`, falling back to a plain move when the system's
// replace fails. Never leaves `to` missing when the system had already
// moved it aside. `error` (optional) receives the reason of a failure.
bool ReplaceFileW(const FilePath& from, const FilePath& to, File::Error* error);

// Moves a file or directory, replacing an existing destination file and
// copying across volumes. `MovePath` refuses paths that reference their
// parent; `MoveUnsafe` trusts its caller.
bool MoveUnsafe(const FilePath& from, const FilePath& to);
bool MovePath(const FilePath& from, const FilePath& to);

// The copy loses the read-only attribute.
bool DoCopyFile(const FilePath& from, const FilePath& to, bool fail_if_exists);
// Overwrites.
bool CopyFile(const FilePath& from, const FilePath& to);

// Copies the files of `from` (and, when `recursive`, its sub-directories)
// to `to`. Into an existing directory a recursive copy creates `from`'s own
// folder; a missing destination becomes the copy itself. Copying a
// directory into itself is refused.
bool DoCopyDirectory(const FilePath& from, const FilePath& to, bool recursive,
                     bool fail_if_exists);

}  // namespace base

#endif  // BASE_FILES_FILE_OPERATIONS_H_
