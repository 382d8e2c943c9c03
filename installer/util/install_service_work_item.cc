/*
 * Installs or upgrades a Windows service through the service control manager and registers it as a
 * COM local server, reversibly. InstallServiceWorkItem forwards Do and Rollback to
 * InstallServiceWorkItemImpl. The impl opens the manager and upgrades the service found under the
 * current name or creates one. When that fails, it creates a fresh service under a time-stamped
 * name recorded in the registry, and keeps or deletes the old one. COM registry entries are queued
 * in a WorkItemList and undone with it. Every manager call goes through ScmCalls and records its
 * outcome in a sparse histogram.
 */
#include "installer/util/install_service_work_item.h"

#include <windows.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "base/metrics/histogram_functions.h"
#include "base/string_util.h"
#include "base/time/time.h"
#include "base/utf_string_conversions.h"
#include "base/win/registry.h"
#include "base/win/win_util.h"
#include "installer/util/registry_work_items.h"
#include "installer/util/work_item_list.h"

namespace installer {
namespace {

// DELETE | SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG.
constexpr DWORD kServiceAccess =
    DELETE | SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG;
// A fixed buffer for QueryServiceConfigW; a configuration that needs more makes the query fail,
// and the needed size it reports is not used.
constexpr DWORD kQueryConfigBufferSize = 8192;
constexpr wchar_t kTypeLibMarshaler[] =
    L"{00020424-0000-0000-C000-000000000046}";
// "RPCSS" as a multi-string.
constexpr wchar_t kDependencies[] = L"RPCSS\0";
// Five letters, the embedded NUL and the literal's own terminator make seven characters, ending in
// the double NUL a multi-string needs.
constexpr size_t kDependenciesLength = 7;

// Records to Setup.Install.SCM.<operation>.Result the sample 0 on success, else the Windows error
// code.
void RecordScmResult(std::string_view operation, bool succeeded, DWORD error) {
  base::RecordSparseSample(
      std::string("Setup.Install.SCM.") + std::string(operation) + ".Result",
      succeeded ? 0 : static_cast<int32_t>(error));
}

// An empty string becomes nullptr, which the service APIs take as no value, and
// ChangeServiceConfigW as leave unchanged.
const wchar_t* OrNull(const std::wstring& text) {
  return text.empty() ? nullptr : text.c_str();
}

std::string Utf8(const std::wstring& text) { return base::WideToUtf8(text); }

// The registry path without trailing separators.
std::wstring KeyPath(const std::wstring& path) {
  // For instance a path ending in two backslashes loses both; a path of only backslashes becomes
  // empty.
  std::wstring trimmed = path;
  while (!trimmed.empty() && trimmed.back() == L'\\') trimmed.pop_back();
  return trimmed;
}

bool EqualsIgnoringCase(const std::wstring& a, const std::wstring& b) {
  // Lengths are checked first; CompareStringOrdinal then compares code points with case ignored,
  // so C:\A.exe and c:\a.EXE match.
  return a.size() == b.size() &&
         ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// A multi-string copied from a NUL-separated list; an absent or empty list
// gives a lone NUL.
std::wstring MultiString(const wchar_t* list) {
  // Each entry keeps its NUL and one more NUL ends the list: entries A and B give A, NUL, B, NUL,
  // NUL.
  std::wstring result;
  if (list) {
    for (const wchar_t* entry = list; *entry; entry += wcslen(entry) + 1) {
      result.append(entry);
      result.push_back(L'\0');
    }
  }
  result.push_back(L'\0');
  return result;
}

}  // namespace

ScmCalls::~ScmCalls() = default;

SC_HANDLE ScmCalls::OpenSCManager(DWORD access) {
  return ::OpenSCManagerW(nullptr, nullptr, access);
}

SC_HANDLE ScmCalls::OpenService(SC_HANDLE manager, const std::wstring& name,
                                DWORD access) {
  return ::OpenServiceW(manager, name.c_str(), access);
}

SC_HANDLE ScmCalls::CreateService(SC_HANDLE manager, const std::wstring& name,
                                  const ServiceConfig& config, DWORD access) {
  // The load order group, tag, account and password are not set.
  return ::CreateServiceW(
      manager, name.c_str(), OrNull(config.display_name), access, config.type,
      config.start_type, config.error_control, OrNull(config.command_line),
      nullptr, nullptr, OrNull(config.dependencies), nullptr, nullptr);
}

bool ScmCalls::QueryServiceConfig(SC_HANDLE service, ServiceConfig& config) {
  std::vector<BYTE> buffer(kQueryConfigBufferSize);
  auto* query = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  DWORD needed = 0;
  if (!::QueryServiceConfigW(service, query, kQueryConfigBufferSize, &needed)) {
    return false;
  }
  config.type = query->dwServiceType;
  config.start_type = query->dwStartType;
  config.error_control = query->dwErrorControl;
  // Null strings from the query are stored as empty, which OrNull turns back into nullptr when the
  // configuration is reapplied.
  config.command_line = query->lpBinaryPathName ? query->lpBinaryPathName : L"";
  config.dependencies = MultiString(query->lpDependencies);
  config.display_name = query->lpDisplayName ? query->lpDisplayName : L"";
  return true;
}

bool ScmCalls::ChangeServiceConfig(SC_HANDLE service,
                                   const ServiceConfig& config) {
  // Empty string fields pass nullptr so ChangeServiceConfigW leaves them as they are; the numeric
  // fields are passed as given.
  return ::ChangeServiceConfigW(service, config.type, config.start_type,
                                config.error_control,
                                OrNull(config.command_line), nullptr, nullptr,
                                OrNull(config.dependencies), nullptr, nullptr,
                                OrNull(config.display_name)) != 0;
}

bool ScmCalls::ChangeServiceDescription(SC_HANDLE service,
                                        const std::wstring& description) {
  SERVICE_DESCRIPTIONW info = {const_cast<wchar_t*>(description.c_str())};
  return ::ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &info) !=
         0;
}

bool ScmCalls::DeleteService(SC_HANDLE service) {
  return ::DeleteService(service) != 0;
}

// Does the work of one `InstallServiceWorkItem`; see there.
class InstallServiceWorkItemImpl {
 public:
  // Trailing backslashes are trimmed from registry_path; com_registration_ starts as an empty list
  // that InstallComServer fills.
  InstallServiceWorkItemImpl(const std::wstring& service_name,
                             const std::wstring& display_name,
                             const std::wstring& description, DWORD start_type,
                             const base::CommandLine& service_command_line,
                             const base::CommandLine& com_service_command_line,
                             const std::wstring& registry_path,
                             const std::vector<GUID>& clsids,
                             const std::vector<GUID>& iids)
      : com_registration_(WorkItem::CreateWorkItemList()),
        service_name_(service_name),
        display_name_(display_name),
        description_(description),
        start_type_(start_type),
        service_command_line_(service_command_line),
        com_service_command_line_(com_service_command_line),
        registry_path_(KeyPath(registry_path)),
        clsids_(clsids),
        iids_(iids) {}
  InstallServiceWorkItemImpl(const InstallServiceWorkItemImpl&) = delete;
  InstallServiceWorkItemImpl& operator=(const InstallServiceWorkItemImpl&) =
      delete;
  // Runs DeleteKeptService before closing the remaining handles, so a kept previous service is
  // deleted only when Do succeeded without a later rollback.
  ~InstallServiceWorkItemImpl() {
    DeleteKeptService();
    CloseHandle(service_);
    CloseHandle(scm_);
  }

  bool Do() {
    // The COM registration runs only after the service step succeeded; done_ gates the deletion of
    // a kept previous service.
    done_ = InstallOrUpgradeService() && InstallComServer();
    return done_;
  }
  void Rollback();
  bool DeleteServiceAndRegistration();

 private:
  // Nulls the handle as it closes it, so a second call does nothing.
  static void CloseHandle(SC_HANDLE& handle) {
    if (handle) ::CloseServiceHandle(std::exchange(handle, nullptr));
  }

  bool OpenScm(DWORD access);
  bool InstallOrUpgradeService();
  bool InstallNewService();
  bool UpgradeService();
  bool CreateServiceFromConfig(const ServiceConfig& config);
  bool GetServiceConfig(ServiceConfig& config);
  bool ChangeServiceConfig(const ServiceConfig& config);
  void SetDescription();
  // Closes `service` in all cases.
  bool DeleteServiceThroughHandle(SC_HANDLE service);
  bool InstallComServer();
  // Deletes the previous service that a successful `Do` kept; nothing once
  // it was rolled back.
  void DeleteKeptService();

  ServiceConfig MakeConfig() const;
  std::wstring GetCurrentServiceName() const;
  bool SetServiceName(const std::wstring& name) const;
  bool CreateAndSetServiceName() const;

  // Holds the registry work items queued by InstallComServer, rolled back first in Rollback.
  std::unique_ptr<WorkItemList> com_registration_;
  const std::wstring service_name_;
  const std::wstring display_name_;
  const std::wstring description_;
  const DWORD start_type_;
  const base::CommandLine service_command_line_;
  const base::CommandLine com_service_command_line_;
  const std::wstring registry_path_;
  const std::vector<GUID> clsids_;
  const std::vector<GUID> iids_;

  SC_HANDLE scm_ = nullptr;
  SC_HANDLE service_ = nullptr;
  // Set when an upgrade changed the existing service's configuration; rollback then reapplies
  // previous_config_.
  bool rollback_existing_service_ = false;
  // Set once this item created a service; rollback then deletes it.
  bool rollback_new_service_ = false;
  // Saved whenever an upgrade read the service's configuration.
  bool previous_config_saved_ = false;
  ServiceConfig previous_config_;
  // The name in use before Do switched to a fresh one; empty when no switch happened.
  std::wstring previous_service_name_;
  // The previous service still exists or no previous service was open, so rollback only points the
  // recorded name back.
  bool previous_service_kept_ = false;
  // The previous service that `Do` kept because rollback could not make it
  // again; open until the item is done with.
  SC_HANDLE kept_service_ = nullptr;
  // `Do` succeeded and no rollback followed.
  bool done_ = false;
};

bool InstallServiceWorkItemImpl::OpenScm(DWORD access) {
  scm_ = GetScmCalls().OpenSCManager(access);
  // Read at once, since RecordScmResult may change the last error; it is restored before PLOG,
  // which reports the current one.
  const DWORD error = ::GetLastError();
  RecordScmResult("OpenSCManager", scm_ != nullptr, error);
  if (!scm_) {
    ::SetLastError(error);
    PLOG(ERROR) << "::OpenSCManager Failed";
  }
  return scm_ != nullptr;
}

bool InstallServiceWorkItemImpl::InstallOrUpgradeService() {
  // Creation rights are asked for because the service may have to be made.
  if (!OpenScm(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE)) return false;

  const std::wstring name = GetCurrentServiceName();
  // The name comes from the registry when an earlier run stored one, otherwise from service_name_.
  service_ = GetScmCalls().OpenService(scm_, name, kServiceAccess);
  const DWORD open_error = ::GetLastError();
  RecordScmResult("OpenService", service_ != nullptr, open_error);
  if (service_) {
    if (UpgradeService()) return true;
    LOG(ERROR) << "Failed to upgrade service " << Utf8(name);
  } else {
    NORV_LAZY_STREAM(
        ::logging::SystemErrorLogMessage(__FILE__, __LINE__, -1, open_error)
            .Stream(),
        VLOG_IS_ON(1))
        << "Attempting to install new service following failure to open";
    if (InstallNewService()) return true;
    PLOG(ERROR) << "Failed to install service " << Utf8(name);
  }

  // The service cannot be used as it is: make a new one under a new name.
  previous_service_name_ = name;
  if (!CreateAndSetServiceName())
    LOG(ERROR) << "Failed to create and set unique service name";
  // Detached so that CreateServiceFromConfig, which closes service_, does not close the previous
  // service's handle.
  SC_HANDLE previous = std::exchange(service_, nullptr);
  if (!InstallNewService()) {
    PLOG(ERROR) << "Failed to install service with new name "
                << Utf8(GetCurrentServiceName());
    // The previous service is left untouched when no replacement could be made.
    CloseHandle(previous);
    return false;
  }
  // Without its configuration the previous service could not be made again
  // on rollback: keep it while a rollback may come, and delete it once the
  // item is done with.
  if (previous && !previous_config_saved_) {
    kept_service_ = previous;
    previous_service_kept_ = true;
    return true;
  }
  // When no previous service was open or its deletion fails, it counts as kept, so rollback
  // restores its name instead of recreating it.
  if (!DeleteServiceThroughHandle(previous)) previous_service_kept_ = true;
  return true;
}

ServiceConfig InstallServiceWorkItemImpl::MakeConfig() const {
  ServiceConfig config;
  config.type = SERVICE_WIN32_OWN_PROCESS;
  config.start_type = start_type_;
  config.error_control = SERVICE_ERROR_NORMAL;
  config.command_line = service_command_line_.ToCommandLineText();
  config.dependencies.assign(kDependencies, kDependenciesLength);
  // The current service name is appended: display name Updater and name svc1 give Updater (svc1);
  // Rollback relies on this suffix.
  config.display_name = display_name_ + L" (" + GetCurrentServiceName() + L")";
  return config;
}

bool InstallServiceWorkItemImpl::InstallNewService() {
  if (!CreateServiceFromConfig(MakeConfig())) return false;
  // Set only after creation succeeds; a failed description does not fail the install.
  rollback_new_service_ = true;
  SetDescription();
  return true;
}

bool InstallServiceWorkItemImpl::CreateServiceFromConfig(
    const ServiceConfig& config) {
  const std::wstring name = GetCurrentServiceName();
  SC_HANDLE service =
      GetScmCalls().CreateService(scm_, name, config, kServiceAccess);
  const DWORD error = ::GetLastError();
  RecordScmResult("CreateService", service != nullptr, error);
  if (!service) {
    ::SetLastError(error);
    PLOG(WARNING) << "Failed to create service " << Utf8(name);
    return false;
  }
  // Replaces and closes any handle held before.
  CloseHandle(service_);
  service_ = service;
  return true;
}

bool InstallServiceWorkItemImpl::UpgradeService() {
  ServiceConfig current;
  if (!GetServiceConfig(current)) return false;
  // Saved before any change, so rollback can reapply it or recreate the service from it.
  previous_config_ = current;
  previous_config_saved_ = true;

  // Fields equal to the current ones are set to SERVICE_NO_CHANGE or cleared, which OrNull turns
  // into nullptr, so only differing fields are sent.
  ServiceConfig desired = MakeConfig();
  if (desired.type == current.type) desired.type = SERVICE_NO_CHANGE;
  if (desired.start_type == current.start_type)
    desired.start_type = SERVICE_NO_CHANGE;
  if (desired.error_control == current.error_control)
    desired.error_control = SERVICE_NO_CHANGE;
  if (EqualsIgnoringCase(desired.command_line, current.command_line))
    desired.command_line.clear();
  if (EqualsIgnoringCase(desired.display_name, current.display_name))
    desired.display_name.clear();
  if (desired.dependencies == current.dependencies)
    desired.dependencies.clear();

  bool result = false;
  if (!(desired == ServiceConfig())) {
    result = ChangeServiceConfig(desired);
    // Only a real change needs undoing on rollback.
    if (result) rollback_existing_service_ = true;
  } else {
    // Nothing to change: the call still confirms the service can be
    // changed.
    ServiceConfig unchanged;
    // Only the display name is passed, set to its current value, so the call alters nothing.
    unchanged.display_name = current.display_name;
    result = ChangeServiceConfig(unchanged);
  }
  // Runs whether or not the change succeeded; its own failure is only logged.
  SetDescription();
  return result;
}

bool InstallServiceWorkItemImpl::GetServiceConfig(ServiceConfig& config) {
  const bool ok = GetScmCalls().QueryServiceConfig(service_, config);
  const DWORD error = ::GetLastError();
  RecordScmResult("QueryServiceConfig", ok, error);
  if (!ok) {
    ::SetLastError(error);
    PLOG(ERROR) << "QueryServiceConfig failed "
                << Utf8(GetCurrentServiceName());
  }
  return ok;
}

bool InstallServiceWorkItemImpl::ChangeServiceConfig(
    const ServiceConfig& config) {
  const bool ok = GetScmCalls().ChangeServiceConfig(service_, config);
  const DWORD error = ::GetLastError();
  RecordScmResult("ChangeServiceConfig", ok, error);
  if (!ok) {
    ::SetLastError(error);
    PLOG(WARNING) << "Failed to change service config "
                  << Utf8(GetCurrentServiceName());
  }
  return ok;
}

void InstallServiceWorkItemImpl::SetDescription() {
  // An empty description leaves the service's description untouched.
  if (description_.empty()) return;
  const bool ok =
      GetScmCalls().ChangeServiceDescription(service_, description_);
  const DWORD error = ::GetLastError();
  RecordScmResult("ChangeServiceConfig2", ok, error);
  if (!ok) {
    ::SetLastError(error);
    PLOG(WARNING) << "Failed to set service description: "
                  << Utf8(GetCurrentServiceName()) << ": "
                  << Utf8(description_);
  }
}

bool InstallServiceWorkItemImpl::DeleteServiceThroughHandle(SC_HANDLE service) {
  // A null handle counts as a failed deletion.
  if (!service) return false;
  const bool ok = GetScmCalls().DeleteService(service);
  const DWORD error = ::GetLastError();
  RecordScmResult("DeleteService", ok, error);
  CloseHandle(service);
  if (ok) return true;
  ::SetLastError(error);
  PLOG(WARNING) << "DeleteService failed " << Utf8(GetCurrentServiceName());
  // A service already marked for deletion counts as deleted, though the call failed.
  return error == ERROR_SERVICE_MARKED_FOR_DELETE;
}

bool InstallServiceWorkItemImpl::InstallComServer() {
  const HKEY kRoot = HKEY_LOCAL_MACHINE;
  // Entries are only queued here; list.Do applies them all, and Rollback undoes them through
  // com_registration_.
  WorkItemList& list = *com_registration_;
  const std::wstring service_name = GetCurrentServiceName();
  const std::wstring service_parameters =
      com_service_command_line_.ArgumentsToText();
  // Each CLSID points to an AppID of the same GUID, whose LocalService names the current service;
  // ServiceParameters is written from the COM command line's arguments, or deleted when there are
  // none.
  for (const GUID& clsid : clsids_) {
    const std::wstring id = base::win::GuidToWideString(clsid);
    const std::wstring clsid_key = L"Software\\Classes\\CLSID\\" + id;
    const std::wstring appid_key = L"Software\\Classes\\AppID\\" + id;
    list.AddCreateRegKeyWorkItem(kRoot, clsid_key, 0);
    list.AddSetRegValueWorkItem(kRoot, clsid_key, 0, L"AppID", id, true);
    list.AddCreateRegKeyWorkItem(kRoot, appid_key, 0);
    list.AddSetRegValueWorkItem(kRoot, appid_key, 0, L"LocalService",
                                service_name, true);
    if (!service_parameters.empty()) {
      list.AddSetRegValueWorkItem(kRoot, appid_key, 0, L"ServiceParameters",
                                  service_parameters, true);
    } else {
      list.AddDeleteRegValueWorkItem(kRoot, appid_key, 0, L"ServiceParameters");
    }
  }

  const std::wstring program = service_command_line_.GetProgram().value();
  // Each IID is registered in both the 32-bit and 64-bit registry views with a proxy-stub CLSID
  // and a type library of the same GUID at version 1.0, whose win32 and win64 entries name the
  // service program.
  for (const GUID& iid : iids_) {
    const std::wstring id = base::win::GuidToWideString(iid);
    const std::wstring interface_key = L"Software\\Classes\\Interface\\" + id;
    for (const REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
      list.AddCreateRegKeyWorkItem(kRoot, interface_key + L"\\ProxyStubClsid32",
                                   view);
      list.AddSetRegValueWorkItem(kRoot, interface_key + L"\\ProxyStubClsid32",
                                  view, L"", kTypeLibMarshaler, true);
      list.AddCreateRegKeyWorkItem(kRoot, interface_key + L"\\TypeLib", view);
      list.AddSetRegValueWorkItem(kRoot, interface_key + L"\\TypeLib", view,
                                  L"", id, true);
      list.AddSetRegValueWorkItem(kRoot, interface_key + L"\\TypeLib", view,
                                  L"Version", L"1.0", true);
      list.AddSetRegValueWorkItem(kRoot, interface_key, view, L"",
                                  L"Interface " + id, true);
    }
    const std::wstring typelib_key =
        L"Software\\Classes\\TypeLib\\" + id + L"\\1.0";
    for (const wchar_t* platform : {L"\\0\\win32", L"\\0\\win64"}) {
      list.AddCreateRegKeyWorkItem(kRoot, typelib_key + platform, 0);
      list.AddSetRegValueWorkItem(kRoot, typelib_key + platform, 0, L"",
                                  program, true);
    }
    list.AddSetRegValueWorkItem(kRoot, typelib_key, 0, L"",
                                L"TypeLib for Interface " + id, true);
  }
  return list.Do();
}

void InstallServiceWorkItemImpl::DeleteKeptService() {
  if (!kept_service_) return;
  SC_HANDLE service = std::exchange(kept_service_, nullptr);
  // Without a successful Do that was not rolled back, the previous service may still be needed, so
  // only its handle is closed.
  if (!done_) {
    CloseHandle(service);
    return;
  }
  VLOG(1) << "Deleting the previous service " << Utf8(previous_service_name_);
  DeleteServiceThroughHandle(service);
}

void InstallServiceWorkItemImpl::Rollback() {
  // Cleared first so the destructor will not delete a kept previous service that rollback puts
  // back in use.
  done_ = false;
  com_registration_->Rollback();

  if (rollback_existing_service_) {
    // An upgrade creates no new service, so reapplying the saved configuration is all that is
    // left.
    ChangeServiceConfig(previous_config_);
    return;
  }
  if (!rollback_new_service_) return;

  // Deletes the service this item created and drops its handle.
  DeleteServiceThroughHandle(std::exchange(service_, nullptr));
  // No fresh name was taken, so the original name still applies.
  if (previous_service_name_.empty()) return;

  // The previous service still exists; pointing the recorded name back to it is enough.
  if (previous_service_kept_) {
    if (!SetServiceName(previous_service_name_)) {
      LOG(ERROR) << "Failed to restore service name to "
                 << Utf8(previous_service_name_);
    }
    return;
  }
  // Here the previous service was deleted, which happens only when its configuration was saved, so
  // it is made again under a fresh name.
  if (!CreateAndSetServiceName())
    LOG(ERROR) << "Failed to create and set unique service name";
  // The deleted service may live on until its process ends, keeping its
  // display name: a display name that carries the service's name follows
  // the new one, or the two would clash.
  ServiceConfig config = previous_config_;
  const std::wstring old_suffix = L" (" + previous_service_name_ + L")";
  // Previous name svcA with display name Updater (svcA) and new name svcB give Updater (svcB);
  // other display names are kept as they are.
  if (config.display_name.size() >= old_suffix.size() &&
      config.display_name.compare(
          config.display_name.size() - old_suffix.size(), old_suffix.size(),
          old_suffix) == 0) {
    config.display_name.resize(config.display_name.size() - old_suffix.size());
    config.display_name += L" (" + GetCurrentServiceName() + L")";
  }
  // Its result is not checked; rollback returns nothing to report it through.
  CreateServiceFromConfig(config);
}

bool InstallServiceWorkItemImpl::DeleteServiceAndRegistration() {
  // Registry entries are deleted first, whatever happens to the service; their results are not
  // checked.
  for (const GUID& clsid : clsids_) {
    const std::wstring id = base::win::GuidToWideString(clsid);
    DeleteRegistryKey(HKEY_LOCAL_MACHINE, L"Software\\Classes\\CLSID\\" + id,
                      0);
    DeleteRegistryKey(HKEY_LOCAL_MACHINE, L"Software\\Classes\\AppID\\" + id,
                      0);
  }
  for (const GUID& iid : iids_) {
    const std::wstring id = base::win::GuidToWideString(iid);
    for (const REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
      // Interface keys are removed in both registry views, TypeLib keys in the default view only,
      // matching where InstallComServer wrote them.
      DeleteRegistryKey(HKEY_LOCAL_MACHINE,
                        L"Software\\Classes\\Interface\\" + id, view);
    }
    DeleteRegistryKey(HKEY_LOCAL_MACHINE, L"Software\\Classes\\TypeLib\\" + id,
                      0);
  }

  // Connect access is enough, since no service is created here.
  if (!OpenScm(SC_MANAGER_CONNECT)) return false;
  const std::wstring name = GetCurrentServiceName();
  SC_HANDLE service = GetScmCalls().OpenService(scm_, name, kServiceAccess);
  RecordScmResult("OpenService", service != nullptr, ::GetLastError());
  // A service that cannot be opened, missing included, makes the deletion fail and leaves the name
  // value in place.
  if (!service) return false;
  if (!DeleteServiceThroughHandle(service)) return false;

  base::win::RegistryKey key;
  const LONG open = key.Open(HKEY_LOCAL_MACHINE, registry_path_.c_str(),
                             KEY_SET_VALUE | KEY_WOW64_32KEY);
  // An absent key means no name was stored, which counts as success.
  if (open != ERROR_SUCCESS)
    return open == ERROR_FILE_NOT_FOUND || open == ERROR_PATH_NOT_FOUND;
  // The value named after service_name_ holds the current name; removing it makes later runs fall
  // back to service_name_.
  const LONG deleted = key.DeleteValue(service_name_.c_str());
  return deleted == ERROR_SUCCESS || deleted == ERROR_FILE_NOT_FOUND ||
         deleted == ERROR_PATH_NOT_FOUND;
}

std::wstring InstallServiceWorkItemImpl::GetCurrentServiceName() const {
  base::win::RegistryKey key;
  std::wstring name;
  // The 32-bit registry view is read; a missing key, missing value or empty value falls back to
  // service_name_.
  if (key.Open(HKEY_LOCAL_MACHINE, registry_path_.c_str(),
               KEY_QUERY_VALUE | KEY_WOW64_32KEY) == ERROR_SUCCESS &&
      key.ReadValue(service_name_.c_str(), &name) == ERROR_SUCCESS &&
      !name.empty()) {
    return name;
  }
  return service_name_;
}

bool InstallServiceWorkItemImpl::SetServiceName(
    const std::wstring& name) const {
  base::win::RegistryKey key;
  // Creates the key when missing; the value named after service_name_ receives the new name.
  LONG result = key.Create(HKEY_LOCAL_MACHINE, registry_path_.c_str(),
                           KEY_SET_VALUE | KEY_WOW64_32KEY);
  if (result != ERROR_SUCCESS) {
    ::SetLastError(result);
    PLOG(ERROR) << "key.Open failed";
    return false;
  }
  result = key.WriteValue(service_name_.c_str(), name.c_str());
  if (result != ERROR_SUCCESS) {
    ::SetLastError(result);
    PLOG(ERROR) << "key.WriteValue failed";
    return false;
  }
  return true;
}

bool InstallServiceWorkItemImpl::CreateAndSetServiceName() const {
  // The suffix is the time's high and low 32 bits in unpadded lowercase hex: a file time of
  // 0x000001D900000ABC gives 1d9 then abc, so service_name_ svc becomes svc1d9abc.
  const uint64_t file_time = base::TimeToFileTime(base::TimeNow());
  wchar_t suffix[32];
  std::swprintf(suffix, std::size(suffix), L"%lx%lx",
                static_cast<unsigned long>(file_time >> 32),
                static_cast<unsigned long>(file_time & 0xFFFFFFFF));
  return SetServiceName(service_name_ + suffix);
}

InstallServiceWorkItem::InstallServiceWorkItem(
    const std::wstring& service_name, const std::wstring& display_name,
    const std::wstring& description, DWORD start_type,
    const base::CommandLine& service_command_line,
    const base::CommandLine& com_service_command_line,
    const std::wstring& registry_path, const std::vector<GUID>& clsids,
    const std::vector<GUID>& iids)
    : impl_(std::make_unique<InstallServiceWorkItemImpl>(
          service_name, display_name, description, start_type,
          service_command_line, com_service_command_line, registry_path, clsids,
          iids)) {}

InstallServiceWorkItem::~InstallServiceWorkItem() = default;

bool InstallServiceWorkItem::DoImpl() { return impl_->Do(); }

void InstallServiceWorkItem::RollbackImpl() { impl_->Rollback(); }

// static
bool InstallServiceWorkItem::DeleteService(const std::wstring& service_name,
                                           const std::wstring& registry_path,
                                           const std::vector<GUID>& clsids,
                                           const std::vector<GUID>& iids) {
  // Only the name, registry path and GUIDs matter for deletion, so the display name, description
  // and command lines are left empty and the start type disabled.
  InstallServiceWorkItemImpl impl(
      service_name, std::wstring(), std::wstring(), SERVICE_DISABLED,
      base::CommandLine::WithoutProgram(), base::CommandLine::WithoutProgram(),
      registry_path, clsids, iids);
  return impl.DeleteServiceAndRegistration();
}

}  // namespace installer
