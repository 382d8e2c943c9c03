/*
 * Builds and edits a Windows ACL held as whole DWORDs, with no vector at all standing for the null
 * ACL. The default constructor writes an empty header, FromAclPointer copies a validated ACL, and
 * SetEntries turns AclEntry values into EXPLICIT_ACCESS_W records, lets SetEntriesInAclW merge
 * them with the current list, and copies the system-allocated result back before freeing it. get
 * hands the buffer to API calls as a PACL.
 */
#include "base/win/access_list.h"

#include <aclapi.h>

#include <cstring>
#include <limits>

#include "base/check.h"
#include "base/check_op.h"

namespace base::win {
namespace {

// Rounds the byte size up to whole DWORDs and copies only AclSize bytes; for an AclSize of 30, (30
// + 3) / 4 gives 8 words, and the last 2 bytes stay zero.
std::vector<DWORD> CopyAcl(const ACL* acl) {
  std::vector<DWORD> words((acl->AclSize + sizeof(DWORD) - 1) / sizeof(DWORD));
  std::memcpy(words.data(), acl, acl->AclSize);
  return words;
}

}  // namespace

// Two zeroed DWORDs hold the 8-byte header, so only the revision and size need setting.
AccessList::AccessList() : words_(std::vector<DWORD>(sizeof(ACL) / 4)) {
  // Revision 2, a reserved byte, size 8, no entries, a reserved word.
  auto* acl = reinterpret_cast<ACL*>(words_->data());
  acl->AclRevision = ACL_REVISION;
  acl->AclSize = sizeof(ACL);
}

std::optional<AccessList> AccessList::FromAclPointer(const ACL* acl) {
  // A null pointer yields the null ACL, which is kept apart from an empty one.
  if (!acl) return AccessList(NullTag());
  if (!::IsValidAcl(const_cast<ACL*>(acl))) {
    ::SetLastError(ERROR_INVALID_ACL);
    return std::nullopt;
  }
  AccessList result{NullTag()};
  result.words_ = CopyAcl(acl);
  return result;
}

bool AccessList::SetEntries(const std::vector<AclEntry>& entries) {
  // Returns before touching words_, so a null ACL stays null.
  if (entries.empty()) return true;
  // The entry count is passed to the system as a ULONG.
  CHECK_LE(entries.size(), std::numeric_limits<ULONG>::max());

  std::vector<EXPLICIT_ACCESS_W> access(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const AclEntry& entry = entries[i];
    const auto mode = static_cast<uint32_t>(entry.mode);
    // Modes above 3 have no Windows counterpart and abort.
    CHECK_LE(mode, 3u) << "unknown access mode";
    access[i].grfAccessPermissions = entry.access_mask;
    // GRANT_ACCESS, SET_ACCESS, DENY_ACCESS and REVOKE_ACCESS follow
    // NOT_USED_ACCESS in the Windows enumeration.
    access[i].grfAccessMode = static_cast<ACCESS_MODE>(mode + 1);
    access[i].grfInheritance = entry.inheritance;
    ::BuildTrusteeWithSidW(&access[i].Trustee, entry.sid.SidPointer());
  }

  PACL merged = nullptr;
  const DWORD error = ::SetEntriesInAclW(static_cast<ULONG>(access.size()),
                                         access.data(), get(), &merged);
  // On either failure words_ is untouched, so the list keeps its previous contents.
  if (error != ERROR_SUCCESS) {
    ::SetLastError(error);
    return false;
  }
  if (!merged) {
    ::SetLastError(ERROR_INVALID_ACL);
    return false;
  }
  // The merged list is copied into owned memory before the system's allocation is freed.
  words_ = CopyAcl(merged);
  ::LocalFree(merged);
  return true;
}

bool AccessList::SetEntry(const SecurityId& sid, AclEntryMode mode,
                          uint32_t access_mask, uint32_t inheritance) {
  return SetEntries({AclEntry{sid, mode, access_mask, inheritance}});
}

PACL AccessList::get() const {
  return words_ ? reinterpret_cast<PACL>(const_cast<DWORD*>(words_->data()))
                : nullptr;
}

uint16_t AccessList::size() const { return words_ ? get()->AclSize : 0; }

}  // namespace base::win
