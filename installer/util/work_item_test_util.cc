/*
 * Helpers for the work item tests. `TakeSnapshot` flattens folder trees and registry trees into
 * one map of strings: "file <path>" maps to size, attributes and the full content, and "key <view>
 * <path>" to "exists", with one more entry per value holding its type and data in hex.
 * `SnapshotDifference` turns two such maps into text that is empty exactly when they match. The
 * rest writes registry values and files, names a unique test key that is deleted again, keeps a
 * file open from a second process through named events, and looks for a folder on another file
 * system.
 */
#include "installer/util/work_item_test_util.h"

#include <objbase.h>

#include <cstdio>
#include <vector>

#include "base/utf_string_conversions.h"
#include "gtest/gtest.h"

namespace installer::test {
namespace {

// Carries "<event prefix>|<path>" from `FileHolder::Hold` to the child process it starts.
constexpr wchar_t kHolderVariable[] = L"NORV_FILE_HOLDER_ARGUMENT";

// Two lowercase hex digits per byte; `byte` has room for the two digits and the terminator. {9, 8,
// 7} gives "090807".
std::string Hex(const uint8_t* data, size_t size) {
  std::string text;
  char byte[3];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(byte, sizeof(byte), "%02x", data[i]);
    text += byte;
  }
  return text;
}

// A missing or unreadable folder adds nothing. Folders get "folder attributes=N" and are walked
// depth first; files get "size=... attributes=... content=...", the "size=" prefix being how
// callers tell files from folders.
void SnapshotFolder(const std::wstring& folder, Snapshot* out) {
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileW((folder + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring path = folder + L"\\" + name;
    const std::string key = "file " + base::WideToUtf8(path);
    // The archive bit says only that a file was written.
    const DWORD attributes = data.dwFileAttributes & ~FILE_ATTRIBUTE_ARCHIVE;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      (*out)[key] = "folder attributes=" + std::to_string(attributes);
      SnapshotFolder(path, out);
      continue;
    }
    (*out)[key] = "size=" + std::to_string(data.nFileSizeLow) +
                  " attributes=" + std::to_string(attributes) +
                  " content=" + ReadTestFile(base::FilePath(path));
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
}

// A missing key adds nothing; an existing one adds its "exists" entry, one entry per value and
// then its subkeys. Names of subkeys are collected and the key closed before recursing.
void SnapshotKey(HKEY root, const std::wstring& path, REGSAM view,
                 Snapshot* out) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | view, &key) !=
      ERROR_SUCCESS) {
    return;
  }
  const std::string prefix =
      "key " + std::to_string(view) + " " + base::WideToUtf8(path);
  (*out)[prefix] = "exists";
  std::vector<wchar_t> name(16384);
  std::vector<uint8_t> data(1 << 16);
  for (DWORD index = 0;; ++index) {
    DWORD name_size = static_cast<DWORD>(name.size());
    DWORD data_size = static_cast<DWORD>(data.size());
    DWORD type = 0;
    if (::RegEnumValueW(key, index, name.data(), &name_size, nullptr, &type,
                        data.data(), &data_size) != ERROR_SUCCESS) {
      break;
    }
    (*out)[prefix + " value " +
           base::WideToUtf8(std::wstring(name.data(), name_size))] =
        "type=" + std::to_string(type) + " data=" + Hex(data.data(), data_size);
  }
  std::vector<std::wstring> subkeys;
  for (DWORD index = 0;; ++index) {
    DWORD name_size = static_cast<DWORD>(name.size());
    if (::RegEnumKeyExW(key, index, name.data(), &name_size, nullptr, nullptr,
                        nullptr, nullptr) != ERROR_SUCCESS) {
      break;
    }
    subkeys.emplace_back(name.data(), name_size);
  }
  ::RegCloseKey(key);
  for (const auto& subkey : subkeys)
    SnapshotKey(root, path + L"\\" + subkey, view, out);
}

}  // namespace

// A GUID in its braced text form, 38 characters; the 40-character buffer holds it and the
// terminator.
std::wstring UniqueName() {
  GUID guid;
  EXPECT_EQ(::CoCreateGuid(&guid), S_OK);
  wchar_t text[40] = {};
  ::StringFromGUID2(guid, text, 40);
  return text;
}

// A unique leaf under Software\NorvTest keeps test runs from sharing keys.
ScopedTestKey::ScopedTestKey()
    : path_(L"Software\\NorvTest\\" + UniqueName()) {}

// In each view it deletes the tree at the program's own path, then through the parent opened in
// that view deletes the leaf's contents and the leaf, then tries the shared parent.
ScopedTestKey::~ScopedTestKey() {
  for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    ::RegDeleteTreeW(kRoot, path_.c_str());  // the program's own view
    HKEY parent = nullptr;
    if (::RegOpenKeyExW(kRoot, L"Software\\NorvTest", 0, KEY_ALL_ACCESS | view,
                        &parent) == ERROR_SUCCESS) {
      const std::wstring leaf = path_.substr(path_.rfind(L'\\') + 1);
      ::RegDeleteTreeW(parent, leaf.c_str());
      ::RegDeleteKeyExW(parent, leaf.c_str(), view, 0);
      ::RegCloseKey(parent);
    }
    // Fails while another test still has keys there.
    ::RegDeleteKeyExW(kRoot, L"Software\\NorvTest", view, 0);
  }
}

// Creates the key and any missing parents in the given view; with a null `name` it only creates
// the key.
void WriteRegValue(HKEY root, const std::wstring& key, REGSAM view,
                   const wchar_t* name, DWORD type, const void* data,
                   DWORD size) {
  HKEY handle = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS | view, nullptr, &handle, nullptr),
            ERROR_SUCCESS);
  if (name) {
    EXPECT_EQ(::RegSetValueExW(handle, name, 0, type,
                               static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
  }
  ::RegCloseKey(handle);
}

void WriteRegString(HKEY root, const std::wstring& key, REGSAM view,
                    const wchar_t* name, const std::wstring& value) {
  // The size counts the terminating null: "old" is 4 wide characters, 8 bytes.
  WriteRegValue(root, key, view, name, REG_SZ, value.c_str(),
                static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

bool KeyExists(HKEY root, const std::wstring& key, REGSAM view) {
  HKEY handle = nullptr;
  if (::RegOpenKeyExW(root, key.c_str(), 0, KEY_READ | view, &handle) !=
      ERROR_SUCCESS) {
    return false;
  }
  ::RegCloseKey(handle);
  return true;
}

// Walks up until a folder that exists or a path that is its own parent, then creates the missing
// ones outermost first; for root\src\sub\b.bin with only root present it creates src, then
// src\sub.
void WriteTestFile(const base::FilePath& path, const std::string& content) {
  const base::FilePath parent = path.DirName();
  if (parent != path) {
    // Creates the missing folders, parents first.
    std::vector<base::FilePath> missing;
    for (base::FilePath folder = parent;
         ::GetFileAttributesW(folder.value().c_str()) ==
         INVALID_FILE_ATTRIBUTES;
         folder = folder.DirName()) {
      missing.push_back(folder);
      if (folder.DirName() == folder) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
      ::CreateDirectoryW(it->value().c_str(), nullptr);
  }
  // `CREATE_ALWAYS` replaces an existing file, so calling again rewrites the content.
  HANDLE file = ::CreateFileW(path.value().c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
  DWORD written = 0;
  EXPECT_TRUE(::WriteFile(file, content.data(),
                          static_cast<DWORD>(content.size()), &written,
                          nullptr));
  ::CloseHandle(file);
}

// A file that cannot be opened, such as one held without sharing, reads as "<unreadable>";
// otherwise it reads 4 KiB at a time until a read fails or returns nothing.
std::string ReadTestFile(const base::FilePath& path) {
  HANDLE file =
      ::CreateFileW(path.value().c_str(), GENERIC_READ, FILE_SHARE_READ,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "<unreadable>";
  std::string content;
  char buffer[4096];
  DWORD read = 0;
  while (::ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read)
    content.append(buffer, read);
  ::CloseHandle(file);
  return content;
}

// Folders and keys all go into one map, so a single comparison covers both.
Snapshot TakeSnapshot(const std::vector<base::FilePath>& folders,
                      const std::vector<RegistryTree>& keys) {
  Snapshot snapshot;
  for (const auto& folder : folders) SnapshotFolder(folder.value(), &snapshot);
  for (const auto& key : keys)
    SnapshotKey(key.root, key.path, key.view, &snapshot);
  return snapshot;
}

// Lists each entry that is gone, changed or new, one per line; an empty result means the snapshots
// match.
std::string SnapshotDifference(const Snapshot& before, const Snapshot& after) {
  std::string text;
  for (const auto& [name, value] : before) {
    auto it = after.find(name);
    if (it == after.end())
      text += "gone: " + name + " (" + value + ")\n";
    else if (it->second != value)
      text += "changed: " + name + " (" + value + " -> " + it->second + ")\n";
  }
  for (const auto& [name, value] : after) {
    if (!before.count(name)) text += "new: " + name + " (" + value + ")\n";
  }
  return text;
}

FileHolder::~FileHolder() { Release(); }

// Starts this test program again, filtered to `FileHolderChild.Hold`, and waits up to 60 seconds.
// The event names join the process id and a counter, so each hold gets its own pair. The variable
// is set only around `CreateProcessW`, and the child inherits it with the environment. The result
// is true only when the ready event wins the wait, not the child's exit.
bool FileHolder::Hold(const base::FilePath& path) {
  Release();
  static int counter = 0;
  const std::wstring prefix = L"Local\\NorvFileHolder-" +
                              std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(++counter);
  HANDLE ready =
      ::CreateEventW(nullptr, TRUE, FALSE, (prefix + L"-ready").c_str());
  release_ =
      ::CreateEventW(nullptr, TRUE, FALSE, (prefix + L"-release").c_str());
  if (!ready || !release_) return false;

  wchar_t program[MAX_PATH];
  ::GetModuleFileNameW(nullptr, program, MAX_PATH);
  std::wstring command =
      L"\"" + std::wstring(program) + L"\" --gtest_filter=FileHolderChild.Hold";
  std::vector<wchar_t> buffer(command.begin(), command.end());
  buffer.push_back(L'\0');
  ::SetEnvironmentVariableW(kHolderVariable,
                            (prefix + L"|" + path.value()).c_str());
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  const BOOL started =
      ::CreateProcessW(program, buffer.data(), nullptr, nullptr, FALSE, 0,
                       nullptr, nullptr, &startup, &process);
  // Saved at once, because the following call may change the last error.
  const DWORD start_error = ::GetLastError();
  ::SetEnvironmentVariableW(kHolderVariable, nullptr);
  if (!started) {
    std::fprintf(stderr, "file holder did not start: error %lu\n", start_error);
    ::CloseHandle(ready);
    return false;
  }
  ::CloseHandle(process.hThread);
  process_ = process.hProcess;
  HANDLE waits[] = {ready, process_};
  const DWORD wait = ::WaitForMultipleObjects(2, waits, FALSE, 60000);
  ::CloseHandle(ready);
  return wait == WAIT_OBJECT_0;
}

// Lets the child close the file, waits up to 60 seconds for it to exit and closes both handles;
// once they are null, a second call does nothing.
void FileHolder::Release() {
  if (release_) ::SetEvent(release_);
  if (process_) {
    ::WaitForSingleObject(process_, 60000);
    ::CloseHandle(process_);
    process_ = nullptr;
  }
  if (release_) {
    ::CloseHandle(release_);
    release_ = nullptr;
  }
}

// Returns an empty path, with the reason in `why_not`, when Z:\dev\shm is missing, not writable,
// or on the same file system as `probe_parent`. The probe moves an empty folder from
// `probe_parent` into a new unique folder; a move that succeeds shows one file system, and both
// folders are removed.
base::FilePath MakeFolderOnOtherFileSystem(const base::FilePath& probe_parent,
                                           std::string* why_not) {
  const base::FilePath shm(L"Z:\\dev\\shm");
  const DWORD attributes = ::GetFileAttributesW(shm.value().c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    *why_not = "no tmpfs folder reachable as Z:\\dev\\shm";
    return base::FilePath();
  }
  const base::FilePath folder = shm.AppendComponent(L"norv-" + UniqueName());
  if (!::CreateDirectoryW(folder.value().c_str(), nullptr)) {
    *why_not = "Z:\\dev\\shm is not writable";
    return base::FilePath();
  }
  // Only a second file system refuses to move a folder in one step.
  const base::FilePath probe = probe_parent.AppendComponent(L"probe");
  const base::FilePath moved = folder.AppendComponent(L"probe");
  ::CreateDirectoryW(probe.value().c_str(), nullptr);
  if (::MoveFileExW(probe.value().c_str(), moved.value().c_str(),
                    MOVEFILE_COPY_ALLOWED)) {
    ::RemoveDirectoryW(moved.value().c_str());
    ::RemoveDirectoryW(folder.value().c_str());
    *why_not =
        "Z:\\dev\\shm is on the same file system as the temporary folder";
    return base::FilePath();
  }
  ::RemoveDirectoryW(probe.value().c_str());
  return folder;
}

// The helper process of `FileHolder`: runs only when started by it.
TEST(FileHolderChild, Hold) {
  wchar_t value[MAX_PATH * 2];
  const DWORD length =
      ::GetEnvironmentVariableW(kHolderVariable, value, MAX_PATH * 2);
  if (length == 0 || length >= MAX_PATH * 2) GTEST_SKIP();
  const std::wstring argument(value, length);
  const size_t bar = argument.find(L'|');
  ASSERT_NE(bar, std::wstring::npos);
  const std::wstring prefix = argument.substr(0, bar);
  const std::wstring path = argument.substr(bar + 1);
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  HANDLE ready =
      ::OpenEventW(EVENT_MODIFY_STATE, FALSE, (prefix + L"-ready").c_str());
  HANDLE release =
      ::OpenEventW(SYNCHRONIZE, FALSE, (prefix + L"-release").c_str());
  ASSERT_TRUE(ready && release);
  ::SetEvent(ready);
  ::WaitForSingleObject(release, 120000);
  ::CloseHandle(file);
  ::CloseHandle(ready);
  ::CloseHandle(release);
}

}  // namespace installer::test
