#ifndef INSTALLER_UTIL_REGISTRY_WORK_ITEMS_H_
#define INSTALLER_UTIL_REGISTRY_WORK_ITEMS_H_

// Work items that change the registry reversibly, and two functions that
// delete a key tree or a value at once. Every item names a predefined root
// key, a key path below it and a registry view (0 for the program's own,
// KEY_WOW64_32KEY or KEY_WOW64_64KEY), which is or'ed into every access.

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "installer/util/registry_key_backup.h"
#include "installer/util/work_item.h"

namespace installer {

// Deletes root\key_path with everything below it; true also when the key
// does not exist.
bool DeleteRegistryKey(HKEY root, const std::wstring& key_path, REGSAM view);

// Deletes one value; true also when the key or the value does not exist.
bool DeleteRegistryValue(HKEY root, const std::wstring& key_path, REGSAM view,
                         const std::wstring& value_name);

// Creates the missing keys of a path. Rollback deletes the keys this item
// created, deepest first, except those that have gained values or subkeys
// since.
class CreateRegKeyWorkItem : public WorkItem {
 public:
  CreateRegKeyWorkItem(HKEY root, const std::wstring& path, REGSAM view);
  ~CreateRegKeyWorkItem() override;

 private:
  bool DoImpl() override;
  void RollbackImpl() override;

  const HKEY root_;
  const std::wstring path_;
  const REGSAM view_;
  // The keys this item created, deepest first.
  std::vector<std::wstring> key_list_;
  bool key_created_ = false;
};

// Deletes a key tree, keeping a copy in memory (unless rollback is
// disabled) that rollback writes back. An absent key counts as deleted.
class DeleteRegKeyWorkItem : public WorkItem {
 public:
  DeleteRegKeyWorkItem(HKEY root, const std::wstring& path, REGSAM view);
  ~DeleteRegKeyWorkItem() override;

 private:
  bool DoImpl() override;
  void RollbackImpl() override;

  const HKEY root_;
  const std::wstring path_;
  const REGSAM view_;
  RegistryKeyBackup backup_;
  bool backed_up_ = false;
};

// Deletes one value, keeping its type and data for rollback. An absent key
// or value counts as deleted. When the value in place cannot be read, the
// step fails and the value stays: deleting it could not be undone.
class DeleteRegValueWorkItem : public WorkItem {
 public:
  enum class Status { kBeforeDo, kDeleted, kNotFound, kRolledBack, kUnchanged };

  DeleteRegValueWorkItem(HKEY root, const std::wstring& key_path, REGSAM view,
                         const std::wstring& value_name);
  ~DeleteRegValueWorkItem() override;

  Status status() const { return status_; }

 private:
  bool DoImpl() override;
  void RollbackImpl() override;

  const HKEY root_;
  const std::wstring key_path_;
  const std::wstring value_name_;
  const REGSAM view_;
  Status status_ = Status::kBeforeDo;
  DWORD previous_type_ = 0;
  std::vector<uint8_t> previous_data_;
};

// Writes one value in a key that must exist. Without overwrite an existing
// value stays as it is. Rollback puts back the previous type and data, or
// deletes a value this item created. When the value in place cannot be read
// for rollback, the step fails and the value stays.
class SetRegValueWorkItem : public WorkItem {
 public:
  enum class Status {
    kBeforeDo,
    kCreated,
    kOverwritten,
    kUnchanged,
    kRolledBack
  };

  // A REG_SZ of `value` and its terminating NUL.
  SetRegValueWorkItem(HKEY root, const std::wstring& key_path, REGSAM view,
                      const std::wstring& value_name, const std::wstring& value,
                      bool overwrite);
  SetRegValueWorkItem(HKEY root, const std::wstring& key_path, REGSAM view,
                      const std::wstring& value_name, DWORD value,
                      bool overwrite);
  SetRegValueWorkItem(HKEY root, const std::wstring& key_path, REGSAM view,
                      const std::wstring& value_name, int64_t value,
                      bool overwrite);
  // A REG_SZ computed by `get_value_callback` from the string in place
  // (empty when absent or of another type); always overwrites.
  SetRegValueWorkItem(HKEY root, const std::wstring& key_path, REGSAM view,
                      const std::wstring& value_name,
                      GetValueCallback get_value_callback);
  ~SetRegValueWorkItem() override;

  Status status() const { return status_; }

 private:
  SetRegValueWorkItem(HKEY root, const std::wstring& key_path, REGSAM view,
                      const std::wstring& value_name, DWORD type,
                      std::vector<uint8_t> value, bool overwrite);

  bool DoImpl() override;
  void RollbackImpl() override;

  const HKEY root_;
  const std::wstring key_path_;
  const std::wstring value_name_;
  GetValueCallback get_value_callback_;
  const bool overwrite_;
  const REGSAM view_;
  const DWORD type_;
  std::vector<uint8_t> value_;
  DWORD previous_type_ = 0;
  std::vector<uint8_t> previous_value_;
  Status status_ = Status::kBeforeDo;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_REGISTRY_WORK_ITEMS_H_
