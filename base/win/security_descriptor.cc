#include "base/win/security_descriptor.h"

#include <aclapi.h>

#include <cstring>

#include "base/check.h"
#include "base/files/file_path.h"

namespace base::win {
namespace {

std::vector<DWORD> CopyAcl(const ACL* acl) {
  std::vector<DWORD> bytes((acl->AclSize + sizeof(DWORD) - 1) / sizeof(DWORD));
  std::memcpy(bytes.data(), acl, acl->AclSize);
  return bytes;
}

SE_OBJECT_TYPE ToWindowsObjectType(SecurityObjectType type) {
  switch (static_cast<int>(type)) {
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

}  // namespace

std::optional<SecurityDescriptor> SecurityDescriptor::FromFile(
    const FilePath& path, SECURITY_INFORMATION security_info) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  const DWORD error = ::GetNamedSecurityInfoW(
      path.value().c_str(), SE_FILE_OBJECT, security_info, nullptr, nullptr,
      &dacl, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) {
    ::SetLastError(error);
    return std::nullopt;
  }
  SecurityDescriptor result;
  if (dacl) result.dacl_ = CopyAcl(dacl);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (::GetSecurityDescriptorControl(descriptor, &control, &revision))
    result.dacl_protected_ = (control & SE_DACL_PROTECTED) != 0;
  ::LocalFree(descriptor);
  return result;
}

bool SecurityDescriptor::SetDaclEntries(
    const std::vector<ExplicitAccessEntry>& entries) {
  std::vector<EXPLICIT_ACCESS_W> access(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const ExplicitAccessEntry& entry = entries[i];
    const int mode = static_cast<int>(entry.mode);
    CHECK(mode >= 0 && mode <= 3);
    access[i].grfAccessPermissions = entry.access_mask;
    // GRANT_ACCESS, SET_ACCESS, DENY_ACCESS and REVOKE_ACCESS follow
    // NOT_USED_ACCESS in the Windows enumeration.
    access[i].grfAccessMode = static_cast<ACCESS_MODE>(mode + 1);
    access[i].grfInheritance = entry.inheritance;
    ::BuildTrusteeWithSidW(&access[i].Trustee, entry.sid.GetPSID());
  }

  std::vector<DWORD> empty;
  if (!dacl_) {
    empty.resize(sizeof(ACL) / sizeof(DWORD) + 1);
    CHECK(::InitializeAcl(reinterpret_cast<PACL>(empty.data()),
                          static_cast<DWORD>(empty.size() * sizeof(DWORD)),
                          ACL_REVISION));
  }
  PACL old_acl = dacl_ ? dacl() : reinterpret_cast<PACL>(empty.data());
  PACL new_acl = nullptr;
  const DWORD error = ::SetEntriesInAclW(static_cast<ULONG>(access.size()),
                                         access.data(), old_acl, &new_acl);
  if (error != ERROR_SUCCESS) {
    ::SetLastError(error);
    return false;
  }
  dacl_ = CopyAcl(new_acl);
  ::LocalFree(new_acl);
  return true;
}

PACL SecurityDescriptor::dacl() const {
  return dacl_ ? reinterpret_cast<PACL>(const_cast<DWORD*>(dacl_->data()))
               : nullptr;
}

SECURITY_INFORMATION SecurityDescriptor::WithProtection(
    SECURITY_INFORMATION info) const {
  if (info & DACL_SECURITY_INFORMATION) {
    info |= dacl_protected_ ? PROTECTED_DACL_SECURITY_INFORMATION
                            : UNPROTECTED_DACL_SECURITY_INFORMATION;
  }
  return info;
}

bool SecurityDescriptor::WriteToFile(const FilePath& path,
                                     SECURITY_INFORMATION security_info) const {
  std::wstring name = path.value();
  const DWORD error = ::SetNamedSecurityInfoW(
      name.data(), SE_FILE_OBJECT, WithProtection(security_info), nullptr,
      nullptr, dacl(), nullptr);
  if (error != ERROR_SUCCESS) {
    ::SetLastError(error);
    return false;
  }
  return true;
}

bool SecurityDescriptor::WriteToHandle(
    HANDLE handle, SecurityObjectType object_type,
    SECURITY_INFORMATION security_info) const {
  const DWORD error = ::SetSecurityInfo(
      handle, ToWindowsObjectType(object_type), WithProtection(security_info),
      nullptr, nullptr, dacl(), nullptr);
  if (error != ERROR_SUCCESS) {
    ::SetLastError(error);
    return false;
  }
  return true;
}

}  // namespace base::win
