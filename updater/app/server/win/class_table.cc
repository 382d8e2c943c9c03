/*
 * Lists every creatable COM class of the server in one static table and registers the class
 * objects of one group of it. Each row pairs a CLSID with a group name and the factory for its
 * implementation class. A group name is a duty prefix joined to the current process's scope, and
 * RegisterComClassGroup builds that name and passes it with the whole table to the COM server
 * module.
 */
#include "updater/app/server/win/class_table.h"

#include "updater/app/scope.h"
#include "updater/app/server/win/idl/updater_idl.h"
#include "updater/app/server/win/legacy_app_command.h"
#include "updater/app/server/win/legacy_policy_status.h"
#include "updater/app/server/win/legacy_update3web.h"
#include "updater/app/server/win/updater_impl.h"

namespace updater {

std::span<const base::win::ComClassEntry> GetComClassTable() {
  // Built once on first call as a function-local static, so the returned span stays valid for the
  // process's life; one implementation class may back several CLSIDs, as Update3WebImpl does for
  // three of them.
  static const base::win::ComClassEntry kTable[] = {
      {&__uuidof(UpdaterSystemClass), "ActiveSystem",
       &base::win::CreateComInstance<UpdaterImpl>},
      {&__uuidof(PendraUpdate3WebSystemClass), "ActiveSystem",
       &base::win::CreateComInstance<Update3WebImpl>},
      {&__uuidof(PendraUpdate3WebServiceClass), "ActiveSystem",
       &base::win::CreateComInstance<Update3WebImpl>},
      {&__uuidof(ProcessLauncherClass), "ActiveSystem",
       &base::win::CreateComInstance<ProcessLauncherImpl>},
      {&__uuidof(PolicyStatusSystemClass), "ActiveSystem",
       &base::win::CreateComInstance<PolicyStatusImpl>},
      {&__uuidof(UpdaterUserClass), "ActiveUser",
       &base::win::CreateComInstance<UpdaterImpl>},
      {&__uuidof(PendraUpdate3WebUserClass), "ActiveUser",
       &base::win::CreateComInstance<Update3WebImpl>},
      {&__uuidof(PolicyStatusUserClass), "ActiveUser",
       &base::win::CreateComInstance<PolicyStatusImpl>},
      {&__uuidof(UpdaterInternalSystemClass), "InternalSystem",
       &base::win::CreateComInstance<UpdaterInternalImpl>},
      {&__uuidof(UpdaterInternalUserClass), "InternalUser",
       &base::win::CreateComInstance<UpdaterInternalImpl>},
  };
  return kTable;
}

std::string ComClassGroupName(std::string_view prefix, UpdaterScope scope) {
  std::string group(prefix);
  // Any scope other than kSystem yields "User"; for example prefix "Internal" with kSystem gives
  // "InternalSystem", the group of exactly one row.
  group += scope == UpdaterScope::kSystem ? "System" : "User";
  return group;
}

HRESULT RegisterComClassGroup(std::string_view prefix) {
  return base::win::ComServerModule::Get().RegisterClassObjects(
      GetComClassTable(),
      ComClassGroupName(prefix, GetUpdaterScopeForCurrentProcess()));
}

}  // namespace updater
