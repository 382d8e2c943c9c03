/*
 * Copies one registry key, with its values and subkeys to any depth, into memory and writes it
 * back. ReadKey queries the key's counts and longest sizes, reads every value, lists every subkey
 * name and only then opens each subkey and recurses into its map entry. It builds the result in a
 * local KeyData and moves it into `out` only when the whole subtree was read. WriteKey walks the
 * same tree top-down, setting values and then creating each subkey and recursing. Initialize
 * stores a missing key as a null key_data_, which WriteTo treats as nothing to write.
 */
#include "installer/util/registry_key_backup.h"

#include <algorithm>
#include <utility>

#include "base/logging.h"
#include "base/utf_string_conversions.h"
#include "base/win/registry.h"

namespace installer {
namespace {

// Longer than any registry name (16383 characters).
constexpr size_t kMaxNameChars = 32768;

// Read rights only, used for the top key and for every subkey, so taking a backup cannot change
// the registry.
constexpr REGSAM kBackupAccess =
    READ_CONTROL | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE;

// Reads `key` into `out`; on failure `out` is left as it was.
bool ReadKey(HKEY key, RegistryKeyBackup::KeyData* out) {
  DWORD num_subkeys = 0;
  DWORD max_subkey_name = 0;
  DWORD num_values = 0;
  DWORD max_value_name = 0;
  DWORD max_value_data = 0;
  LONG result = ::RegQueryInfoKeyW(
      key, nullptr, nullptr, nullptr, &num_subkeys, &max_subkey_name, nullptr,
      &num_values, &max_value_name, &max_value_data, nullptr, nullptr);
  if (result != ERROR_SUCCESS) {
    LOG(ERROR) << "Failed getting info of key to backup, result: " << result;
    return false;
  }
  // One buffer serves value and subkey names alike. The reported lengths exclude the terminating
  // NUL, hence the +1: longest names of 10 and 20 characters give 21.
  std::vector<wchar_t> name(std::max(max_subkey_name, max_value_name) + 1);

  RegistryKeyBackup::KeyData data;
  if (num_values != 0) {
    data.values.reserve(num_values);
    // At least one byte, so data() points to storage even when every value is empty.
    std::vector<uint8_t> buffer(std::max<DWORD>(max_value_data, 1));
    // The index advances only on success, so a retry after a resize reads the same value again.
    for (DWORD index = 0; index < num_values;) {
      DWORD name_size = static_cast<DWORD>(name.size());
      DWORD data_size = static_cast<DWORD>(buffer.size());
      DWORD type = REG_NONE;
      result = ::RegEnumValueW(key, index, name.data(), &name_size, nullptr,
                               &type, buffer.data(), &data_size);
      if (result == ERROR_SUCCESS) {
        RegistryKeyBackup::ValueData value;
        // On success name_size excludes the NUL and data_size is the bytes actually written.
        value.name.assign(name.data(), name_size);
        value.type = type;
        value.data.assign(buffer.begin(), buffer.begin() + data_size);
        data.values.push_back(std::move(value));
        ++index;
      } else if (result == ERROR_MORE_DATA) {
        // The value grew since the key was queried: read it again into a
        // larger buffer. Growing something every time keeps the loop going
        // forward even when a size comes back unchanged.
        bool grew = false;
        if (data_size > buffer.size()) {
          buffer.resize(data_size);
          grew = true;
        }
        if (name_size + 1 > name.size()) {
          name.resize(name_size + 1);
          grew = true;
        }
        if (!grew) {
          // Neither size grew, so the name buffer is doubled (21, 42, 84, ...) until it passes
          // kMaxNameChars, after which the value is given up.
          if (name.size() > kMaxNameChars) {
            LOG(ERROR) << "Failed backing up value " << index
                       << ", result: " << result;
            return false;
          }
          name.resize(name.size() * 2);
        }
      } else if (result == ERROR_NO_MORE_ITEMS) {
        // Values were removed since the query: lowering the count to what was read ends the loop.
        num_values = index;
      } else {
        LOG(ERROR) << "Failed backing up value " << index
                   << ", result: " << result;
        return false;
      }
    }
  }

  for (DWORD index = 0; index < num_subkeys;) {
    DWORD name_size = static_cast<DWORD>(name.size());
    result = ::RegEnumKeyExW(key, index, name.data(), &name_size, nullptr,
                             nullptr, nullptr, nullptr);
    if (result == ERROR_SUCCESS) {
      // Each name gets an empty KeyData that the loop below fills in place.
      data.subkeys.emplace(std::wstring(name.data(), name_size),
                           RegistryKeyBackup::KeyData());
      ++index;
    } else if (result == ERROR_MORE_DATA) {
      // Each retry grows the buffer to at least the reported length plus NUL and at least double,
      // and gives up once it is past kMaxNameChars.
      if (name.size() > kMaxNameChars) {
        LOG(ERROR) << "Failed getting name of subkey " << index
                   << " for backup, result: " << result;
        return false;
      }
      name.resize(std::max<size_t>(name_size + 1, name.size() * 2));
    } else if (result == ERROR_NO_MORE_ITEMS) {
      // Subkeys were removed since the query: the loop ends with what was listed.
      num_subkeys = index;
    } else {
      LOG(ERROR) << "Failed getting name of subkey " << index
                 << " for backup, result: " << result;
      return false;
    }
  }

  // Names are all known before any subkey is opened, so reading a subkey
  // cannot disturb the enumeration of its parent.
  for (auto& [subkey_name, subkey_data] : data.subkeys) {
    HKEY subkey = nullptr;
    result =
        ::RegOpenKeyExW(key, subkey_name.c_str(), 0, kBackupAccess, &subkey);
    if (result != ERROR_SUCCESS) {
      LOG(ERROR) << "Failed opening subkey \"" << base::WideToUtf8(subkey_name)
                 << "\" for backup, result: " << result;
      return false;
    }
    // On failure the partly built `data` is dropped with this function, since `out` is assigned
    // only at the end.
    const bool read = ReadKey(subkey, &subkey_data);
    ::RegCloseKey(subkey);
    if (!read) {
      LOG(ERROR) << "Failed backing up subkey \""
                 << base::WideToUtf8(subkey_name) << "\"";
      return false;
    }
  }

  *out = std::move(data);
  return true;
}

// Writes values before subkeys, depth first, and stops at the first failure, leaving what was
// already written in place. An empty name sets the default value; empty data is passed as null
// with size 0.
bool WriteKey(HKEY key, const RegistryKeyBackup::KeyData& data) {
  for (const auto& value : data.values) {
    const LONG result = ::RegSetValueExW(
        key, value.name.empty() ? nullptr : value.name.c_str(), 0, value.type,
        value.data.empty() ? nullptr : value.data.data(),
        static_cast<DWORD>(value.data.size()));
    if (result != ERROR_SUCCESS) {
      LOG(ERROR) << "Failed writing value \"" << base::WideToUtf8(value.name)
                 << "\", result: " << result;
      return false;
    }
  }
  for (const auto& [name, subkey_data] : data.subkeys) {
    HKEY subkey = nullptr;
    // An existing subkey is opened as well, so writing merges into what is there.
    const LONG result = ::RegCreateKeyExW(key, name.c_str(), 0, nullptr,
                                          REG_OPTION_NON_VOLATILE, KEY_WRITE,
                                          nullptr, &subkey, nullptr);
    if (result != ERROR_SUCCESS) {
      LOG(ERROR) << "Failed creating subkey \"" << base::WideToUtf8(name)
                 << "\", result: " << result;
      return false;
    }
    const bool written = WriteKey(subkey, subkey_data);
    ::RegCloseKey(subkey);
    if (!written) {
      LOG(ERROR) << "Failed writing subkey \"" << base::WideToUtf8(name)
                 << "\", result: " << result;
      return false;
    }
  }
  return true;
}

}  // namespace

RegistryKeyBackup::RegistryKeyBackup() = default;
RegistryKeyBackup::~RegistryKeyBackup() = default;

bool RegistryKeyBackup::Initialize(HKEY root, const std::wstring& key_path,
                                   REGSAM view) {
  base::win::RegistryKey key;
  const LONG result = key.Open(root, key_path.c_str(), kBackupAccess | view);
  // A missing key is a valid backup: clearing key_data_ makes WriteTo write nothing.
  if (result == ERROR_FILE_NOT_FOUND) {
    key_data_.reset();
    return true;
  }
  if (result != ERROR_SUCCESS) {
    LOG(ERROR) << "Failed to open key at " << base::WideToUtf8(key_path)
               << " to create backup, result: " << result;
    return false;
  }
  // Reading into a fresh KeyData leaves the earlier backup in key_data_ when this read fails.
  auto data = std::make_unique<KeyData>();
  if (!ReadKey(key.Handle(), data.get())) {
    LOG(ERROR) << "Failed to backup key at " << base::WideToUtf8(key_path);
    return false;
  }
  key_data_ = std::move(data);
  return true;
}

bool RegistryKeyBackup::WriteTo(HKEY root, const std::wstring& key_path,
                                REGSAM view) const {
  if (!key_data_) return true;
  base::win::RegistryKey key;
  // The key is created in `view`, so passing the view the backup was read from writes it to the
  // same place.
  const LONG result = key.Create(root, key_path.c_str(), KEY_WRITE | view);
  if (result != ERROR_SUCCESS) {
    LOG(ERROR) << "Failed to create destination key at "
               << base::WideToUtf8(key_path)
               << " to write backup, result: " << result;
    return false;
  }
  if (!WriteKey(key.Handle(), *key_data_)) {
    LOG(ERROR) << "Failed to write key data.";
    return false;
  }
  return true;
}

}  // namespace installer
