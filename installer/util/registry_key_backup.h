#ifndef INSTALLER_UTIL_REGISTRY_KEY_BACKUP_H_
#define INSTALLER_UTIL_REGISTRY_KEY_BACKUP_H_

// A copy in memory of one registry key with all its values and subkeys, to
// any depth, that can be written back later. A backup of a key that did not
// exist records just that, and writing it back creates nothing. Writing adds
// to what the destination holds and removes nothing: delete the key first
// to get it back exactly. Nothing here is retried; failures are logged at
// error level and reported as false.

#include <windows.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace installer {

class RegistryKeyBackup {
 public:
  // The content of one key.
  struct ValueData {
    std::wstring name;  // empty for the default value
    DWORD type = REG_NONE;
    std::vector<uint8_t> data;
  };
  struct KeyData {
    // In the order the registry enumerated them.
    std::vector<ValueData> values;
    // Ordered by UTF-16 code units, case-sensitive.
    std::map<std::wstring, KeyData> subkeys;
  };

  RegistryKeyBackup();
  RegistryKeyBackup(const RegistryKeyBackup&) = delete;
  RegistryKeyBackup& operator=(const RegistryKeyBackup&) = delete;
  ~RegistryKeyBackup();

  // Takes a new backup of root\key_path in `view` (0, KEY_WOW64_32KEY or
  // KEY_WOW64_64KEY); the one held is replaced only on success. Never
  // changes the registry.
  bool Initialize(HKEY root, const std::wstring& key_path, REGSAM view);

  // Writes the backup to root\key_path, creating the key. True without
  // doing anything when the backed-up key did not exist.
  bool WriteTo(HKEY root, const std::wstring& key_path, REGSAM view) const;

  // Null when no key is held.
  const KeyData* key_data() const { return key_data_.get(); }

 private:
  std::unique_ptr<KeyData> key_data_;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_REGISTRY_KEY_BACKUP_H_
