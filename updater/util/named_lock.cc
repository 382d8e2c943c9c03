/*
 * Builds the names and security of the updater's named kernel objects and takes cross-process
 * mutexes with them. GetNamedObjectAttributes fills a record owned by the caller, and its security
 * attributes point at a descriptor copy held in that same record. AcquireNamedLock therefore keeps
 * the record on its stack for the whole Acquire call. User scope asks GetCurrentProcessUser for
 * the SID that tells users apart, and the setup mutex name carries the build version.
 */
#include "updater/util/named_lock.h"

#include <windows.h>

#include <vector>

#include "base/check.h"
#include "base/utf_string_conversions.h"
#include "base/win/access_token.h"
#include "build_version.h"

namespace updater {
namespace {

constexpr wchar_t kGlobalPrefix[] = L"Global\\G";
constexpr char kSetupMutex[] = "{25569F82-3B67-4185-8127-88E4CF803680}";

// Owner and group Administrators; full access for SYSTEM and Administrators.
constexpr wchar_t kAdminsOnlySddl[] = L"O:BAG:BAD:(A;;GA;;;SY)(A;;GA;;;BA)";

std::optional<base::win::SecurityDescriptor> AdminsOnlyDescriptor() {
  return base::win::SecurityDescriptor::FromSddl(kAdminsOnlySddl);
}

// Owner and primary group come from the process token, and the DACL grants GENERIC_ALL to the
// token's user. A missing token or a failed DACL entry yields no descriptor.
std::optional<base::win::SecurityDescriptor> CurrentUserDescriptor() {
  std::optional<base::win::SecurityToken> token =
      base::win::SecurityToken::FromCurrentProcess();
  if (!token) return std::nullopt;
  base::win::SecurityDescriptor descriptor;
  descriptor.set_owner(token->Owner());
  descriptor.set_group(token->PrimaryGroup());
  if (!descriptor.SetDaclEntryForTokenUser(
          *token, base::win::AclEntryMode::kGrant, GENERIC_ALL, 0)) {
    return std::nullopt;
  }
  return descriptor;
}

}  // namespace

NamedObjectAttributes::NamedObjectAttributes() = default;
NamedObjectAttributes::~NamedObjectAttributes() = default;

void GetNamedObjectAttributes(const wchar_t* base_name, UpdaterScope scope,
                              NamedObjectAttributes& attributes) {
  CHECK(base_name);
  attributes.name = std::wstring(kGlobalPrefix) + base_name;
  switch (scope) {
    case UpdaterScope::kSystem:
      attributes.descriptor = AdminsOnlyDescriptor();
      break;
    case UpdaterScope::kUser: {
      std::wstring sid;
      // If the SID cannot be read, the name carries no SID and is then the same as the
      // system-scope name.
      if (SUCCEEDED(GetCurrentProcessUser(nullptr, nullptr, &sid))) {
        attributes.name += sid;
      }
      attributes.descriptor = CurrentUserDescriptor();
      break;
    }
    default:
      CHECK(false) << "scope " << static_cast<int>(scope);
  }
  // Cleared first so that, without a descriptor, the attributes stay zero. FillAbsolute copies the
  // descriptor into the record's absolute form, which is what lpSecurityDescriptor points to.
  attributes.security_attributes = {};
  if (!attributes.descriptor) return;
  attributes.descriptor->FillAbsolute(&attributes.absolute_descriptor);
  attributes.security_attributes.nLength = sizeof(SECURITY_ATTRIBUTES);
  attributes.security_attributes.lpSecurityDescriptor =
      &attributes.absolute_descriptor;
  attributes.security_attributes.bInheritHandle = FALSE;
}

HRESULT GetCurrentProcessUser(std::wstring* name, std::wstring* domain,
                              std::wstring* sid) {
  std::optional<base::win::SecurityToken> token =
      base::win::SecurityToken::FromCurrentProcess();
  if (!token) {
    const DWORD error = ::GetLastError();
    // Falls back to E_FAIL when the failure left no error code.
    return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
  }
  const base::win::SecurityId user = token->User();
  std::optional<std::wstring> sid_text = user.ToStringSid();
  if (!sid_text) return E_FAIL;
  if (sid) *sid = *sid_text;
  // The account lookup runs only when a name or domain is asked for; the SID output is already set
  // by this point.
  if (!name && !domain) return S_OK;

  // The first LookupAccountSidW call, made without buffers, only reports the sizes needed,
  // terminators included. If either size is zero, the outputs stay unset and the result is still
  // S_OK.
  DWORD name_size = 0;
  DWORD domain_size = 0;
  SID_NAME_USE use;
  ::LookupAccountSidW(nullptr, user.SidPointer(), nullptr, &name_size, nullptr,
                      &domain_size, &use);
  if (name_size == 0 || domain_size == 0) return S_OK;
  std::vector<wchar_t> name_buffer(name_size);
  std::vector<wchar_t> domain_buffer(domain_size);
  if (!::LookupAccountSidW(nullptr, user.SidPointer(), name_buffer.data(),
                           &name_size, domain_buffer.data(), &domain_size,
                           &use)) {
    // A failed second lookup also leaves name and domain untouched and still reports success.
    return S_OK;
  }
  if (name) *name = name_buffer.data();
  if (domain) *domain = domain_buffer.data();
  return S_OK;
}

std::string GetSetupMutexName() {
  // The build version is appended so that each updater version has its own setup mutex: the GUID,
  // then ".", then the version.
  return std::string(kSetupMutex) + "." + NORV_BUILD_VERSION;
}

std::unique_ptr<named_system_lock::NamedSystemLock> AcquireNamedLock(
    std::string_view base_name, UpdaterScope scope, base::TimeDelta wait) {
  NamedObjectAttributes attributes;
  GetNamedObjectAttributes(base::Utf8ToWide(base_name).c_str(), scope,
                           attributes);
  // Without a descriptor, null attributes give the mutex default security. The record lives until
  // this call returns, as the pointer into it requires.
  return named_system_lock::NamedSystemLock::Acquire(
      attributes.name,
      attributes.descriptor ? &attributes.security_attributes : nullptr, wait);
}

}  // namespace updater
