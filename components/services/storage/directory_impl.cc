/*
 * Serves one folder as a storage Directory and keeps every client path inside it. Each operation
 * first passes the relative path through ConfinePath. ConfinePath rejects unsafe syntax and device
 * names, compares the system's full-path form with the folder's, and refuses any existing reparse
 * point on the way down. Operations that open a file also check the opened handle's final path
 * against the folder, to catch links the path check missed. File locks combine a process-wide
 * table of locked paths with the system's exclusive lock, and FileLockImpl removes the table entry
 * on Release or destruction.
 */
#include "components/services/storage/directory_impl.h"

#include <windows.h>

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/notreached.h"
#include "base/synchronization/lock.h"

namespace storage {
namespace {

// The paths this process holds file locks on, whichever directory handed
// them out. Keys have backslashes only and compare exactly.
class LockTable {
 public:
  // The table is allocated once and never freed, so it outlives every FileLockImpl that removes an
  // entry from it.
  static LockTable& Get() {
    static LockTable* const table = new LockTable();
    return *table;
  }

  // False when the path is already locked here.
  bool LockPath(const base::FilePath& path) {
    base::AutoLock hold(lock_);
    return paths_.insert(path.NormalizeSeparators().value()).second;
  }

  void UnlockPath(const base::FilePath& path) {
    base::AutoLock hold(lock_);
    paths_.erase(path.NormalizeSeparators().value());
  }

 private:
  base::Lock lock_;
  std::set<std::wstring> paths_;
};

// The first call returns the size needed, including the terminator. The second returns the
// characters written, excluding it. For example, a size of 5 with 4 written gives a four-character
// path. A written count at or above the size means the buffer was too small, and an empty result
// is returned.
std::wstring FullPathName(const std::wstring& path) {
  const DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return {};
  std::wstring full(size, L'\0');
  const DWORD written =
      ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  if (written == 0 || written >= size) return {};
  full.resize(written);
  return full;
}

// Names that the system maps to devices in every folder, with or without
// an extension.
bool IsDeviceName(std::wstring_view component) {
  // The stem ends at the first dot, and trailing spaces are trimmed from it. "com1 .txt" gives
  // "com1", which upper-cases to "COM1" and is a device name. "COM0" is not, since the digit must
  // be 1 to 9.
  std::wstring_view stem = component.substr(0, component.find(L'.'));
  while (!stem.empty() && stem.back() == L' ') stem.remove_suffix(1);
  std::wstring upper(stem);
  for (wchar_t& c : upper) {
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  }
  if (upper == L"CON" || upper == L"PRN" || upper == L"AUX" ||
      upper == L"NUL" || upper == L"CONIN$" || upper == L"CONOUT$") {
    return true;
  }
  return upper.size() == 4 &&
         (upper.compare(0, 3, L"COM") == 0 ||
          upper.compare(0, 3, L"LPT") == 0) &&
         upper[3] >= L'1' && upper[3] <= L'9';
}

// True for a path whose first character is a separator, such as "\foo"; a drive prefix like
// "C:foo" is refused by the colon check in ConfinePath.
bool IsRootedOrDriveRelative(const std::wstring& text) {
  return !text.empty() && base::FilePath::IsSeparator(text[0]);
}

// Compares only the first prefix.size() characters, ignoring case; a shorter text never matches.
bool StartsWithIgnoreCase(const std::wstring& text,
                          const std::wstring& prefix) {
  return text.size() >= prefix.size() &&
         base::FilePath::CompareIgnoreCase(
             std::wstring_view(text).substr(0, prefix.size()), prefix) == 0;
}

// Maps the three client enums onto base::File flags. A value outside any of the enums reaches
// NOTREACHED.
uint32_t OpenFlags(FileOpenMode mode, FileReadAccess read_access,
                   FileWriteAccess write_access) {
  uint32_t flags = 0;
  switch (mode) {
    case FileOpenMode::kOpenExisting:
      flags = base::File::FLAG_OPEN_EXISTING;
      break;
    case FileOpenMode::kCreateNew:
      flags = base::File::FLAG_CREATE_NEW;
      break;
    case FileOpenMode::kOpenAlways:
      flags = base::File::FLAG_OPEN_ALWAYS;
      break;
    case FileOpenMode::kCreateAlways:
      flags = base::File::FLAG_CREATE_ALWAYS;
      break;
    case FileOpenMode::kTruncateExisting:
      flags = base::File::FLAG_OPEN_TRUNCATED;
      break;
    default:
      NOTREACHED();
  }
  switch (read_access) {
    case FileReadAccess::kReadNone:
      break;
    case FileReadAccess::kRead:
      flags |= base::File::FLAG_READ;
      break;
    default:
      NOTREACHED();
  }
  switch (write_access) {
    case FileWriteAccess::kWriteNone:
      break;
    case FileWriteAccess::kWrite:
      flags |= base::File::FLAG_WRITE;
      break;
    case FileWriteAccess::kAppend:
      flags |= base::File::FLAG_APPEND;
      break;
    default:
      NOTREACHED();
  }
  return flags;
}

// The path the system resolved for an open handle, links followed.
std::wstring FinalPath(HANDLE handle) {
  // The buffer starts at MAX_PATH. When it is too small, the call returns the size needed and the
  // buffer grows once. A second shortfall, or any failure, gives an empty path.
  std::wstring path(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD n = ::GetFinalPathNameByHandleW(
        handle, path.data(), static_cast<DWORD>(path.size()),
        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(n + 1);
  }
  return {};
}

// Whether an opened file really lies inside `root`. Links that the path
// check cannot see (a file link the system does not flag as a reparse
// point, or one made after the check) show here.
bool OpenedInside(const base::FilePath& root, const base::File& file) {
  // FILE_FLAG_BACKUP_SEMANTICS lets CreateFileW open a directory handle, so both paths come from
  // GetFinalPathNameByHandleW in the same form.
  const HANDLE folder_handle = ::CreateFileW(
      root.value().c_str(), FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder_handle == INVALID_HANDLE_VALUE) return false;
  std::wstring folder = FinalPath(folder_handle);
  ::CloseHandle(folder_handle);
  const std::wstring opened = FinalPath(file.GetPlatformFile());
  if (folder.empty() || opened.empty()) return false;
  if (!base::FilePath::IsSeparator(folder.back())) folder.push_back(L'\\');
  // Strictly longer means that the folder handle itself does not count as inside.
  return opened.size() > folder.size() && StartsWithIgnoreCase(opened, folder);
}

void LogRefused() {
  LOG(ERROR) << "Refused a path outside the storage directory";
}

}  // namespace

DirectoryImpl::DirectoryImpl(base::FilePath root, ClientKind client_kind)
    : root_(std::move(root)), client_kind_(client_kind) {}

DirectoryImpl::~DirectoryImpl() = default;

// static
std::optional<base::FilePath> DirectoryImpl::ConfinePath(
    const base::FilePath& root, const base::FilePath& path, bool allow_root) {
  // An empty path means the folder itself, returned only when allow_root is set.
  const std::wstring& text = path.value();
  if (text.empty()) {
    if (allow_root) return root;
    return std::nullopt;
  }
  // Refuses NUL characters, any colon (drive letters and stream names), a leading separator,
  // absolute paths, and parent references before touching the file system.
  if (text.find(L'\0') != text.npos || text.find(L':') != text.npos ||
      IsRootedOrDriveRelative(text) || path.IsAbsolute() ||
      path.ReferencesParent()) {
    return std::nullopt;
  }
  for (const std::wstring& component : path.GetComponents()) {
    if (IsDeviceName(component)) return std::nullopt;
  }

  // What the system will open, compared with the folder in the same form:
  // it must lie strictly inside. This catches whatever normalisation
  // (trailing dots and spaces, doubled separators) could make of a name.
  const base::FilePath joined = root.Append(path);
  // Both paths are run through GetFullPathNameW so that they compare in one form; failure of
  // either refuses the path.
  std::wstring folder = FullPathName(root.value());
  std::wstring full = FullPathName(joined.value());
  // A name of dots and spaces normalises to nothing and leaves a trailing
  // separator: that is the folder itself, not something inside it.
  while (!full.empty() && base::FilePath::IsSeparator(full.back())) {
    full.pop_back();
  }
  if (folder.empty() || full.empty()) return std::nullopt;
  if (!base::FilePath::IsSeparator(folder.back())) folder.push_back(L'\\');
  // The separator added to full lets the folder itself match. With root C:\d, "x" gives C:\d\x and
  // passes, and the folder gives C:\d, which matches as C:\d\. A sibling C:\data gives C:\data\,
  // which does not start with C:\d\.
  if (!StartsWithIgnoreCase(full + L'\\', folder)) return std::nullopt;
  // Only the folder itself, trimmed of its separator, is shorter than the folder plus separator:
  // C:\d has 4 characters against 5.
  if (full.size() < folder.size()) {  // the folder itself
    if (allow_root) return root;
    return std::nullopt;
  }

  // No step below the folder may be a link, junction or other reparse
  // point: the system would follow it out of the folder.
  std::wstring step = folder;
  std::wstring_view rest = std::wstring_view(full).substr(folder.size());
  while (!rest.empty()) {
    const size_t end = rest.find(L'\\');
    step.append(rest.substr(0, end));
    rest = end == rest.npos ? std::wstring_view() : rest.substr(end + 1);
    const DWORD attributes = ::GetFileAttributesW(step.c_str());
    // Once a step does not exist, nothing below it can exist either, so the walk stops there. A
    // path to a file yet to be created passes if its existing parents are plain folders.
    if (attributes == INVALID_FILE_ATTRIBUTES) break;  // nothing deeper
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return std::nullopt;
    step.push_back(L'\\');
  }
  // The result is the root-joined path and not the normalised full one.
  return joined;
}

std::optional<base::FilePath> DirectoryImpl::Confine(const base::FilePath& path,
                                                     bool allow_root) const {
  std::optional<base::FilePath> full = ConfinePath(root_, path, allow_root);
  // Every refusal is logged here, so the operations only map a null result onto their own failure
  // reply.
  if (!full) LogRefused();
  return full;
}

std::unique_ptr<Directory> DirectoryImpl::Clone() {
  return std::make_unique<DirectoryImpl>(root_, client_kind_);
}

void DirectoryImpl::PathExists(const base::FilePath& path,
                               base::OnceCallback<void(bool)> reply) {
  const std::optional<base::FilePath> full = Confine(path, /*allow_root=*/true);
  // A refused path reports false, just as a missing one does.
  std::move(reply).Run(full && base::PathExists(*full));
}

void DirectoryImpl::GetEntries(
    const base::FilePath& path, GetEntriesMode mode,
    base::OnceCallback<void(base::File::Error, std::vector<base::FilePath>)>
        reply) {
  const std::optional<base::FilePath> full = Confine(path, /*allow_root=*/true);
  if (!full) {
    std::move(reply).Run(base::File::FILE_ERROR_SECURITY, {});
    return;
  }
  const uint32_t types = mode == GetEntriesMode::kFilesAndDirectories
                             ? base::FileEnumerator::TYPE_FILES |
                                   base::FileEnumerator::TYPE_DIRECTORIES
                             : base::FileEnumerator::TYPE_FILES;
  // The listing is not recursive and stops at the first error. On error the reply carries that
  // error and no entries, even when some were already listed.
  base::FileEnumerator enumerator(
      *full, /*recursive=*/false, types, L"",
      base::FileEnumerator::FolderSearchPolicy::kSearchAll,
      base::FileEnumerator::ErrorPolicy::kStopOnError);
  std::vector<base::FilePath> listed;
  for (base::FilePath entry = enumerator.Next(); !entry.empty();
       entry = enumerator.Next()) {
    listed.push_back(std::move(entry));
  }
  if (enumerator.GetError() != base::File::FILE_OK) {
    std::move(reply).Run(enumerator.GetError(), {});
    return;
  }
  // Each listed entry starts with the components of full. Dropping that many leaves the name
  // relative to `path`: listing C:\d\sub yields C:\d\sub\a.txt as a.txt.
  const size_t depth = full->GetComponents().size();
  std::vector<base::FilePath> entries;
  entries.reserve(listed.size());
  for (const base::FilePath& entry : listed) {
    const std::vector<std::wstring> components = entry.GetComponents();
    base::FilePath relative;
    for (size_t i = depth; i < components.size(); ++i) {
      relative = relative.Append(base::FilePath(components[i]));
    }
    entries.push_back(std::move(relative));
  }
  std::move(reply).Run(base::File::FILE_OK, std::move(entries));
}

void DirectoryImpl::OpenFile(
    const base::FilePath& path, FileOpenMode mode, FileReadAccess read_access,
    FileWriteAccess write_access,
    base::OnceCallback<void(base::File::Error, base::File)> reply) {
  uint32_t flags = OpenFlags(mode, read_access, write_access);
  // A restricted client that asks for write or append access gets FLAG_NO_EXECUTE added; read-only
  // opens are unchanged.
  if (client_kind_ == ClientKind::kRestricted &&
      (flags & (base::File::FLAG_WRITE | base::File::FLAG_APPEND))) {
    flags |= base::File::FLAG_NO_EXECUTE;
  }
  const std::optional<base::FilePath> full = Confine(path);
  if (!full) {
    std::move(reply).Run(base::File::FILE_ERROR_SECURITY, base::File());
    return;
  }
  base::File file(*full, flags);
  if (!file.IsValid()) {
    std::move(reply).Run(file.error_details(), base::File());
    return;
  }
  // The path was checked before opening, but a link created afterwards, or one that carries no
  // reparse flag, shows only in the handle's final path. Such a file is closed by going out of
  // scope and refused.
  if (!OpenedInside(root_, file)) {
    LogRefused();
    std::move(reply).Run(base::File::FILE_ERROR_SECURITY, base::File());
    return;
  }
  std::move(reply).Run(base::File::FILE_OK, std::move(file));
}

void DirectoryImpl::CreateDirectory(
    const base::FilePath& path,
    base::OnceCallback<void(base::File::Error)> reply) {
  const std::optional<base::FilePath> full = Confine(path, /*allow_root=*/true);
  if (!full) {
    std::move(reply).Run(base::File::FILE_ERROR_SECURITY);
    return;
  }
  base::File::Error error = base::File::FILE_OK;
  // A failure that leaves the error at FILE_OK is reported as FILE_ERROR_FAILED, so a caller never
  // sees FILE_OK for a failure.
  if (!base::CreateDirectoryAndGetError(*full, &error)) {
    std::move(reply).Run(
        error == base::File::FILE_OK ? base::File::FILE_ERROR_FAILED : error);
    return;
  }
  std::move(reply).Run(base::File::FILE_OK);
}

void DirectoryImpl::DeleteFile(const base::FilePath& path,
                               base::OnceCallback<void(bool)> reply) {
  const std::optional<base::FilePath> full = Confine(path);
  // A refused path and a failed delete both give false.
  std::move(reply).Run(full && base::DeleteFileOrEmptyDir(*full));
}

void DirectoryImpl::GetFileInfo(
    const base::FilePath& path,
    base::OnceCallback<void(std::optional<base::FileInfo>)> reply) {
  const std::optional<base::FilePath> full = Confine(path, /*allow_root=*/true);
  base::FileInfo info;
  if (!full || !base::GetFileInfo(*full, &info)) {
    std::move(reply).Run(std::nullopt);
    return;
  }
  std::move(reply).Run(info);
}

void DirectoryImpl::GetPathAccess(
    const base::FilePath& path,
    base::OnceCallback<void(std::optional<PathAccessInfo>)> reply) {
  const std::optional<base::FilePath> full = Confine(path, /*allow_root=*/true);
  // A refused path takes the same route as a missing one, and the reply is nullopt.
  const DWORD attributes = full ? ::GetFileAttributesW(full->value().c_str())
                                : INVALID_FILE_ATTRIBUTES;
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    std::move(reply).Run(std::nullopt);
    return;
  }
  PathAccessInfo info;
  // can_read is always true for a path that exists. can_write depends only on the read-only
  // attribute, not on access rights.
  info.can_read = true;
  info.can_write = !(attributes & FILE_ATTRIBUTE_READONLY);
  std::move(reply).Run(info);
}

void DirectoryImpl::RenameFile(
    const base::FilePath& old_path, const base::FilePath& new_path,
    base::OnceCallback<void(base::File::Error)> reply) {
  const std::optional<base::FilePath> from = Confine(old_path);
  const std::optional<base::FilePath> to = Confine(new_path);
  // Both paths must pass confinement; either failing gives FILE_ERROR_SECURITY without touching
  // the file system.
  if (!from || !to) {
    std::move(reply).Run(base::File::FILE_ERROR_SECURITY);
    return;
  }
  base::File::Error error = base::File::FILE_OK;
  if (!base::ReplaceFileW(*from, *to, &error)) {
    // As in CreateDirectory, a failure that leaves the error at FILE_OK is reported as
    // FILE_ERROR_FAILED.
    std::move(reply).Run(
        error == base::File::FILE_OK ? base::File::FILE_ERROR_FAILED : error);
    return;
  }
  std::move(reply).Run(base::File::FILE_OK);
}

void DirectoryImpl::LockFile(
    const base::FilePath& path,
    base::OnceCallback<void(base::File::Error, std::unique_ptr<FileLock>)>
        reply) {
  const std::optional<base::FilePath> full = Confine(path);
  if (!full) {
    std::move(reply).Run(base::File::FILE_ERROR_SECURITY, nullptr);
    return;
  }
  // FLAG_OPEN_ALWAYS creates the file when it is missing, as Directory::LockFile promises.
  base::File file(*full, base::File::FLAG_OPEN_ALWAYS | base::File::FLAG_READ |
                             base::File::FLAG_WRITE);
  if (!file.IsValid()) {
    std::move(reply).Run(file.error_details(), nullptr);
    return;
  }
  if (!OpenedInside(root_, file)) {
    LogRefused();
    std::move(reply).Run(base::File::FILE_ERROR_SECURITY, nullptr);
    return;
  }
  // The table is checked only after the opened file is confirmed inside the folder. A path already
  // locked by any directory in this process gives FILE_ERROR_IN_USE before the system lock is
  // tried.
  if (!LockTable::Get().LockPath(*full)) {
    std::move(reply).Run(base::File::FILE_ERROR_IN_USE, nullptr);
    return;
  }
  const base::File::Error error = file.Lock(base::File::LockMode::kExclusive);
  if (error != base::File::FILE_OK) {
    // The table entry is removed when the system lock fails, so a later attempt on the same path
    // is not refused as in use.
    LockTable::Get().UnlockPath(*full);
    std::move(reply).Run(error, nullptr);
    return;
  }
  std::move(reply).Run(base::File::FILE_OK,
                       std::make_unique<FileLockImpl>(*full, std::move(file)));
}

FileLockImpl::FileLockImpl(base::FilePath path, base::File file)
    : path_(std::move(path)), file_(std::move(file)) {}

// A released lock has a closed file, so only an unreleased lock removes its table entry here.
FileLockImpl::~FileLockImpl() {
  // Closing the file ends the system's lock.
  if (file_.IsValid()) LockTable::Get().UnlockPath(path_);
}

void FileLockImpl::Release(base::OnceCallback<void(base::File::Error)> reply) {
  if (!file_.IsValid()) {
    std::move(reply).Run(base::File::FILE_ERROR_INVALID_OPERATION);
    return;
  }
  // The reply carries the result of Unlock. The table entry is removed and the file closed, so a
  // second Release gets FILE_ERROR_INVALID_OPERATION and the destructor skips the table.
  std::move(reply).Run(file_.Unlock());
  LockTable::Get().UnlockPath(path_);
  file_.Close();
}

}  // namespace storage
