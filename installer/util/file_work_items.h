#ifndef INSTALLER_UTIL_FILE_WORK_ITEMS_H_
#define INSTALLER_UTIL_FILE_WORK_ITEMS_H_

// Work items that change the file system reversibly. The copy, move and
// delete items each own a `FileConductor` whose backups live in the
// temporary directory given at construction; rollback undoes its journal,
// and destroying the item without rollback deletes the backups. Paths must
// be absolute.

#include "base/files/file_path.h"
#include "installer/util/file_conductor.h"
#include "installer/util/work_item.h"

namespace installer {

// Whether `destination` holds the tree of `source`: the same kinds of entry
// under the same names, files of the same sizes (contents are not
// compared). Entries found only in `destination` do not count.
bool IsIdenticalFileHierarchy(const base::FilePath& source,
                              const base::FilePath& destination);

// Creates a directory with its missing ancestors. Succeeds when it exists
// already; fails when a file is in the way. Rollback removes the
// directories this item created that are still empty.
class CreateDirWorkItem : public WorkItem {
 public:
  explicit CreateDirWorkItem(const base::FilePath& path);
  ~CreateDirWorkItem() override;

  // The highest directory this item created; empty when none.
  const base::FilePath& top_path() const { return top_path_; }

 private:
  bool DoImpl() override;
  void RollbackImpl() override;
  // A Windows error code; 0 on success.
  DWORD CreateWithAncestors(const base::FilePath& path);

  const base::FilePath path_;
  base::FilePath top_path_;
};

// Replaces `destination` (which may be absent) with a copy of `source`.
class CopyTreeWorkItem : public WorkItem {
 public:
  CopyTreeWorkItem(const base::FilePath& source,
                   const base::FilePath& destination,
                   const base::FilePath& temp_dir);
  ~CopyTreeWorkItem() override;

 private:
  bool DoImpl() override;
  void RollbackImpl() override;

  const base::FilePath source_;
  const base::FilePath destination_;
  FileConductor conductor_;
};

// Replaces `destination` with `source` by moving it. With duplicate
// checking, a destination that already holds the source's tree stays and
// the source is deleted instead.
class MoveTreeWorkItem : public WorkItem {
 public:
  MoveTreeWorkItem(const base::FilePath& source,
                   const base::FilePath& destination,
                   const base::FilePath& temp_dir, MoveTreeOptions options);
  ~MoveTreeWorkItem() override;

 private:
  bool DoImpl() override;
  void RollbackImpl() override;

  const base::FilePath source_;
  const base::FilePath destination_;
  FileConductor conductor_;
  const MoveTreeOptions options_;
};

// Deletes a file or directory tree; an empty or absent path succeeds.
class DeleteTreeWorkItem : public WorkItem {
 public:
  DeleteTreeWorkItem(const base::FilePath& path,
                     const base::FilePath& temp_dir);
  ~DeleteTreeWorkItem() override;

 private:
  bool DoImpl() override;
  void RollbackImpl() override;

  const base::FilePath path_;
  FileConductor conductor_;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_FILE_WORK_ITEMS_H_
