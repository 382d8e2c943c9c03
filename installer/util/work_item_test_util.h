#ifndef INSTALLER_UTIL_WORK_ITEM_TEST_UTIL_H_
#define INSTALLER_UTIL_WORK_ITEM_TEST_UTIL_H_

// What the work-item tests share: registry keys unique to a test in both
// views, a snapshot of folders and keys to compare before and after, a
// helper process that holds a file open without sharing, and a folder on a
// second file system.

#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "base/files/file_path.h"

namespace installer::test {

// A GUID text, unique to every call.
std::wstring UniqueName();

// The root of every ScopedTestKey.
inline const HKEY kRoot = HKEY_LOCAL_MACHINE;

// kRoot\Software\NorvTest\<unique>, which the two views keep
// apart (the 32-bit one under Wow6432Node). Deleted in both views at the end.
class ScopedTestKey {
 public:
  ScopedTestKey();
  ScopedTestKey(const ScopedTestKey&) = delete;
  ScopedTestKey& operator=(const ScopedTestKey&) = delete;
  ~ScopedTestKey();

  const std::wstring& path() const { return path_; }
  std::wstring Sub(const std::wstring& relative) const {
    return path_ + L"\\" + relative;
  }

 private:
  std::wstring path_;
};

// Creates the key and writes one value (no value when `name` is null).
void WriteRegValue(HKEY root, const std::wstring& key, REGSAM view,
                   const wchar_t* name, DWORD type, const void* data,
                   DWORD size);
void WriteRegString(HKEY root, const std::wstring& key, REGSAM view,
                    const wchar_t* name, const std::wstring& value);
bool KeyExists(HKEY root, const std::wstring& key, REGSAM view);

// Writes a file with `content`, creating its folders.
void WriteTestFile(const base::FilePath& path, const std::string& content);
std::string ReadTestFile(const base::FilePath& path);

struct RegistryTree {
  HKEY root;
  std::wstring path;
  REGSAM view;
};

// Every folder and file (name, size, attributes, content) below the given
// folders and every key and value (name, type, data) below the given keys.
// Each entry is a line of text keyed by its full name.
using Snapshot = std::map<std::string, std::string>;
Snapshot TakeSnapshot(const std::vector<base::FilePath>& folders,
                      const std::vector<RegistryTree>& keys);
// The entries that differ, one per line; empty when the two are equal.
std::string SnapshotDifference(const Snapshot& before, const Snapshot& after);

// A helper process that opens a file without sharing and keeps it open
// until `Release` or destruction. Under Wine the file then cannot be moved,
// copied or deleted.
class FileHolder {
 public:
  FileHolder() = default;
  FileHolder(const FileHolder&) = delete;
  FileHolder& operator=(const FileHolder&) = delete;
  ~FileHolder();

  // True once the helper holds the file.
  bool Hold(const base::FilePath& path);
  void Release();

 private:
  HANDLE process_ = nullptr;
  HANDLE release_ = nullptr;
};

// A new folder on another file system than the temporary folder (a tmpfs
// folder reached through the drive that maps the host's root), or the empty
// path with the reason in `why_not` when there is none. The caller deletes
// it.
base::FilePath MakeFolderOnOtherFileSystem(const base::FilePath& probe_parent,
                                           std::string* why_not);

}  // namespace installer::test

#endif  // INSTALLER_UTIL_WORK_ITEM_TEST_UTIL_H_
