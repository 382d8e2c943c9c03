/*
 * Builds installer work items that register the updater's COM interfaces, classes, ProgIDs and
 * Windows service, and checks that the interface keys exist. AddComServerWorkItems writes under
 * HKEY_CURRENT_USER for a per-user local server. AddComServiceWorkItems writes under
 * HKEY_LOCAL_MACHINE and installs a service. `is_internal` picks either the internal interface and
 * class set or the public set together with the legacy interfaces. Most functions only append to a
 * caller's WorkItemList, and the registry changes happen when that list's Do runs;
 * InstallComInterfaces builds and runs its own list.
 */
#include "updater/win/setup/com_registration.h"

#include <windows.h>

#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/command_line.h"
#include "base/logging.h"
#include "base/utf_string_conversions.h"
#include "base/win/registry.h"
#include "installer/util/install_service_work_item.h"
#include "installer/util/registry_work_items.h"
#include "installer/util/work_item.h"
#include "updater/app/server/win/idl/interface_ids.h"
#include "updater/app/server/win/idl/updater_idl.h"
#include "updater/tag.h"
#include "updater/updater_version.h"
#include "updater/util/registry_util.h"
#include "updater/util/system_util.h"
#include "updater/util/updater_paths.h"
#include "updater/util/win_util.h"
#include "updater/win/ui/l10n_util.h"

namespace updater {
namespace {

// Interface keys are written, checked and deleted in both the 32-bit and the 64-bit registry view.
constexpr REGSAM kBothViews[] = {KEY_WOW64_32KEY, KEY_WOW64_64KEY};

// Pairs an interface's IID with its name as a wide string: UPDATER_COM_INTERFACE(IAppWeb) expands
// to ComInterface { __uuidof(IAppWeb), L"IAppWeb" }, where `#` makes the name a string and `L##`
// makes it wide.
#define UPDATER_COM_INTERFACE(name) \
  ComInterface { __uuidof(name), L## #name }

// Any scope other than user or system stops the process.
void CheckScope(UpdaterScope scope) {
  CHECK(scope == UpdaterScope::kUser || scope == UpdaterScope::kSystem);
}

const char* ScopeText(UpdaterScope scope) {
  return scope == UpdaterScope::kSystem ? "System" : "User";
}

// The same ten interfaces are used in either scope, and GetPublicAndLegacyInterfaces appends them
// to both scope lists.
std::vector<ComInterface> LegacyNeutralInterfaces() {
  return {
      UPDATER_COM_INTERFACE(IAppBundleWeb),
      UPDATER_COM_INTERFACE(IAppWeb),
      UPDATER_COM_INTERFACE(IAppCommandWeb),
      UPDATER_COM_INTERFACE(IAppVersionWeb),
      UPDATER_COM_INTERFACE(ICurrentState),
      UPDATER_COM_INTERFACE(IPendraUpdate3Web),
      UPDATER_COM_INTERFACE(IPolicyStatus),
      UPDATER_COM_INTERFACE(IPolicyStatus2),
      UPDATER_COM_INTERFACE(IPolicyStatus3),
      UPDATER_COM_INTERFACE(IPolicyStatusValue),
  };
}

// The result lives in the caller's `storage`, so callers can loop over the returned reference. A
// reference into a local vector would dangle before the range-for starts.
const std::vector<ComInterface>& ChosenInterfaces(
    UpdaterScope scope, bool is_internal, std::vector<ComInterface>& storage) {
  storage = is_internal ? GetInternalInterfaces(scope)
                        : GetPublicAndLegacyInterfaces(scope);
  return storage;
}

// Command line stored under LocalServer32: the program, the `server` switch, and `service` set to
// "update-internal" or "update".
base::CommandLine ComServerCommandLine(const base::FilePath& program,
                                       bool is_internal) {
  base::CommandLine command_line = base::CommandLine::FromProgram(program);
  command_line.AppendSwitch("server");
  command_line.AppendSwitchWithTextValue(
      "service", is_internal ? "update-internal" : "update");
  return command_line;
}

// Command line for the service program: the `system` and `windows-service` switches plus the same
// `service` value as the local server.
base::CommandLine ComServiceCommandLine(const base::FilePath& program,
                                        bool is_internal) {
  base::CommandLine command_line = base::CommandLine::FromProgram(program);
  command_line.AppendSwitch("system");
  command_line.AppendSwitch("windows-service");
  command_line.AppendSwitchWithTextValue(
      "service", is_internal ? "update-internal" : "update");
  return command_line;
}

}  // namespace

std::vector<ComInterface> GetInternalInterfaces(UpdaterScope scope) {
  CheckScope(scope);
  if (scope == UpdaterScope::kSystem) {
    return {UPDATER_COM_INTERFACE(IUpdaterInternalSystem),
            UPDATER_COM_INTERFACE(IUpdaterInternalCallbackSystem)};
  }
  return {UPDATER_COM_INTERFACE(IUpdaterInternalUser),
          UPDATER_COM_INTERFACE(IUpdaterInternalCallbackUser)};
}

// The system list holds 23 entries, including the four process-launcher interfaces, and the user
// list holds 19. With the ten legacy interfaces appended, that gives 33 for system scope and 29
// for user scope.
std::vector<ComInterface> GetPublicAndLegacyInterfaces(UpdaterScope scope) {
  CheckScope(scope);
  std::vector<ComInterface> interfaces;
  if (scope == UpdaterScope::kSystem) {
    interfaces = {
        UPDATER_COM_INTERFACE(IUpdateStateSystem),
        UPDATER_COM_INTERFACE(IUpdaterSystem),
        UPDATER_COM_INTERFACE(IUpdater2System),
        UPDATER_COM_INTERFACE(ICompleteStatusSystem),
        UPDATER_COM_INTERFACE(IUpdaterObserverSystem),
        UPDATER_COM_INTERFACE(IUpdaterCallbackSystem),
        UPDATER_COM_INTERFACE(IUpdaterAppStateSystem),
        UPDATER_COM_INTERFACE(IUpdaterAppStatesCallbackSystem),
        UPDATER_COM_INTERFACE(IAppVersionWebSystem),
        UPDATER_COM_INTERFACE(ICurrentStateSystem),
        UPDATER_COM_INTERFACE(IPendraUpdate3WebSystem),
        UPDATER_COM_INTERFACE(IAppBundleWebSystem),
        UPDATER_COM_INTERFACE(IAppWebSystem),
        UPDATER_COM_INTERFACE(IAppCommandWebSystem),
        UPDATER_COM_INTERFACE(IPolicyStatusSystem),
        UPDATER_COM_INTERFACE(IPolicyStatus2System),
        UPDATER_COM_INTERFACE(IPolicyStatus3System),
        UPDATER_COM_INTERFACE(IPolicyStatus4System),
        UPDATER_COM_INTERFACE(IPolicyStatusValueSystem),
        UPDATER_COM_INTERFACE(IProcessLauncher),
        UPDATER_COM_INTERFACE(IProcessLauncherSystem),
        UPDATER_COM_INTERFACE(IProcessLauncher2),
        UPDATER_COM_INTERFACE(IProcessLauncher2System),
    };
  } else {
    interfaces = {
        UPDATER_COM_INTERFACE(IUpdateStateUser),
        UPDATER_COM_INTERFACE(IUpdaterUser),
        UPDATER_COM_INTERFACE(IUpdater2User),
        UPDATER_COM_INTERFACE(ICompleteStatusUser),
        UPDATER_COM_INTERFACE(IUpdaterObserverUser),
        UPDATER_COM_INTERFACE(IUpdaterCallbackUser),
        UPDATER_COM_INTERFACE(IUpdaterAppStateUser),
        UPDATER_COM_INTERFACE(IUpdaterAppStatesCallbackUser),
        UPDATER_COM_INTERFACE(IAppVersionWebUser),
        UPDATER_COM_INTERFACE(ICurrentStateUser),
        UPDATER_COM_INTERFACE(IPendraUpdate3WebUser),
        UPDATER_COM_INTERFACE(IAppBundleWebUser),
        UPDATER_COM_INTERFACE(IAppWebUser),
        UPDATER_COM_INTERFACE(IAppCommandWebUser),
        UPDATER_COM_INTERFACE(IPolicyStatusUser),
        UPDATER_COM_INTERFACE(IPolicyStatus2User),
        UPDATER_COM_INTERFACE(IPolicyStatus3User),
        UPDATER_COM_INTERFACE(IPolicyStatus4User),
        UPDATER_COM_INTERFACE(IPolicyStatusValueUser),
    };
  }
  for (ComInterface& entry : LegacyNeutralInterfaces())
    interfaces.push_back(std::move(entry));
  return interfaces;
}

std::wstring GetComIidRegistryPath(const IID& iid) {
  return L"Software\\Classes\\Interface\\" + StringFromGuid(iid);
}

std::wstring GetComTypeLibRegistryPath(const IID& iid) {
  return L"Software\\Classes\\TypeLib\\" + StringFromGuid(iid);
}

// In each view this writes the Interface key with the name as its default value, the
// ProxyStubClsid32 class, and a TypeLib link with version "1.0". The link holds the interface's
// own GUID, and the type library below is registered under that same GUID.
void AddInstallComInterfaceWorkItems(HKEY root,
                                     const base::FilePath& typelib_path,
                                     const IID& iid, const std::wstring& name,
                                     installer::WorkItemList& list) {
  const std::wstring id = StringFromGuid(iid);
  const std::wstring iid_path = GetComIidRegistryPath(iid);
  for (const REGSAM view : kBothViews) {
    list.AddCreateRegKeyWorkItem(root, iid_path, view);
    list.AddSetRegValueWorkItem(root, iid_path, view, L"", name, true);
    const std::wstring proxy_path = iid_path + L"\\ProxyStubClsid32";
    list.AddCreateRegKeyWorkItem(root, proxy_path, view);
    list.AddSetRegValueWorkItem(root, proxy_path, view, L"",
                                ProxyStubClassFor(iid), true);
    const std::wstring typelib_link = iid_path + L"\\TypeLib";
    list.AddCreateRegKeyWorkItem(root, typelib_link, view);
    list.AddSetRegValueWorkItem(root, typelib_link, view, L"", id, true);
    list.AddSetRegValueWorkItem(root, typelib_link, view, L"Version", L"1.0",
                                true);
  }

  // The libraries are numbered by the scope whose keys these are.
  const std::optional<std::wstring> index =
      FindTypeLibIndex(iid, root == HKEY_LOCAL_MACHINE ? UpdaterScope::kSystem
                                                       : UpdaterScope::kUser);
  // Every interface passed in must have a type library index, or the process stops while the list
  // is being built.
  CHECK(index.has_value()) << "No type library describes "
                           << base::WideToUtf8(name);
  // The type library path is the module path with the index appended as one more path component.
  const std::wstring path = typelib_path.AppendComponent(*index).value();
  const std::wstring version_path = GetComTypeLibRegistryPath(iid) + L"\\1.0";
  // The win32 and win64 subkeys both point to the same path and are written with view flag 0
  // instead of per view.
  for (const wchar_t* platform : {L"\\0\\win32", L"\\0\\win64"}) {
    list.AddCreateRegKeyWorkItem(root, version_path + platform, 0);
    list.AddSetRegValueWorkItem(root, version_path + platform, 0, L"", path,
                                true);
  }
  list.AddSetRegValueWorkItem(root, version_path, 0, L"",
                              L"TarveluneUpdater TypeLib for " + name, true);
}

// Returns false without writing anything when there is no versioned install directory. The type
// libraries are taken from the updater executable in that directory.
bool InstallComInterfaces(UpdaterScope scope, bool is_internal) {
  CheckScope(scope);
  VLOG(1) << "InstallComInterfaces: scope: " << ScopeText(scope)
          << ": is_internal: " << is_internal;
  const std::optional<base::FilePath> folder =
      GetVersionedInstallDirectory(scope);
  if (!folder) return false;
  const base::FilePath typelib_path =
      folder->Append(GetUpdaterExecutableName());
  std::unique_ptr<installer::WorkItemList> list =
      installer::WorkItem::CreateWorkItemList();
  std::vector<ComInterface> storage;
  for (const ComInterface& entry :
       ChosenInterfaces(scope, is_internal, storage)) {
    AddInstallComInterfaceWorkItems(ScopeToRegistryRoot(scope), typelib_path,
                                    entry.first, entry.second, *list);
  }
  return list->Do();
}

// Checks four keys per interface in both views and keeps going after a miss, so every missing key
// is logged. Only whether each key opens is tested, not its values or the version subkeys. For
// example, 33 system interfaces × 4 keys × 2 views gives 264 opens.
bool AreComInterfacesPresent(UpdaterScope scope, bool is_internal) {
  CheckScope(scope);
  VLOG(1) << "AreComInterfacesPresent: scope: " << ScopeText(scope)
          << ": is_internal: " << is_internal;
  const HKEY root = ScopeToRegistryRoot(scope);
  bool present = true;
  std::vector<ComInterface> storage;
  for (const ComInterface& entry :
       ChosenInterfaces(scope, is_internal, storage)) {
    const std::wstring iid_path = GetComIidRegistryPath(entry.first);
    for (const std::wstring& path :
         {iid_path, iid_path + L"\\ProxyStubClsid32", iid_path + L"\\TypeLib",
          GetComTypeLibRegistryPath(entry.first)}) {
      for (const REGSAM view : kBothViews) {
        base::win::RegistryKey key;
        if (key.Open(root, path.c_str(), KEY_QUERY_VALUE | view) ==
            ERROR_SUCCESS) {
          continue;
        }
        VLOG(2) << "AreComInterfacesPresent: interface entry missing: "
                << base::WideToUtf8(entry.second)
                << ": path: " << base::WideToUtf8(path)
                << ": key_flag: " << view;
        present = false;
      }
    }
  }
  if (present) VLOG(2) << "AreComInterfacesPresent: all interfaces present";
  return present;
}

// Removes the per-user Interface and TypeLib keys of the two process-launcher interfaces in both
// views. `&=` still attempts every deletion, and any single failure makes the result false.
bool DeleteLegacyEntriesPerUser() {
  bool deleted = true;
  for (const REGSAM view : kBothViews) {
    for (const IID& iid :
         {__uuidof(IProcessLauncher), __uuidof(IProcessLauncher2)}) {
      deleted &= installer::DeleteRegistryKey(HKEY_CURRENT_USER,
                                              GetComIidRegistryPath(iid), view);
      deleted &= installer::DeleteRegistryKey(
          HKEY_CURRENT_USER, GetComTypeLibRegistryPath(iid), view);
    }
  }
  return deleted;
}

std::vector<CLSID> GetInternalClassIds(UpdaterScope scope) {
  CheckScope(scope);
  if (scope == UpdaterScope::kSystem)
    return {__uuidof(UpdaterInternalSystemClass)};
  return {__uuidof(UpdaterInternalUserClass)};
}

std::vector<CLSID> GetPublicClassIds(UpdaterScope scope) {
  CheckScope(scope);
  if (scope == UpdaterScope::kSystem) {
    return {__uuidof(UpdaterSystemClass), __uuidof(PendraUpdate3WebSystemClass),
            __uuidof(PendraUpdate3WebServiceClass),
            __uuidof(PolicyStatusSystemClass), __uuidof(ProcessLauncherClass)};
  }
  return {__uuidof(UpdaterUserClass), __uuidof(PendraUpdate3WebUserClass),
          __uuidof(PolicyStatusUserClass)};
}

// Only the two Update3Web classes have a ProgID. The empty string returned for every other class
// tells AddComProgIdWorkItems to add nothing.
std::wstring GetProgIdForClsid(const CLSID& clsid) {
  if (clsid == __uuidof(PendraUpdate3WebSystemClass))
    return L"NorvUpdate.Update3WebMachine";
  if (clsid == __uuidof(PendraUpdate3WebUserClass))
    return L"NorvUpdate.Update3WebUser";
  return std::wstring();
}

std::wstring GetComClsidRegistryPath(const CLSID& clsid) {
  return L"Software\\Classes\\CLSID\\" + StringFromGuid(clsid);
}

std::wstring GetComProgIdRegistryPath(const std::wstring& progid) {
  return L"Software\\Classes\\" + progid;
}

std::wstring GetComAppIdRegistryPath(const GUID& appid) {
  return L"Software\\Classes\\AppID\\" + StringFromGuid(appid);
}

// Work items run in list order, so the CLSID key is deleted in both views before it is recreated.
// This drops stale subkeys, and the class is then recreated in view 0 only, with a LocalServer32
// key whose default value is the server command line.
void AddComServerWorkItemsForClass(HKEY root, const CLSID& clsid,
                                   const base::FilePath& com_server_path,
                                   bool is_internal,
                                   installer::WorkItemList& list) {
  const std::wstring clsid_path = GetComClsidRegistryPath(clsid);
  for (const REGSAM view : kBothViews)
    list.AddDeleteRegKeyWorkItem(root, clsid_path, view);
  list.AddCreateRegKeyWorkItem(root, clsid_path, 0);
  const std::wstring local_server = clsid_path + L"\\LocalServer32";
  list.AddCreateRegKeyWorkItem(root, local_server, 0);
  list.AddSetRegValueWorkItem(
      root, local_server, 0, L"",
      ComServerCommandLine(com_server_path, is_internal).ToCommandLineText(),
      true);
}

// Uses the same delete-then-create order as the class key, leaving only ProgID\CLSID, whose
// default value is the class GUID.
void AddComProgIdWorkItems(UpdaterScope scope, const CLSID& clsid,
                           installer::WorkItemList& list) {
  const std::wstring progid = GetProgIdForClsid(clsid);
  if (progid.empty()) return;
  const HKEY root = ScopeToRegistryRoot(scope);
  const std::wstring progid_path = GetComProgIdRegistryPath(progid);
  for (const REGSAM view : kBothViews)
    list.AddDeleteRegKeyWorkItem(root, progid_path, view);
  list.AddCreateRegKeyWorkItem(root, progid_path + L"\\CLSID", 0);
  list.AddSetRegValueWorkItem(root, progid_path + L"\\CLSID", 0, L"",
                              StringFromGuid(clsid), true);
}

// Always registers in user scope under HKEY_CURRENT_USER. An empty path logs and appends nothing.
// The server program itself is used as the type library module.
void AddComServerWorkItems(const base::FilePath& com_server_path,
                           bool is_internal, installer::WorkItemList& list) {
  if (com_server_path.empty()) {
    LOG(ERROR) << "com_server_path is invalid.";
    return;
  }
  constexpr UpdaterScope kScope = UpdaterScope::kUser;
  for (const CLSID& clsid :
       is_internal ? GetInternalClassIds(kScope) : GetPublicClassIds(kScope)) {
    AddComServerWorkItemsForClass(HKEY_CURRENT_USER, clsid, com_server_path,
                                  is_internal, list);
    AddComProgIdWorkItems(kScope, clsid, list);
  }
  std::vector<ComInterface> storage;
  for (const ComInterface& entry :
       ChosenInterfaces(kScope, is_internal, storage)) {
    AddInstallComInterfaceWorkItems(HKEY_CURRENT_USER, com_server_path,
                                    entry.first, entry.second, list);
  }
}

void AddComServiceWorkItems(const base::FilePath& com_service_path,
                            bool is_internal, installer::WorkItemList& list) {
  // The admin check comes before the path check, so a non-admin caller stops even when the path is
  // empty.
  CHECK(IsUserAdmin());
  if (com_service_path.empty()) {
    LOG(ERROR) << "com_service_path is invalid.";
    return;
  }
  constexpr UpdaterScope kScope = UpdaterScope::kSystem;
  const base::CommandLine service_command_line =
      ComServiceCommandLine(com_service_path, is_internal);
  // A switch-only command line holding `com-service`, passed to the service item beside the full
  // service command line.
  base::CommandLine com_service_command_line =
      base::CommandLine::WithoutProgram();
  com_service_command_line.AppendSwitch("com-service");

  const std::vector<CLSID> clsids =
      is_internal ? GetInternalClassIds(kScope) : GetPublicClassIds(kScope);
  // Old class keys are deleted in both views. These same class ids are then handed to the service
  // item.
  for (const CLSID& clsid : clsids) {
    for (const REGSAM view : kBothViews) {
      list.AddDeleteRegKeyWorkItem(HKEY_LOCAL_MACHINE,
                                   GetComClsidRegistryPath(clsid), view);
    }
  }

  // The tag's language selects the localised description and display name, with a separate display
  // name for the internal service.
  const std::wstring language = base::Utf8ToWide(GetTagLanguage());
  const std::wstring description =
      GetLocalizedString(IDS_UPDATER_SERVICE_DESCRIPTION_BASE, language);
  const std::wstring display_name = GetLocalizedString(
      is_internal ? IDS_INTERNAL_UPDATER_SERVICE_DISPLAY_NAME_BASE
                  : IDS_UPDATER_SERVICE_DISPLAY_NAME_BASE,
      language);
  // The service is set to start automatically, gets the class ids collected above and an empty
  // interface list, and is named from `is_internal` and the updater version.
  list.AddWorkItem(std::make_unique<installer::InstallServiceWorkItem>(
      GetServiceName(is_internal, GetUpdaterVersion()), display_name,
      description, SERVICE_AUTO_START, service_command_line,
      com_service_command_line, kUpdateKey, clsids, std::vector<IID>()));

  // ProgIDs and the interface registrations use the system scope and HKEY_LOCAL_MACHINE, with the
  // service program as the type library module.
  for (const CLSID& clsid : clsids) AddComProgIdWorkItems(kScope, clsid, list);
  std::vector<ComInterface> storage;
  for (const ComInterface& entry :
       ChosenInterfaces(kScope, is_internal, storage)) {
    AddInstallComInterfaceWorkItems(HKEY_LOCAL_MACHINE, com_service_path,
                                    entry.first, entry.second, list);
  }
}

}  // namespace updater
