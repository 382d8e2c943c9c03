#ifndef INSTALLER_UTIL_WORK_ITEM_LIST_H_
#define INSTALLER_UTIL_WORK_ITEM_LIST_H_

// An ordered list of work items, itself a work item. `Do` runs the items in
// the order they were added and stops at the first that fails; `Rollback`
// undoes every item that was started, the failing one included, newest
// first. The list owns its items; the add operations return a pointer that
// does not own, so the caller can set the item's flags. A list is run once:
// fill it, `Do`, `Rollback` when `Do` or a later step of the caller's failed.
//
// When the list runs, best effort is raised and rollback lowered on its
// items to match the list's own flags; neither is ever undone.

#include <windows.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "base/files/file_path.h"
#include "installer/util/work_item.h"

namespace installer {

class WorkItemList : public WorkItem {
 public:
  WorkItemList();
  ~WorkItemList() override;

  virtual void AddWorkItem(std::unique_ptr<WorkItem> item);
  virtual CallbackWorkItem* AddCallbackWorkItem(
      DoCallback do_callback, RollbackCallback rollback_callback);
  virtual CopyTreeWorkItem* AddCopyTreeWorkItem(
      const base::FilePath& source, const base::FilePath& destination,
      const base::FilePath& temp_dir);
  virtual CreateDirWorkItem* AddCreateDirWorkItem(const base::FilePath& path);
  virtual CreateRegKeyWorkItem* AddCreateRegKeyWorkItem(
      HKEY root, const std::wstring& path, REGSAM view);
  virtual DeleteRegKeyWorkItem* AddDeleteRegKeyWorkItem(
      HKEY root, const std::wstring& path, REGSAM view);
  virtual DeleteRegValueWorkItem* AddDeleteRegValueWorkItem(
      HKEY root, const std::wstring& key_path, REGSAM view,
      const std::wstring& value_name);
  virtual DeleteTreeWorkItem* AddDeleteTreeWorkItem(
      const base::FilePath& path, const base::FilePath& temp_dir);
  virtual MoveTreeWorkItem* AddMoveTreeWorkItem(
      const base::FilePath& source, const base::FilePath& destination,
      const base::FilePath& temp_dir, MoveTreeOptions options);
  virtual SetRegValueWorkItem* AddSetRegValueWorkItem(
      HKEY root, const std::wstring& key_path, REGSAM view,
      const std::wstring& value_name, GetValueCallback get_value_callback);
  virtual SetRegValueWorkItem* AddSetRegValueWorkItem(
      HKEY root, const std::wstring& key_path, REGSAM view,
      const std::wstring& value_name, int64_t value, bool overwrite);
  virtual SetRegValueWorkItem* AddSetRegValueWorkItem(
      HKEY root, const std::wstring& key_path, REGSAM view,
      const std::wstring& value_name, DWORD value, bool overwrite);
  virtual SetRegValueWorkItem* AddSetRegValueWorkItem(
      HKEY root, const std::wstring& key_path, REGSAM view,
      const std::wstring& value_name, const std::wstring& value,
      bool overwrite);

 private:
  bool DoImpl() override;
  void RollbackImpl() override;

  template <typename Item>
  Item* Add(std::unique_ptr<Item> item) {
    Item* raw = item.get();
    AddWorkItem(std::move(item));
    return raw;
  }

  // The most recently started item is at the front.
  std::deque<std::unique_ptr<WorkItem>> executed_;
  std::deque<std::unique_ptr<WorkItem>> pending_;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_WORK_ITEM_LIST_H_
