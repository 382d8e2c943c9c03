/*
 * Changes the access lists of files through the win::SecurityDescriptor wrappers. AddACEToPath
 * reads a path's DACL, merges one entry per identifier and writes the list back, by path or by
 * handle, and DenyAccessToPath fixes the mode to deny. PreventExecuteMapping applies a
 * non-inherited execute deny for Everyone, but only under the temporary folders. GetGrantedAccess
 * reads a handle's granted access mask through NtQueryObject, which is looked up in ntdll at run
 * time.
 */
#include "base/files/access_control.h"

#include <winternl.h>

#include "base/check.h"
#include "base/files/file_util.h"
#include "base/path_service.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/win/scoped_handle.h"

namespace base {
namespace {

// The leading fields of the system's basic object information record.
struct BasicObjectRecord {
  ULONG attributes;
  ACCESS_MASK granted_access;
  ULONG handle_count;
  ULONG pointer_count;
  ULONG reserved[10];
};
// The size passed to NtQueryObject is that of this struct; the assert pins its 14 ULONGs at 56
// bytes.
static_assert(sizeof(BasicObjectRecord) == 56);

using NtQueryObjectFunction = NTSTATUS(NTAPI*)(HANDLE, OBJECT_INFORMATION_CLASS,
                                               PVOID, ULONG, PULONG);

std::vector<FilePath> ExecuteDenyRoots() {
  std::vector<FilePath> roots;
  FilePath root;
  if (PathService::Get(PathKey::TempDir, &root)) roots.push_back(root);
  // The secure temporary folder is added only for an administrator with default elevation; if
  // either lookup fails, that root is simply left out.
  if (IsAdminWithDefaultElevation() && GetSecureTempDirectory(&root)) {
    roots.push_back(root);
  }
  return roots;
}

}  // namespace

bool PreventExecuteMapping(const FilePath& path) {
  // Both sides are compared in long form so that a short-name spelling of the same folder still
  // matches; an empty result counts as failure.
  const FilePath long_path = MakeLongFilePath(path);
  if (long_path.empty()) return false;
  bool qualifies = false;
  for (const FilePath& root : ExecuteDenyRoots()) {
    const FilePath long_root = MakeLongFilePath(root);
    if (!long_root.empty() && long_root.IsParentOf(long_path)) {
      qualifies = true;
      break;
    }
  }
  if (!qualifies) return false;

  std::optional<std::vector<win::SecurityId>> everyone =
      win::SecurityId::FromSddlStrings({L"WD"});
  CHECK(everyone.has_value());
  // "WD" is the SDDL alias for Everyone; inheritance 0 and recursive false keep the entry on this
  // one path.
  return DenyAccessToPath(path, *everyone, FILE_EXECUTE, 0, false);
}

bool AddACEToPath(const FilePath& path,
                  const std::vector<win::SecurityId>& sids,
                  uint32_t access_mask, uint32_t inheritance, bool recursive,
                  win::SecurityAccessMode access_mode) {
  if (sids.empty()) return true;
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingKind::kMayBlock);

  std::optional<win::SecurityDescriptor> descriptor =
      win::SecurityDescriptor::FromFile(path, DACL_SECURITY_INFORMATION);
  if (!descriptor) return false;
  std::vector<win::ExplicitAccessEntry> entries;
  entries.reserve(sids.size());
  for (const win::SecurityId& sid : sids) {
    entries.push_back({sid, access_mode, access_mask, inheritance});
  }
  // SetDaclEntries merges the new entries into the descriptor read from the file; nothing is
  // written if that fails.
  if (!descriptor->SetDaclEntries(entries)) return false;

  if (recursive) {
    return descriptor->WriteToFile(path, DACL_SECURITY_INFORMATION);
  }
  // WRITE_DAC is the only right requested and the share mode is 0; FILE_FLAG_BACKUP_SEMANTICS lets
  // CreateFileW open a directory as well as a file.
  win::ScopedWinHandle handle(
      ::CreateFileW(path.value().c_str(), WRITE_DAC, 0, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.IsValid()) return false;
  return descriptor->WriteToHandle(handle.Get(),
                                   win::SecurityObjectType::kKernel,
                                   DACL_SECURITY_INFORMATION);
}

bool DenyAccessToPath(const FilePath& path,
                      const std::vector<win::SecurityId>& sids,
                      uint32_t access_mask, uint32_t inheritance,
                      bool recursive) {
  return AddACEToPath(path, sids, access_mask, inheritance, recursive,
                      win::SecurityAccessMode::kDeny);
}

std::optional<uint32_t> GetGrantedAccess(HANDLE handle) {
  // ntdll is in every process; its import library is not linked here.
  static const auto query =
      reinterpret_cast<NtQueryObjectFunction>(reinterpret_cast<void*>(
          ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
  // The lookup runs once per process because `query` is a function-local static; a missing export
  // yields no value.
  if (!query) return std::nullopt;
  BasicObjectRecord information = {};
  const NTSTATUS status = query(handle, ObjectBasicInformation, &information,
                                sizeof(information), nullptr);
  // A negative NTSTATUS is an error; on success the granted access field has been filled in.
  if (status < 0) return std::nullopt;
  return information.granted_access;
}

}  // namespace base
