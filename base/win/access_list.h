#ifndef BASE_WIN_ACCESS_LIST_H_
#define BASE_WIN_ACCESS_LIST_H_

// `AccessList` owns one access control list (ACL) in ordinary memory,
// built from explicit entries. A list is either an ACL (possibly with no
// entries: nobody has access) or the null ACL, which Windows reads as
// granting everyone full access; the two are never confused. Failures
// answer no value or false with the reason in the thread's last error, and
// leave the list as it was.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "base/win/sid.h"

namespace base::win {

// How an entry combines with the list; stored as numbers, never renumber.
enum class AclEntryMode : uint32_t {
  kGrant = 0,
  kSet = 1,
  kDeny = 2,
  kRevoke = 3,
};
using SecurityAccessMode = AclEntryMode;

// One explicit entry: who, how, what (an access mask) and to which
// children it is inherited (OBJECT_INHERIT_ACE, CONTAINER_INHERIT_ACE...).
struct AclEntry {
  SecurityId sid;
  AclEntryMode mode;
  uint32_t access_mask;
  uint32_t inheritance;
};
using ExplicitAccessEntry = AclEntry;

class AccessList {
 public:
  // An empty ACL of revision 2: no entries, nobody has access.
  AccessList();
  // Null gives the null ACL; otherwise a copy of a valid ACL, or no value
  // with ERROR_INVALID_ACL.
  static std::optional<AccessList> FromAclPointer(const ACL* acl);

  AccessList(const AccessList&) = default;
  AccessList(AccessList&&) = default;
  AccessList& operator=(const AccessList&) = default;
  AccessList& operator=(AccessList&&) = default;

  AccessList Clone() const { return *this; }

  // Merges the entries into the list in order. An empty list of entries
  // changes nothing.
  bool SetEntries(const std::vector<AclEntry>& entries);
  bool SetEntry(const SecurityId& sid, AclEntryMode mode, uint32_t access_mask,
                uint32_t inheritance);

  // Null for the null ACL.
  PACL get() const;
  bool is_null() const { return !words_.has_value(); }
  // The ACL's AclSize; 0 for the null ACL.
  uint16_t size() const;

 private:
  struct NullTag {};
  explicit AccessList(NullTag) {}

  // Whole DWORDs keep the ACL header and its entries aligned.
  std::optional<std::vector<DWORD>> words_;
};

}  // namespace base::win

#endif  // BASE_WIN_ACCESS_LIST_H_
