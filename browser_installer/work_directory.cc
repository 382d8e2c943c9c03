/*
 * Makes the installer's private work folder beside its program file and deletes what was unpacked
 * there. CreateWorkDirectory gets an access list from BuildWorkDirectorySecurity, which embeds the
 * owner SID from GetTokenOwnerSid, and tries random names until a folder can be created with it.
 * DeleteFileWithRetry deletes through a delete disposition on an open handle. It retries while the
 * path is held, read-only or not empty. CleanupWorkFiles runs it on the two files before the
 * folder.
 */
#include "browser_installer/work_directory.h"

#include <windows.h>

#include <ntsecapi.h>
#include <sddl.h>

#include "browser_installer/bounded_text.h"

namespace browser_installer {
namespace {

constexpr int kMaxCreateTries = 10;
// Sleeps fall only between counted attempts, so a path that stays busy is given up after 99
// pauses, about ten seconds.
constexpr int kMaxDeleteAttempts = 100;
constexpr DWORD kDeleteRetryDelayMs = 100;
// Holds the fixed SDDL text plus the owner SID; a SID that does not fit makes the build fail.
constexpr size_t kSddlCapacity = 300;

// Room the random part and ".tmp" need, with the terminator.
constexpr size_t kNameRoom = 11;

bool SetDeleteDisposition(HANDLE handle) {
  FILE_DISPOSITION_INFO info = {};
  info.DeleteFile = TRUE;
  return ::SetFileInformationByHandle(handle, FileDispositionInfo, &info,
                                      sizeof(info)) != FALSE;
}

// Sharing every mode lets the open succeed while others hold the path. Backup semantics are needed
// to open a folder at all. Opening the reparse point itself deletes a link rather than its target.
HANDLE OpenForDeletion(const wchar_t* path, DWORD access) {
  return ::CreateFileW(
      path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Clears a read-only attribute; true only when one was there and is gone.
bool ClearReadOnly(const wchar_t* path) {
  HANDLE handle =
      OpenForDeletion(path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
  if (handle == INVALID_HANDLE_VALUE) return false;
  bool cleared = false;
  FILE_BASIC_INFO info = {};
  if (::GetFileInformationByHandleEx(handle, FileBasicInfo, &info,
                                     sizeof(info)) &&
      (info.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
    info.FileAttributes &= ~FILE_ATTRIBUTE_READONLY;
    // Writing zero attributes would leave them unchanged, so a file whose only attribute was
    // read-only is set to normal instead.
    if (info.FileAttributes == 0) info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    cleared = ::SetFileInformationByHandle(handle, FileBasicInfo, &info,
                                           sizeof(info)) != FALSE;
  }
  ::CloseHandle(handle);
  return cleared;
}

}  // namespace

wchar_t* GetTokenOwnerSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
    return nullptr;
  wchar_t* sid_text = nullptr;
  DWORD size = 0;
  // The sizing call must fail with ERROR_INSUFFICIENT_BUFFER and report a nonzero size; any other
  // outcome gives null.
  if (!::GetTokenInformation(token, TokenOwner, nullptr, 0, &size) &&
      ::GetLastError() == ERROR_INSUFFICIENT_BUFFER && size != 0) {
    void* buffer = ::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, size);
    if (buffer) {
      if (::GetTokenInformation(token, TokenOwner, buffer, size, &size)) {
        auto* owner = static_cast<TOKEN_OWNER*>(buffer);
        if (!::ConvertSidToStringSidW(owner->Owner, &sid_text))
          sid_text = nullptr;
      }
      ::HeapFree(::GetProcessHeap(), 0, buffer);
    }
  }
  ::CloseHandle(token);
  return sid_text;
}

bool BuildWorkDirectorySecurity(const wchar_t* program_folder,
                                PSECURITY_DESCRIPTOR* descriptor) {
  *descriptor = nullptr;
  wchar_t volume[kMaxPathLength];
  DWORD flags = 0;
  // A volume that cannot be queried is treated like one that keeps no access lists.
  if (!::GetVolumePathNameW(program_folder, volume, kMaxPathLength) ||
      !::GetVolumeInformationW(volume, nullptr, 0, nullptr, nullptr, &flags,
                               nullptr, 0) ||
      !(flags & FILE_PERSISTENT_ACLS)) {
    // The folder then gets its parent's default security.
    return true;
  }
  wchar_t* owner = GetTokenOwnerSid();
  if (!owner) return false;
  wchar_t sddl[kSddlCapacity];
  // A protected list that inherits nothing from the parent. Administrators and the system get full
  // access on the folder and generic-all inherited by its children. The creator of each child gets
  // generic-all on it. The token owner gets full access, and its SID closes the last, open entry.
  const bool built =
      SafeStrCopy(sddl, kSddlCapacity,
                  L"D:PAI(A;;FA;;;BA)(A;OIIOCI;GA;;;BA)(A;;FA;;;SY)"
                  L"(A;OIIOCI;GA;;;SY)(A;OIIOCI;GA;;;CO)(A;;FA;;;") &&
      SafeStrCat(sddl, kSddlCapacity, owner) &&
      SafeStrCat(sddl, kSddlCapacity, L")");
  ::LocalFree(owner);
  if (!built) return false;
  return ::ConvertStringSecurityDescriptorToSecurityDescriptorW(
             sddl, SDDL_REVISION_1, descriptor, nullptr) != FALSE;
}

int CreateWorkDirectory(const wchar_t* program_folder, wchar_t* work_folder) {
  if (!SafeStrCopy(work_folder, kMaxPathLength, program_folder) ||
      !SafeStrCat(work_folder, kMaxPathLength, L"QN_")) {
    return 108;
  }
  const size_t prefix_length = SafeStrLen(work_folder, kMaxPathLength);
  // Eight digits are written before the cut to five, then ".tmp" and, on success, a backslash are
  // appended. Eleven free characters after the prefix cover these with the terminator, so the
  // appends below are not checked.
  if (kMaxPathLength - prefix_length < kNameRoom) {
    work_folder[0] = L'\0';
    return 108;
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!BuildWorkDirectorySecurity(program_folder, &descriptor)) {
    work_folder[0] = L'\0';
    return 117;
  }
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), descriptor, FALSE};
  int result = 109;
  for (int i = 0; i < kMaxCreateTries; ++i) {
    unsigned char random[4] = {};
    if (!::RtlGenRandom(random, sizeof(random))) continue;
    static constexpr wchar_t kHex[] = L"0123456789ABCDEF";
    wchar_t* name = work_folder + prefix_length;
    for (int b = 0; b < 4; ++b) {
      name[2 * b] = kHex[random[b] >> 4];
      name[2 * b + 1] = kHex[random[b] & 0xF];
    }
    // Each byte gives two digits, high nibble first; ending at index 5 keeps five, e.g. bytes 3A
    // 7F 05 give "3A7F0".
    name[5] = L'\0';
    SafeStrCat(work_folder, kMaxPathLength, L".tmp");
    // An existing name makes creation fail and the next try draws another; a null descriptor
    // leaves the parent's default security.
    if (::CreateDirectoryW(work_folder, descriptor ? &attributes : nullptr)) {
      SafeStrCat(work_folder, kMaxPathLength, L"\\");
      result = 0;
      break;
    }
  }
  if (result != 0) work_folder[0] = L'\0';
  if (descriptor) ::LocalFree(descriptor);
  return result;
}

// Deletion is confirmed rather than assumed: after a disposition is set the path is opened again.
// Only a final ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND counts as success.
bool DeleteFileWithRetry(const wchar_t* path) {
  int attempts = 1;
  bool disposition_was_set = false;
  DWORD error = ERROR_SUCCESS;
  for (;;) {
    HANDLE handle = OpenForDeletion(path, DELETE);
    if (handle != INVALID_HANDLE_VALUE) {
      const bool set = SetDeleteDisposition(handle);
      error = set ? ERROR_SUCCESS : ::GetLastError();
      ::CloseHandle(handle);
      if (set) {
        // The next open normally finds the object gone. One that survives
        // its disposition (a folder whose entries another process still
        // holds) is waited for like a folder that is not empty, so this
        // loop always ends.
        if (!disposition_was_set) {
          disposition_was_set = true;
          // The first successful disposition uses no attempt; the reopen that follows normally
          // fails with not-found and ends the loop.
          continue;
        }
        error = ERROR_DIR_NOT_EMPTY;
      }
    } else {
      error = ::GetLastError();
    }
    // Clearing read-only retries without spending an attempt. Once the attribute is gone
    // ClearReadOnly returns false, so a path that stays denied falls through to the counted
    // retries.
    if (error == ERROR_ACCESS_DENIED && ClearReadOnly(path)) continue;
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION &&
        error != ERROR_DIR_NOT_EMPTY) {
      break;
    }
    if (attempts >= kMaxDeleteAttempts) break;
    ++attempts;
    ::Sleep(kDeleteRetryDelayMs);
  }
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

void CleanupWorkFiles(const wchar_t* archive_path, const wchar_t* setup_path,
                      const wchar_t* work_folder) {
  // Files go first because the folder can only be removed once empty; an empty path marks
  // something never created and is skipped.
  if (archive_path[0] != L'\0') DeleteFileWithRetry(archive_path);
  if (setup_path[0] != L'\0') DeleteFileWithRetry(setup_path);
  if (work_folder[0] != L'\0') DeleteFileWithRetry(work_folder);
}

}  // namespace browser_installer
