#ifndef BASE_WIN_SECURITY_DESCRIPTOR_H_
#define BASE_WIN_SECURITY_DESCRIPTOR_H_

// `SecurityDescriptor` holds the access list (DACL) of an object's security
// descriptor: read from a file, changed with explicit-access entries, and
// written to a file or an open handle. Failures answer no value or false
// with the reason in the thread's last Windows error.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "base/win/sid.h"

namespace base {
class FilePath;
}

namespace base::win {

enum class SecurityAccessMode { kGrant = 0, kSet = 1, kDeny = 2, kRevoke = 3 };

// What kind of object a handle refers to.
enum class SecurityObjectType {
  kFile = 0,
  kRegistry = 1,
  kWindowStation = 2,
  kDesktop = 3,
  kKernel = 4,
};

struct ExplicitAccessEntry {
  SecurityId sid;
  SecurityAccessMode mode;
  uint32_t access_mask;
  uint32_t inheritance;
};

class SecurityDescriptor {
 public:
  SecurityDescriptor() = default;

  static std::optional<SecurityDescriptor> FromFile(
      const FilePath& path, SECURITY_INFORMATION security_info);

  // Merges the entries into the DACL (an empty one when there is none).
  bool SetDaclEntries(const std::vector<ExplicitAccessEntry>& entries);

  bool WriteToFile(const FilePath& path,
                   SECURITY_INFORMATION security_info) const;
  bool WriteToHandle(HANDLE handle, SecurityObjectType object_type,
                     SECURITY_INFORMATION security_info) const;

  bool has_dacl() const { return dacl_.has_value(); }
  bool dacl_protected() const { return dacl_protected_; }
  void set_dacl_protected(bool value) { dacl_protected_ = value; }

 private:
  PACL dacl() const;
  SECURITY_INFORMATION WithProtection(SECURITY_INFORMATION info) const;

  // The ACL bytes; kept 4-byte aligned by the element type.
  std::optional<std::vector<DWORD>> dacl_;
  bool dacl_protected_ = false;
};

}  // namespace base::win

#endif  // BASE_WIN_SECURITY_DESCRIPTOR_H_
