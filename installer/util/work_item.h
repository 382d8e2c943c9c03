#ifndef INSTALLER_UTIL_WORK_ITEM_H_
#define INSTALLER_UTIL_WORK_ITEM_H_

// A work item is one reversible step of an installation: `Do` carries it
// out and `Rollback` undoes whatever part of it took place, also after a
// `Do` that failed halfway. Items are built through the factories below (or
// the add operations of `WorkItemList`), run synchronously on the thread
// that owns them and may block on the registry or the file system.

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/files/file_path.h"
#include "base/functional/callback.h"

namespace installer {

class CallbackWorkItem;
class CopyTreeWorkItem;
class CreateDirWorkItem;
class CreateRegKeyWorkItem;
class DeleteRegKeyWorkItem;
class DeleteRegValueWorkItem;
class DeleteTreeWorkItem;
class MoveTreeWorkItem;
class SetRegValueWorkItem;
class WorkItemList;

// 1 checks whether the destination already holds the source's tree; any
// other value always moves.
enum class MoveTreeDuplicateOption : uint8_t {
  kAlwaysMove = 0,
  kCheckForDuplicates = 1,
};

struct MoveTreeOptions {
  MoveTreeDuplicateOption duplicate_option =
      MoveTreeDuplicateOption::kAlwaysMove;
  // A source that cannot be deleted after it was copied is left in place
  // and the move still succeeds.
  bool lenient_deletion = false;
};

class WorkItem {
 public:
  enum class State { kBeforeDo, kAfterDo, kAfterRollback };

  // The callbacks of `CallbackWorkItem`; each runs at most once.
  using DoCallback = base::OnceCallback<bool(const CallbackWorkItem&)>;
  using RollbackCallback = base::OnceCallback<void(const CallbackWorkItem&)>;
  // Gets the value in place (empty when absent or not a string) and
  // returns the text to write.
  using GetValueCallback =
      base::OnceCallback<std::wstring(const std::wstring&)>;

  WorkItem(const WorkItem&) = delete;
  WorkItem& operator=(const WorkItem&) = delete;
  virtual ~WorkItem();

  // Returns `DoImpl`'s result, or true whatever it was under best effort.
  bool Do();
  // Runs `RollbackImpl` only while rollback is enabled.
  void Rollback();

  void SetBestEffort(bool best_effort) { best_effort_ = best_effort; }
  bool best_effort() const { return best_effort_; }
  void SetRollbackEnabled(bool enabled) { rollback_enabled_ = enabled; }
  bool rollback_enabled() const { return rollback_enabled_; }

  void set_log_message(std::string message) {
    log_message_ = std::move(message);
  }
  const std::string& log_message() const { return log_message_; }
  State state() const { return state_; }

  // Factories; the caller owns what they return. A registry `view` is 0,
  // KEY_WOW64_32KEY or KEY_WOW64_64KEY.
  static std::unique_ptr<WorkItemList> CreateWorkItemList();
  static std::unique_ptr<CallbackWorkItem> CreateCallbackWorkItem(
      DoCallback do_callback, RollbackCallback rollback_callback);
  static std::unique_ptr<CopyTreeWorkItem> CreateCopyTreeWorkItem(
      const base::FilePath& source, const base::FilePath& destination,
      const base::FilePath& temp_dir);
  static std::unique_ptr<CreateDirWorkItem> CreateCreateDirWorkItem(
      const base::FilePath& path);
  static std::unique_ptr<CreateRegKeyWorkItem> CreateCreateRegKeyWorkItem(
      HKEY root, const std::wstring& path, REGSAM view);
  static std::unique_ptr<DeleteRegKeyWorkItem> CreateDeleteRegKeyWorkItem(
      HKEY root, const std::wstring& path, REGSAM view);
  static std::unique_ptr<DeleteRegValueWorkItem> CreateDeleteRegValueWorkItem(
      HKEY root, const std::wstring& key_path, REGSAM view,
      const std::wstring& value_name);
  static std::unique_ptr<DeleteTreeWorkItem> CreateDeleteTreeWorkItem(
      const base::FilePath& path, const base::FilePath& temp_dir);
  static std::unique_ptr<MoveTreeWorkItem> CreateMoveTreeWorkItem(
      const base::FilePath& source, const base::FilePath& destination,
      const base::FilePath& temp_dir, MoveTreeOptions options);
  static std::unique_ptr<SetRegValueWorkItem> CreateSetRegValueWorkItem(
      HKEY root, const std::wstring& key_path, REGSAM view,
      const std::wstring& value_name, const std::wstring& value,
      bool overwrite);
  static std::unique_ptr<SetRegValueWorkItem> CreateSetRegValueWorkItem(
      HKEY root, const std::wstring& key_path, REGSAM view,
      const std::wstring& value_name, DWORD value, bool overwrite);
  static std::unique_ptr<SetRegValueWorkItem> CreateSetRegValueWorkItem(
      HKEY root, const std::wstring& key_path, REGSAM view,
      const std::wstring& value_name, int64_t value, bool overwrite);
  static std::unique_ptr<SetRegValueWorkItem> CreateSetRegValueWorkItem(
      HKEY root, const std::wstring& key_path, REGSAM view,
      const std::wstring& value_name, GetValueCallback get_value_callback);

 protected:
  WorkItem();

 private:
  // True on success. Must leave enough behind for `RollbackImpl` to undo
  // a partial step.
  virtual bool DoImpl() = 0;
  virtual void RollbackImpl() = 0;

  std::string log_message_;
  State state_ = State::kBeforeDo;
  bool best_effort_ = false;
  bool rollback_enabled_ = true;
};

// Runs two callbacks as its step and its undoing. Both must be given; a
// caller with nothing to undo passes one that does nothing.
class CallbackWorkItem : public WorkItem {
 public:
  CallbackWorkItem(DoCallback do_callback, RollbackCallback rollback_callback);
  ~CallbackWorkItem() override;

 private:
  bool DoImpl() override;
  void RollbackImpl() override;

  DoCallback do_callback_;
  RollbackCallback rollback_callback_;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_WORK_ITEM_H_
