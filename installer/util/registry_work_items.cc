/*
 * Registry work items that each make one change in DoImpl and undo it in RollbackImpl, plus
 * helpers that delete a key or a value outright. Each item records in its own fields what DoImpl
 * found and changed (the keys it created, a backup of a deleted key, or a value's previous type
 * and bytes), and RollbackImpl acts only on that record, so it has effect only after DoImpl.
 * Values travel as raw byte vectors: StringBytes and LittleEndianBytes build them and
 * ReadWholeValue saves existing ones.
 */
#include "installer/util/registry_work_items.h"

#include <utility>

#include "base/check.h"
#include "base/files/file_path.h"
#include "base/logging.h"
#include "base/utf_string_conversions.h"
#include "base/win/registry.h"

namespace installer {
namespace {

using base::WideToUtf8;
using base::win::RegistryKey;

// Reads a whole value into `data`, reading again into a larger buffer while
// the value keeps growing between the size query and the read. A value of
// size 0 only gives its type.
LONG ReadWholeValue(const RegistryKey& key, const std::wstring& name,
                    DWORD* type, std::vector<uint8_t>* data) {
  DWORD size = 0;
  // With no buffer this only learns size and type; a missing value skips the loop and its error is
  // returned after `data` is cleared.
  LONG result = key.ReadValueRaw(name.c_str(), nullptr, &size, type);
  // A value that keeps growing on every attempt is being rewritten by
  // someone else faster than it can be read; give up after a few tries.
  for (int attempt = 0; result == ERROR_SUCCESS && attempt < 8; ++attempt) {
    if (size == 0) {
      data->clear();
      return ERROR_SUCCESS;
    }
    data->resize(size);
    DWORD read_size = size;
    result = key.ReadValueRaw(name.c_str(), data->data(), &read_size, type);
    if (result == ERROR_SUCCESS) {
      data->resize(read_size);
      return ERROR_SUCCESS;
    }
    if (result != ERROR_MORE_DATA) break;
    // On ERROR_MORE_DATA read_size holds the new size for the next attempt: a value that grows
    // from 100 to 140 bytes fails the first read and is read whole at 140.
    size = read_size;
    result = ERROR_SUCCESS;
  }
  data->clear();
  // After eight growths `result` still holds the loop's reset ERROR_SUCCESS, which is reported as
  // ERROR_MORE_DATA, so callers never take the cleared vector for the value.
  return result == ERROR_SUCCESS ? ERROR_MORE_DATA : result;
}

// Lets empty data be written as a null pointer with size 0.
const uint8_t* DataOrNull(const std::vector<uint8_t>& data) {
  return data.empty() ? nullptr : data.data();
}

// L"ab" gives 6 bytes: two 2-byte characters and the 2-byte NUL.
std::vector<uint8_t> StringBytes(const std::wstring& text) {
  const auto* begin = reinterpret_cast<const uint8_t*>(text.c_str());
  // The terminating NUL is part of the value.
  return std::vector<uint8_t>(begin,
                              begin + (text.size() + 1) * sizeof(wchar_t));
}

// Least significant byte first whatever the host order: DWORD 0x01020304 gives 04 03 02 01.
template <typename T>
std::vector<uint8_t> LittleEndianBytes(T value) {
  std::vector<uint8_t> bytes(sizeof(T));
  for (size_t i = 0; i < sizeof(T); ++i)
    bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
  return bytes;
}

}  // namespace

bool DeleteRegistryKey(HKEY root, const std::wstring& key_path, REGSAM view) {
  VLOG(1) << "Deleting registry key " << WideToUtf8(key_path);
  RegistryKey key;
  LONG result = key.Open(root, key_path.c_str(), DELETE | view);
  // A key that is already missing counts as deleted.
  if (result == ERROR_FILE_NOT_FOUND) return true;
  if (result == ERROR_SUCCESS) {
    // The empty subkey name targets the opened key itself, removing it with everything below it.
    result = key.DeleteKey(L"", /*recursive=*/true);
    if (result == ERROR_SUCCESS) return true;
  }
  LOG(ERROR) << "Failed to delete registry key: " << WideToUtf8(key_path)
             << " error: " << result;
  return false;
}

bool DeleteRegistryValue(HKEY root, const std::wstring& key_path, REGSAM view,
                         const std::wstring& value_name) {
  RegistryKey key;
  LONG result = key.Open(root, key_path.c_str(), KEY_SET_VALUE | view);
  if (result == ERROR_SUCCESS) result = key.DeleteValue(value_name.c_str());
  // Success also when the key or the value was already missing.
  if (result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND) return true;
  LOG(ERROR) << "Failed to delete registry value: " << WideToUtf8(value_name)
             << " error: " << result;
  return false;
}

// CreateRegKeyWorkItem ------------------------------------------------------

CreateRegKeyWorkItem::CreateRegKeyWorkItem(HKEY root, const std::wstring& path,
                                           REGSAM view)
    : root_(root), path_(path), view_(view) {}

CreateRegKeyWorkItem::~CreateRegKeyWorkItem() = default;

// Lists the full path and each of its ancestors up to the top component, then creates them from
// the top down. Ancestors that already exist sit at the end of the list and are popped as they are
// met, so the list ends holding only keys this item created, deepest first, the order RollbackImpl
// deletes them in.
bool CreateRegKeyWorkItem::DoImpl() {
  key_list_.clear();
  if (path_.empty()) {
    VLOG(1) << "no key to create";
    return true;
  }
  base::FilePath path(path_);
  for (;;) {
    key_list_.push_back(path.value());
    const base::FilePath parent = path.DirName();
    // DirName of a single component gives "." and of a root gives the same path; either ends the
    // walk. Example: a\b\c lists a\b\c, a\b, a.
    if (parent == path || parent.value() == base::FilePath::kCurrentDirectory)
      break;
    path = parent;
  }

  // From the top-most key down to the full path.
  for (size_t i = key_list_.size(); i > 0; --i) {
    const std::wstring key_path = key_list_[i - 1];
    RegistryKey key;
    DWORD disposition = 0;
    if (key.CreateReportingDisposition(root_, key_path.c_str(), &disposition,
                                       KEY_READ | view_) != ERROR_SUCCESS) {
      LOG(ERROR) << "Failed to create " << WideToUtf8(key_path);
      return false;
    }
    if (disposition == REG_CREATED_NEW_KEY) {
      VLOG(1) << "created " << WideToUtf8(key_path);
      // Once set, any later key found existing means another writer raced this item.
      key_created_ = true;
    } else if (disposition == REG_OPENED_EXISTING_KEY) {
      if (key_created_) {
        // Someone else made this key after this item made its parent.
        LOG(ERROR) << WideToUtf8(key_path) << " exists, this is not expected.";
        return false;
      }
      // Not this item's: only keys below it may be.
      key_list_.pop_back();
    } else {
      LOG(ERROR) << "unkown disposition";
      return false;
    }
  }
  return true;
}

void CreateRegKeyWorkItem::RollbackImpl() {
  if (!key_created_) return;
  for (const std::wstring& key_path : key_list_) {
    RegistryKey key;
    bool deleted = false;
    if (key.Open(root_, key_path.c_str(), KEY_QUERY_VALUE | view_) ==
        ERROR_SUCCESS) {
      // Only a key with no values is deleted; a key that cannot be opened or counted is left in
      // place.
      const base::win::RegistryValueCount count = key.CountValues();
      // DeleteKey without recursion refuses a key with subkeys, which
      // keeps what others added below it.
      deleted = count.has_count && count.count == 0 &&
                key.DeleteKey(L"", /*recursive=*/false) == ERROR_SUCCESS;
    }
    if (deleted)
      VLOG(1) << "rollback: delete " << WideToUtf8(key_path);
    else
      VLOG(1) << "rollback: can not delete " << WideToUtf8(key_path);
  }
  // Cleared so a second rollback does nothing.
  key_created_ = false;
  key_list_.clear();
}

// DeleteRegKeyWorkItem ------------------------------------------------------

DeleteRegKeyWorkItem::DeleteRegKeyWorkItem(HKEY root, const std::wstring& path,
                                           REGSAM view)
    : root_(root), path_(path), view_(view) {}

DeleteRegKeyWorkItem::~DeleteRegKeyWorkItem() = default;

bool DeleteRegKeyWorkItem::DoImpl() {
  if (path_.empty()) return false;
  // The backup is taken only when rollback is enabled, and backed_up_ lets RollbackImpl restore
  // it. A failed backup stops the item before anything is deleted.
  if (rollback_enabled()) {
    if (!backup_.Initialize(root_, path_, view_)) {
      LOG(ERROR) << "Failed to backup destination for registry key copy.";
      return false;
    }
    backed_up_ = true;
  }
  // A missing key still succeeds, and its backup holds no data, so rollback then just removes
  // whatever appeared.
  return DeleteRegistryKey(root_, path_, view_);
}

void DeleteRegKeyWorkItem::RollbackImpl() {
  if (!backed_up_) return;
  // Whatever appeared since goes, so that the key comes back exactly (or
  // stays absent when it was absent).
  DeleteRegistryKey(root_, path_, view_);
  if (!backup_.WriteTo(root_, path_, view_))
    LOG(ERROR) << "Failed to restore key in rollback.";
}

// DeleteRegValueWorkItem ----------------------------------------------------

DeleteRegValueWorkItem::DeleteRegValueWorkItem(HKEY root,
                                               const std::wstring& key_path,
                                               REGSAM view,
                                               const std::wstring& value_name)
    : root_(root), key_path_(key_path), value_name_(value_name), view_(view) {}

DeleteRegValueWorkItem::~DeleteRegValueWorkItem() = default;

// Saves the value's type and bytes before deleting it, and status_ tells RollbackImpl whether to
// write them back. A missing key or value is success with kNotFound; every failure leaves
// kUnchanged.
bool DeleteRegValueWorkItem::DoImpl() {
  status_ = Status::kUnchanged;
  RegistryKey key;
  LONG result =
      key.Open(root_, key_path_.c_str(), KEY_READ | KEY_WRITE | view_);
  if (result == ERROR_SUCCESS) {
    result = ReadWholeValue(key, value_name_, &previous_type_, &previous_data_);
    if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND) {
      // Deleting a value that cannot be saved could not be undone.
      VLOG(1) << "Failed to save original value. Error: " << result;
      return false;
    }
  }
  if (result == ERROR_FILE_NOT_FOUND) {
    VLOG(1) << "(delete value) Key: " << WideToUtf8(key_path_)
            << " or Value: " << WideToUtf8(value_name_) << " does not exist.";
    status_ = Status::kNotFound;
    return true;
  }
  result = key.DeleteValue(value_name_.c_str());
  if (result != ERROR_SUCCESS) {
    VLOG(1) << "Failed to delete value " << WideToUtf8(value_name_)
            << " error: " << result;
    return false;
  }
  status_ = Status::kDeleted;
  return true;
}

void DeleteRegValueWorkItem::RollbackImpl() {
  if (status_ == Status::kUnchanged || status_ == Status::kNotFound) {
    status_ = Status::kRolledBack;
    VLOG(1) << "rollback: setting unchanged, nothing to do";
    return;
  }
  // Only a value this item deleted is written back, with its saved type and bytes.
  if (status_ != Status::kDeleted) return;
  RegistryKey key;
  LONG result =
      key.Open(root_, key_path_.c_str(), KEY_READ | KEY_WRITE | view_);
  if (result != ERROR_SUCCESS) {
    VLOG(1) << "can not open " << WideToUtf8(key_path_) << " error: " << result;
    return;
  }
  result = key.WriteValueRaw(value_name_.c_str(), DataOrNull(previous_data_),
                             static_cast<DWORD>(previous_data_.size()),
                             previous_type_);
  if (result != ERROR_SUCCESS) {
    VLOG(1) << "rollback: restoring " << WideToUtf8(value_name_)
            << " error: " << result;
  }
}

// SetRegValueWorkItem -------------------------------------------------------

SetRegValueWorkItem::SetRegValueWorkItem(HKEY root,
                                         const std::wstring& key_path,
                                         REGSAM view,
                                         const std::wstring& value_name,
                                         DWORD type, std::vector<uint8_t> value,
                                         bool overwrite)
    : root_(root),
      key_path_(key_path),
      value_name_(value_name),
      overwrite_(overwrite),
      view_(view),
      type_(type),
      value_(std::move(value)) {}

// The string is stored as REG_SZ bytes including its terminating NUL.
SetRegValueWorkItem::SetRegValueWorkItem(
    HKEY root, const std::wstring& key_path, REGSAM view,
    const std::wstring& value_name, const std::wstring& value, bool overwrite)
    : SetRegValueWorkItem(root, key_path, view, value_name, REG_SZ,
                          StringBytes(value), overwrite) {}

// Four little-endian bytes of type REG_DWORD.
SetRegValueWorkItem::SetRegValueWorkItem(HKEY root,
                                         const std::wstring& key_path,
                                         REGSAM view,
                                         const std::wstring& value_name,
                                         DWORD value, bool overwrite)
    : SetRegValueWorkItem(root, key_path, view, value_name, REG_DWORD,
                          LittleEndianBytes(value), overwrite) {}

// Eight little-endian bytes of type REG_QWORD.
SetRegValueWorkItem::SetRegValueWorkItem(HKEY root,
                                         const std::wstring& key_path,
                                         REGSAM view,
                                         const std::wstring& value_name,
                                         int64_t value, bool overwrite)
    : SetRegValueWorkItem(root, key_path, view, value_name, REG_QWORD,
                          LittleEndianBytes(value), overwrite) {}

// Always overwrites; value_ stays empty until DoImpl builds it from the callback's answer.
SetRegValueWorkItem::SetRegValueWorkItem(HKEY root,
                                         const std::wstring& key_path,
                                         REGSAM view,
                                         const std::wstring& value_name,
                                         GetValueCallback get_value_callback)
    : root_(root),
      key_path_(key_path),
      value_name_(value_name),
      get_value_callback_(std::move(get_value_callback)),
      overwrite_(true),
      view_(view),
      type_(REG_SZ) {}

SetRegValueWorkItem::~SetRegValueWorkItem() = default;

// Opens the key, probes for the value, saves the previous value when rollback or the callback
// needs it, then writes. status_ becomes kCreated or kOverwritten only after a successful write;
// every earlier return leaves kUnchanged.
bool SetRegValueWorkItem::DoImpl() {
  status_ = Status::kUnchanged;
  RegistryKey key;
  LONG result =
      key.Open(root_, key_path_.c_str(), KEY_READ | KEY_SET_VALUE | view_);
  if (result != ERROR_SUCCESS) {
    VLOG(1) << "can not open " << WideToUtf8(key_path_) << " error: " << result;
    return false;
  }

  bool had_previous = false;
  DWORD size = 0;
  DWORD type = REG_NONE;
  result = key.ReadValueRaw(value_name_.c_str(), nullptr, &size, &type);
  if (result != ERROR_FILE_NOT_FOUND) {
    // Any probe result other than absence counts as an existing value; without overwrite it is
    // left alone and the item still succeeds.
    if (!overwrite_) return true;
    // The previous bytes are kept only when rollback may need them or the callback must see the
    // old text. A value removed between the probe and the read is treated as absent.
    if (rollback_enabled() || get_value_callback_) {
      if (result == ERROR_SUCCESS) {
        result =
            ReadWholeValue(key, value_name_, &previous_type_, &previous_value_);
      }
      if (result == ERROR_SUCCESS) {
        had_previous = true;
      } else if (result != ERROR_FILE_NOT_FOUND) {
        // Overwriting a value that cannot be saved could not be undone.
        VLOG(1) << "Failed to save original value. Error: " << result;
        return false;
      }
    }
  }

  if (get_value_callback_) {
    std::wstring existing;
    // Only a REG_SZ previous value reaches the callback, cut to whole wchar_t units with one
    // trailing NUL dropped: the 6 bytes of L"ab\0" give "ab". Otherwise the callback sees an empty
    // string.
    if (had_previous && previous_type_ == REG_SZ) {
      existing.assign(reinterpret_cast<const wchar_t*>(previous_value_.data()),
                      previous_value_.size() / sizeof(wchar_t));
      if (!existing.empty() && existing.back() == L'\0') existing.pop_back();
    }
    // The returned text becomes the new REG_SZ value, stored with its NUL.
    value_ = StringBytes(std::move(get_value_callback_).Run(existing));
  }

  result = key.WriteValueRaw(value_name_.c_str(), DataOrNull(value_),
                             static_cast<DWORD>(value_.size()), type_);
  if (result != ERROR_SUCCESS) {
    VLOG(1) << "Failed to write value " << WideToUtf8(key_path_)
            << " error: " << result;
    return false;
  }
  if (type_ == REG_SZ) {
    // The logged text leaves out the terminating NUL.
    std::wstring text(reinterpret_cast<const wchar_t*>(value_.data()),
                      value_.size() / sizeof(wchar_t) - 1);
    VLOG(1) << "Successfully wrote value " << WideToUtf8(text) << " into "
            << WideToUtf8(key_path_);
  } else {
    VLOG(1) << "Successfully wrote into " << WideToUtf8(key_path_);
  }
  // A saved value of type REG_NONE (0) is a value all the same: rollback
  // must write it back, not delete it.
  status_ = had_previous ? Status::kOverwritten : Status::kCreated;
  return true;
}

void SetRegValueWorkItem::RollbackImpl() {
  // Nothing was written by DoImpl, so there is nothing to undo.
  if (status_ == Status::kUnchanged) {
    status_ = Status::kRolledBack;
    VLOG(1) << "rollback: setting unchanged, nothing to do";
    return;
  }
  RegistryKey key;
  LONG result = key.Open(root_, key_path_.c_str(), KEY_SET_VALUE | view_);
  if (result != ERROR_SUCCESS) {
    VLOG(1) << "rollback: can not open " << WideToUtf8(key_path_)
            << " error: " << result;
    return;
  }
  // The previous type and bytes go back exactly as saved, even when the type was REG_NONE.
  if (status_ == Status::kOverwritten) {
    result = key.WriteValueRaw(value_name_.c_str(), DataOrNull(previous_value_),
                               static_cast<DWORD>(previous_value_.size()),
                               previous_type_);
    VLOG(1) << "rollback: restoring " << WideToUtf8(value_name_)
            << " error: " << result;
  } else {
    // Rolling back twice or before `Do` is the caller's bug.
    CHECK(status_ == Status::kCreated);
    result = key.DeleteValue(value_name_.c_str());
    VLOG(1) << "rollback: deleting " << WideToUtf8(value_name_)
            << " error: " << result;
  }
  // Set after either branch whether or not the registry call succeeded; the results are only
  // logged.
  status_ = Status::kRolledBack;
}

}  // namespace installer
