/*
 * Reads security descriptors from raw memory, a file or SDDL into separate parts: owner, group,
 * DACL, SACL, and the protection and auto-inheritance flags. It writes them back as SDDL or onto a
 * named object or handle. Every reader goes through FromRaw, and each writer works from a Clone,
 * so the system calls get pointers into a private copy. Failures answer an empty result or false,
 * with the reason in the thread's last error, including errors that the APIs return as values.
 */
#include "base/win/security_descriptor.h"

#include <aclapi.h>
#include <sddl.h>

#include "base/files/file_path.h"
#include "base/win/access_token.h"

namespace base::win {
namespace {

// Switches on the raw enum value. Values 2 and 3 share the window type, and any value outside 0 to
// 4 gives SE_UNKNOWN_OBJECT_TYPE.
SE_OBJECT_TYPE ToWindowsObjectType(SecurityObjectKind kind) {
  switch (static_cast<uint32_t>(kind)) {
    case 0:
      return SE_FILE_OBJECT;
    case 1:
      return SE_REGISTRY_KEY;
    case 2:
    case 3:
      return SE_WINDOW_OBJECT;
    case 4:
      return SE_KERNEL_OBJECT;
  }
  return SE_UNKNOWN_OBJECT_TYPE;
}

PSID SidOrNull(const std::optional<SecurityId>& sid) {
  return sid ? sid->SidPointer() : nullptr;
}

PACL AclOrNull(const std::optional<AccessList>& acl) {
  return acl ? acl->get() : nullptr;
}

}  // namespace

std::optional<SecurityDescriptor> SecurityDescriptor::FromRaw(
    PSECURITY_DESCRIPTOR descriptor) {
  // The error is set here so this refusal, like the API failures below, can be read with
  // GetLastError.
  if (!descriptor || !::IsValidSecurityDescriptor(descriptor)) {
    ::SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return std::nullopt;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  // The control bits feed the four flags that are read at the end.
  if (!::GetSecurityDescriptorControl(descriptor, &control, &revision))
    return std::nullopt;

  SecurityDescriptor result;
  PSID sid = nullptr;
  BOOL defaulted = FALSE;
  // A failed query leaves that part empty, and the read goes on.
  if (::GetSecurityDescriptorOwner(descriptor, &sid, &defaulted))
    result.owner_ = SecurityId::FromSidPointer(sid);
  sid = nullptr;
  if (::GetSecurityDescriptorGroup(descriptor, &sid, &defaulted))
    result.group_ = SecurityId::FromSidPointer(sid);

  BOOL present = FALSE;
  PACL acl = nullptr;
  // Only a present list is kept. An absent one stays empty, and FillAbsolute then writes no
  // PRESENT flag for it.
  if (::GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted) &&
      present) {
    result.dacl_ = AccessList::FromAclPointer(acl);
  }
  present = FALSE;
  acl = nullptr;
  if (::GetSecurityDescriptorSacl(descriptor, &present, &acl, &defaulted) &&
      present) {
    result.sacl_ = AccessList::FromAclPointer(acl);
  }
  // The flags are kept even for an absent list, but FillAbsolute emits them only next to a present
  // one.
  result.dacl_protected_ = (control & SE_DACL_PROTECTED) != 0;
  result.dacl_auto_inherited_ = (control & SE_DACL_AUTO_INHERITED) != 0;
  result.sacl_protected_ = (control & SE_SACL_PROTECTED) != 0;
  result.sacl_auto_inherited_ = (control & SE_SACL_AUTO_INHERITED) != 0;
  return result;
}

std::optional<SecurityDescriptor> SecurityDescriptor::FromFile(
    const FilePath& path, SECURITY_INFORMATION security_info) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error = ::GetNamedSecurityInfoW(
      path.value().c_str(), SE_FILE_OBJECT, security_info, nullptr, nullptr,
      nullptr, nullptr, &descriptor);
  // The API returns its error instead of setting it. Copying it into the last error keeps
  // GetLastError the single place to look.
  if (error != ERROR_SUCCESS) {
    ::SetLastError(error);
    return std::nullopt;
  }
  // FromRaw reads the buffer, so it must run before LocalFree.
  std::optional<SecurityDescriptor> result = FromRaw(descriptor);
  // The error is saved around LocalFree so that FromRaw's error survives the free.
  const DWORD last_error = ::GetLastError();
  ::LocalFree(descriptor);
  ::SetLastError(last_error);
  return result;
}

std::optional<SecurityDescriptor> SecurityDescriptor::FromSddl(
    const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return std::nullopt;
  }
  std::optional<SecurityDescriptor> result = FromRaw(descriptor);
  const DWORD last_error = ::GetLastError();
  ::LocalFree(descriptor);
  ::SetLastError(last_error);
  return result;
}

SecurityDescriptor SecurityDescriptor::FromParts(
    std::optional<SecurityId> owner, std::optional<SecurityId> group,
    std::optional<AccessList> dacl, std::optional<AccessList> sacl) {
  // The flags are left as a default-constructed descriptor has them.
  SecurityDescriptor result;
  result.owner_ = std::move(owner);
  result.group_ = std::move(group);
  result.dacl_ = std::move(dacl);
  result.sacl_ = std::move(sacl);
  return result;
}

// Fills an absolute-format descriptor whose Owner, Group, Sacl and Dacl pointers are taken from
// this object's members. It must be used while those members live and stay unchanged, which is why
// ToSddl fills it from a local clone.
void SecurityDescriptor::FillAbsolute(SECURITY_DESCRIPTOR* descriptor) const {
  *descriptor = {};
  descriptor->Revision = SECURITY_DESCRIPTOR_REVISION;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  // A present, protected DACL gives SE_DACL_PRESENT | SE_DACL_PROTECTED. Without a DACL, its flags
  // are dropped even if they are set.
  if (dacl_) {
    control |= SE_DACL_PRESENT;
    if (dacl_protected_) control |= SE_DACL_PROTECTED;
    if (dacl_auto_inherited_) control |= SE_DACL_AUTO_INHERITED;
  }
  if (sacl_) {
    control |= SE_SACL_PRESENT;
    if (sacl_protected_) control |= SE_SACL_PROTECTED;
    if (sacl_auto_inherited_) control |= SE_SACL_AUTO_INHERITED;
  }
  descriptor->Control = control;
  descriptor->Owner = SidOrNull(owner_);
  descriptor->Group = SidOrNull(group_);
  descriptor->Sacl = AclOrNull(sacl_);
  descriptor->Dacl = AclOrNull(dacl_);
}

std::optional<std::wstring> SecurityDescriptor::ToSddl(
    SECURITY_INFORMATION security_info) const {
  const SecurityDescriptor copy = Clone();
  SECURITY_DESCRIPTOR absolute;
  copy.FillAbsolute(&absolute);
  wchar_t* text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          &absolute, SDDL_REVISION_1, security_info, &text, nullptr)) {
    return std::nullopt;
  }
  // The text is copied out so the system's buffer can be freed with LocalFree straight away.
  std::wstring result(text);
  ::LocalFree(text);
  return result;
}

SECURITY_INFORMATION SecurityDescriptor::SecurityInformationForWrite(
    SECURITY_INFORMATION info) const {
  // Clears the top four bits, where the PROTECTED and UNPROTECTED flags live, so this object's
  // flags replace whatever the caller passed. For example, DACL_SECURITY_INFORMATION on a
  // protected DACL gains PROTECTED_DACL_SECURITY_INFORMATION.
  info &= 0x0FFFFFFF;
  if (info & DACL_SECURITY_INFORMATION) {
    info |= dacl_protected_ ? PROTECTED_DACL_SECURITY_INFORMATION
                            : UNPROTECTED_DACL_SECURITY_INFORMATION;
  }
  if (info & SACL_SECURITY_INFORMATION) {
    info |= sacl_protected_ ? PROTECTED_SACL_SECURITY_INFORMATION
                            : UNPROTECTED_SACL_SECURITY_INFORMATION;
  }
  return info;
}

bool SecurityDescriptor::WriteToFile(const FilePath& path,
                                     SECURITY_INFORMATION security_info) const {
  return WriteToNamedObject(path.value(), SecurityObjectKind::kFile,
                            security_info);
}

bool SecurityDescriptor::WriteToNamedObject(
    const std::wstring& name, SecurityObjectKind kind,
    SECURITY_INFORMATION security_info) const {
  // The system call may not change this object through the pointers.
  const SecurityDescriptor copy = Clone();
  // SetNamedSecurityInfoW takes a non-const string, so it is given a writable copy.
  std::wstring writable_name = name;
  const DWORD error = ::SetNamedSecurityInfoW(
      writable_name.data(), ToWindowsObjectType(kind),
      SecurityInformationForWrite(security_info), SidOrNull(copy.owner_),
      SidOrNull(copy.group_), AclOrNull(copy.dacl_), AclOrNull(copy.sacl_));
  // The returned error code is moved into the last error, as in FromFile.
  if (error != ERROR_SUCCESS) {
    ::SetLastError(error);
    return false;
  }
  return true;
}

bool SecurityDescriptor::WriteToObjectHandle(
    HANDLE handle, SecurityObjectKind kind,
    SECURITY_INFORMATION security_info) const {
  const SecurityDescriptor copy = Clone();
  const DWORD error = ::SetSecurityInfo(
      handle, ToWindowsObjectType(kind),
      SecurityInformationForWrite(security_info), SidOrNull(copy.owner_),
      SidOrNull(copy.group_), AclOrNull(copy.dacl_), AclOrNull(copy.sacl_));
  if (error != ERROR_SUCCESS) {
    ::SetLastError(error);
    return false;
  }
  return true;
}

bool SecurityDescriptor::SetDaclEntryList(
    const std::vector<AclEntry>& entries) {
  // With no DACL, an empty one is made first, and it stays even if SetEntries then fails.
  if (!dacl_) dacl_ = AccessList();
  return dacl_->SetEntries(entries);
}

bool SecurityDescriptor::SetDaclEntry(const SecurityId& sid, AclEntryMode mode,
                                      uint32_t access_mask,
                                      uint32_t inheritance) {
  return SetDaclEntryList({AclEntry{sid, mode, access_mask, inheritance}});
}

bool SecurityDescriptor::SetDaclEntryWellKnown(WellKnownSidKind kind,
                                               AclEntryMode mode,
                                               uint32_t access_mask,
                                               uint32_t inheritance) {
  return SetDaclEntry(SecurityId::FromWellKnown(kind), mode, access_mask,
                      inheritance);
}

bool SecurityDescriptor::SetDaclEntryForTokenUser(const SecurityToken& token,
                                                  AclEntryMode mode,
                                                  uint32_t access_mask,
                                                  uint32_t inheritance) {
  return SetDaclEntry(token.User(), mode, access_mask, inheritance);
}

}  // namespace base::win
