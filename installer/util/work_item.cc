/*
 * Implements the common `Do`/`Rollback` wrapper around each item's `DoImpl`/`RollbackImpl` and the
 * factories that build each kind of item. `Do` records the state and applies best effort.
 * `Rollback` applies the rollback-enabled gate. The factories forward their arguments to the
 * matching constructor and give ownership to the caller. `CallbackWorkItem` turns its two one-shot
 * callbacks into the step and its undo.
 */
#include "installer/util/work_item.h"

#include <utility>

#include "base/check.h"
#include "installer/util/file_work_items.h"
#include "installer/util/registry_work_items.h"
#include "installer/util/work_item_list.h"

namespace installer {

WorkItem::WorkItem() = default;
WorkItem::~WorkItem() = default;

// The state becomes `kAfterDo` even when `DoImpl` failed, since a failed step may have done part
// of its work. Under best effort a false result is reported as true, but whatever `DoImpl` did is
// still there for `Rollback`.
bool WorkItem::Do() {
  const bool result = DoImpl();
  state_ = State::kAfterDo;
  return result || best_effort_;
}

// With rollback disabled nothing is undone, yet the state still becomes `kAfterRollback`.
void WorkItem::Rollback() {
  if (rollback_enabled_) RollbackImpl();
  state_ = State::kAfterRollback;
}

std::unique_ptr<WorkItemList> WorkItem::CreateWorkItemList() {
  return std::make_unique<WorkItemList>();
}

std::unique_ptr<CallbackWorkItem> WorkItem::CreateCallbackWorkItem(
    DoCallback do_callback, RollbackCallback rollback_callback) {
  return std::make_unique<CallbackWorkItem>(std::move(do_callback),
                                            std::move(rollback_callback));
}

std::unique_ptr<CopyTreeWorkItem> WorkItem::CreateCopyTreeWorkItem(
    const base::FilePath& source, const base::FilePath& destination,
    const base::FilePath& temp_dir) {
  return std::make_unique<CopyTreeWorkItem>(source, destination, temp_dir);
}

std::unique_ptr<CreateDirWorkItem> WorkItem::CreateCreateDirWorkItem(
    const base::FilePath& path) {
  return std::make_unique<CreateDirWorkItem>(path);
}

std::unique_ptr<CreateRegKeyWorkItem> WorkItem::CreateCreateRegKeyWorkItem(
    HKEY root, const std::wstring& path, REGSAM view) {
  return std::make_unique<CreateRegKeyWorkItem>(root, path, view);
}

std::unique_ptr<DeleteRegKeyWorkItem> WorkItem::CreateDeleteRegKeyWorkItem(
    HKEY root, const std::wstring& path, REGSAM view) {
  return std::make_unique<DeleteRegKeyWorkItem>(root, path, view);
}

std::unique_ptr<DeleteRegValueWorkItem> WorkItem::CreateDeleteRegValueWorkItem(
    HKEY root, const std::wstring& key_path, REGSAM view,
    const std::wstring& value_name) {
  return std::make_unique<DeleteRegValueWorkItem>(root, key_path, view,
                                                  value_name);
}

std::unique_ptr<DeleteTreeWorkItem> WorkItem::CreateDeleteTreeWorkItem(
    const base::FilePath& path, const base::FilePath& temp_dir) {
  return std::make_unique<DeleteTreeWorkItem>(path, temp_dir);
}

std::unique_ptr<MoveTreeWorkItem> WorkItem::CreateMoveTreeWorkItem(
    const base::FilePath& source, const base::FilePath& destination,
    const base::FilePath& temp_dir, MoveTreeOptions options) {
  return std::make_unique<MoveTreeWorkItem>(source, destination, temp_dir,
                                            options);
}

// A bare int literal converts equally well to `DWORD` and to `int64_t`, so a call with one is
// ambiguous and does not compile; callers pass a value of the exact type.
std::unique_ptr<SetRegValueWorkItem> WorkItem::CreateSetRegValueWorkItem(
    HKEY root, const std::wstring& key_path, REGSAM view,
    const std::wstring& value_name, const std::wstring& value, bool overwrite) {
  return std::make_unique<SetRegValueWorkItem>(root, key_path, view, value_name,
                                               value, overwrite);
}

std::unique_ptr<SetRegValueWorkItem> WorkItem::CreateSetRegValueWorkItem(
    HKEY root, const std::wstring& key_path, REGSAM view,
    const std::wstring& value_name, DWORD value, bool overwrite) {
  return std::make_unique<SetRegValueWorkItem>(root, key_path, view, value_name,
                                               value, overwrite);
}

std::unique_ptr<SetRegValueWorkItem> WorkItem::CreateSetRegValueWorkItem(
    HKEY root, const std::wstring& key_path, REGSAM view,
    const std::wstring& value_name, int64_t value, bool overwrite) {
  return std::make_unique<SetRegValueWorkItem>(root, key_path, view, value_name,
                                               value, overwrite);
}

// This overload has no overwrite flag: the callback sees the value already in place and returns
// what to write.
std::unique_ptr<SetRegValueWorkItem> WorkItem::CreateSetRegValueWorkItem(
    HKEY root, const std::wstring& key_path, REGSAM view,
    const std::wstring& value_name, GetValueCallback get_value_callback) {
  return std::make_unique<SetRegValueWorkItem>(root, key_path, view, value_name,
                                               std::move(get_value_callback));
}

CallbackWorkItem::CallbackWorkItem(DoCallback do_callback,
                                   RollbackCallback rollback_callback)
    : do_callback_(std::move(do_callback)),
      rollback_callback_(std::move(rollback_callback)) {}

CallbackWorkItem::~CallbackWorkItem() = default;

// Running through `std::move` spends the `OnceCallback`, so a second `Do` on the same item trips
// the CHECK. The item passes itself so the callback can read its settings and log message.
bool CallbackWorkItem::DoImpl() {
  // An absent or spent callback is the caller's bug.
  CHECK(do_callback_);
  return std::move(do_callback_).Run(*this);
}

// Reached only when rollback is enabled, so a disabled item never spends its rollback callback.
void CallbackWorkItem::RollbackImpl() {
  CHECK(rollback_callback_);
  std::move(rollback_callback_).Run(*this);
}

}  // namespace installer
