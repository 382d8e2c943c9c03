#ifndef BASE_WIN_SECURITY_DESCRIPTOR_H_
#define BASE_WIN_SECURITY_DESCRIPTOR_H_

// `SecurityDescriptor` holds the four parts of an object's security (owner,
// group, DACL and SACL), each present or absent, with the protected and
// auto-inherited flags of both lists. It converts from and to SDDL text and
// reads and writes the security of files, named objects and handles. An
// absent part is left alone when the descriptor is written; a present DACL
// holding the null ACL is written as a null DACL. Failures answer no value
// or false with the reason in the thread's last error.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/win/access_list.h"
#include "base/win/sid.h"

namespace base {
class FilePath;
}

namespace base::win {

class SecurityToken;

// The kind of object whose security is read or written. Any other value is
// passed to the system as SE_UNKNOWN_OBJECT_TYPE.
enum class SecurityObjectKind : uint32_t {
  kFile = 0,
  kRegistry = 1,
  kWindowStation = 2,
  kDesktop = 3,
  kKernel = 4,
};
using SecurityObjectType = SecurityObjectKind;

class SecurityDescriptor {
 public:
  // Every part absent, every flag false.
  SecurityDescriptor() = default;
  SecurityDescriptor(const SecurityDescriptor&) = default;
  SecurityDescriptor(SecurityDescriptor&&) = default;
  SecurityDescriptor& operator=(const SecurityDescriptor&) = default;
  SecurityDescriptor& operator=(SecurityDescriptor&&) = default;

  // Reads an absolute or self-relative descriptor; ERROR_INVALID_SECURITY_DESCR
  // for a null or invalid one.
  static std::optional<SecurityDescriptor> FromRaw(
      PSECURITY_DESCRIPTOR descriptor);
  static std::optional<SecurityDescriptor> FromFile(
      const FilePath& path, SECURITY_INFORMATION security_info);
  static std::optional<SecurityDescriptor> FromSddl(const std::wstring& sddl);
  static SecurityDescriptor FromParts(std::optional<SecurityId> owner,
                                      std::optional<SecurityId> group,
                                      std::optional<AccessList> dacl,
                                      std::optional<AccessList> sacl);

  SecurityDescriptor Clone() const { return *this; }

  // The parts named by `security_info` as SDDL text.
  std::optional<std::wstring> ToSddl(SECURITY_INFORMATION security_info) const;

  // Fills `descriptor` (absolute, revision 1) with pointers into this
  // object: it is valid only while this object lives unchanged.
  void FillAbsolute(SECURITY_DESCRIPTOR* descriptor) const;

  bool WriteToFile(const FilePath& path,
                   SECURITY_INFORMATION security_info) const;
  bool WriteToNamedObject(const std::wstring& name, SecurityObjectKind kind,
                          SECURITY_INFORMATION security_info) const;
  bool WriteToObjectHandle(HANDLE handle, SecurityObjectKind kind,
                           SECURITY_INFORMATION security_info) const;
  bool WriteToHandle(HANDLE handle, SecurityObjectKind kind,
                     SECURITY_INFORMATION security_info) const {
    return WriteToObjectHandle(handle, kind, security_info);
  }

  // Merge entries into the DACL; without one, an empty DACL is made first,
  // so the result grants only what the entries grant.
  bool SetDaclEntryList(const std::vector<AclEntry>& entries);
  bool SetDaclEntries(const std::vector<AclEntry>& entries) {
    return SetDaclEntryList(entries);
  }
  bool SetDaclEntry(const SecurityId& sid, AclEntryMode mode,
                    uint32_t access_mask, uint32_t inheritance);
  bool SetDaclEntryWellKnown(WellKnownSidKind kind, AclEntryMode mode,
                             uint32_t access_mask, uint32_t inheritance);
  // The entry is for the token's user.
  bool SetDaclEntryForTokenUser(const SecurityToken& token, AclEntryMode mode,
                                uint32_t access_mask, uint32_t inheritance);

  const std::optional<SecurityId>& owner() const { return owner_; }
  void set_owner(std::optional<SecurityId> owner) { owner_ = std::move(owner); }
  const std::optional<SecurityId>& group() const { return group_; }
  void set_group(std::optional<SecurityId> group) { group_ = std::move(group); }

  const std::optional<AccessList>& dacl() const { return dacl_; }
  void set_dacl(std::optional<AccessList> dacl) { dacl_ = std::move(dacl); }
  bool has_dacl() const { return dacl_.has_value(); }
  bool dacl_protected() const { return dacl_protected_; }
  void set_dacl_protected(bool value) { dacl_protected_ = value; }
  bool dacl_auto_inherited() const { return dacl_auto_inherited_; }
  void set_dacl_auto_inherited(bool value) { dacl_auto_inherited_ = value; }

  const std::optional<AccessList>& sacl() const { return sacl_; }
  void set_sacl(std::optional<AccessList> sacl) { sacl_ = std::move(sacl); }
  bool sacl_protected() const { return sacl_protected_; }
  void set_sacl_protected(bool value) { sacl_protected_ = value; }
  bool sacl_auto_inherited() const { return sacl_auto_inherited_; }
  void set_sacl_auto_inherited(bool value) { sacl_auto_inherited_ = value; }

  // What a write passes to the system for `security_info`: the plain bits,
  // plus for each list named the bit that blocks or lets in inherited
  // entries, by this descriptor's protected flags.
  SECURITY_INFORMATION SecurityInformationForWrite(
      SECURITY_INFORMATION security_info) const;

 private:
  std::optional<SecurityId> owner_;
  std::optional<SecurityId> group_;
  std::optional<AccessList> dacl_;
  bool dacl_protected_ = false;
  bool dacl_auto_inherited_ = false;
  std::optional<AccessList> sacl_;
  bool sacl_protected_ = false;
  bool sacl_auto_inherited_ = false;
};

}  // namespace base::win

#endif  // BASE_WIN_SECURITY_DESCRIPTOR_H_
