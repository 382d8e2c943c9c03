/*
 * Runs a list of work items as one work item. `pending_` holds items in the order they were added;
 * `executed_` holds those that have started, most recent at the front. `DoImpl` stops at the first
 * failure, leaving the rest pending. `RollbackImpl` then undoes the started items in reverse
 * order. Items added through `AddWorkItem` or the `Add*` methods belong to the list.
 */
#include "installer/util/work_item_list.h"

#include <utility>

#include "base/logging.h"
#include "installer/util/file_work_items.h"
#include "installer/util/registry_work_items.h"

namespace installer {

WorkItemList::WorkItemList() = default;

WorkItemList::~WorkItemList() {
  // Pending items go first in their order, then the executed ones, most
  // recently started first: the reverse of the order things were done.
  while (!pending_.empty()) pending_.pop_front();
  while (!executed_.empty()) executed_.pop_front();
}

// Example: with items A, B and C where B fails, `executed_` becomes [B, A] and C stays pending.
// Rollback then undoes B and then A.
bool WorkItemList::DoImpl() {
  VLOG(1) << "Beginning execution of work item list " << log_message();
  while (!pending_.empty()) {
    // An item is among the executed ones before it runs, so that a failure
    // halfway through it is rolled back too.
    executed_.push_front(std::move(pending_.front()));
    pending_.pop_front();
    WorkItem* item = executed_.front().get();
    // The list's settings are copied to each item only as it runs and are only ever turned on,
    // never off. An item's own best effort therefore survives a strict list, and a nested list
    // passes the settings on to its own items.
    if (best_effort()) item->SetBestEffort(true);
    if (!rollback_enabled()) item->SetRollbackEnabled(false);
    if (!item->Do()) {
      LOG(ERROR) << "item execution failed " << item->log_message();
      LOG(ERROR) << "Failed execution of work item list " << log_message();
      // The list's failure goes up through `WorkItem::Do`, which still turns it into true when the
      // list itself is best effort.
      return false;
    }
  }
  VLOG(1) << "Successful execution of work item list " << log_message();
  return true;
}

// The front of `executed_` is the item started last, so plain iteration undoes steps in reverse.
// Each item's own rollback-enabled setting decides whether it acts.
void WorkItemList::RollbackImpl() {
  for (auto& item : executed_) item->Rollback();
}

// Appended to the end; it runs only when the list's `Do` reaches it.
void WorkItemList::AddWorkItem(std::unique_ptr<WorkItem> item) {
  pending_.push_back(std::move(item));
}

// Each `Add*` builds the item through the matching `WorkItem` factory and passes it to `Add`,
// returning a typed pointer so the caller can adjust the item while the list still owns it.
CallbackWorkItem* WorkItemList::AddCallbackWorkItem(
    DoCallback do_callback, RollbackCallback rollback_callback) {
  return Add(CreateCallbackWorkItem(std::move(do_callback),
                                    std::move(rollback_callback)));
}

CopyTreeWorkItem* WorkItemList::AddCopyTreeWorkItem(
    const base::FilePath& source, const base::FilePath& destination,
    const base::FilePath& temp_dir) {
  return Add(CreateCopyTreeWorkItem(source, destination, temp_dir));
}

CreateDirWorkItem* WorkItemList::AddCreateDirWorkItem(
    const base::FilePath& path) {
  return Add(CreateCreateDirWorkItem(path));
}

CreateRegKeyWorkItem* WorkItemList::AddCreateRegKeyWorkItem(
    HKEY root, const std::wstring& path, REGSAM view) {
  return Add(CreateCreateRegKeyWorkItem(root, path, view));
}

DeleteRegKeyWorkItem* WorkItemList::AddDeleteRegKeyWorkItem(
    HKEY root, const std::wstring& path, REGSAM view) {
  return Add(CreateDeleteRegKeyWorkItem(root, path, view));
}

DeleteRegValueWorkItem* WorkItemList::AddDeleteRegValueWorkItem(
    HKEY root, const std::wstring& key_path, REGSAM view,
    const std::wstring& value_name) {
  return Add(CreateDeleteRegValueWorkItem(root, key_path, view, value_name));
}

DeleteTreeWorkItem* WorkItemList::AddDeleteTreeWorkItem(
    const base::FilePath& path, const base::FilePath& temp_dir) {
  return Add(CreateDeleteTreeWorkItem(path, temp_dir));
}

MoveTreeWorkItem* WorkItemList::AddMoveTreeWorkItem(
    const base::FilePath& source, const base::FilePath& destination,
    const base::FilePath& temp_dir, MoveTreeOptions options) {
  return Add(CreateMoveTreeWorkItem(source, destination, temp_dir, options));
}

SetRegValueWorkItem* WorkItemList::AddSetRegValueWorkItem(
    HKEY root, const std::wstring& key_path, REGSAM view,
    const std::wstring& value_name, GetValueCallback get_value_callback) {
  return Add(CreateSetRegValueWorkItem(root, key_path, view, value_name,
                                       std::move(get_value_callback)));
}

SetRegValueWorkItem* WorkItemList::AddSetRegValueWorkItem(
    HKEY root, const std::wstring& key_path, REGSAM view,
    const std::wstring& value_name, int64_t value, bool overwrite) {
  return Add(CreateSetRegValueWorkItem(root, key_path, view, value_name, value,
                                       overwrite));
}

SetRegValueWorkItem* WorkItemList::AddSetRegValueWorkItem(
    HKEY root, const std::wstring& key_path, REGSAM view,
    const std::wstring& value_name, DWORD value, bool overwrite) {
  return Add(CreateSetRegValueWorkItem(root, key_path, view, value_name, value,
                                       overwrite));
}

SetRegValueWorkItem* WorkItemList::AddSetRegValueWorkItem(
    HKEY root, const std::wstring& key_path, REGSAM view,
    const std::wstring& value_name, const std::wstring& value, bool overwrite) {
  return Add(CreateSetRegValueWorkItem(root, key_path, view, value_name, value,
                                       overwrite));
}

}  // namespace installer
