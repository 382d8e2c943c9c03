#include "updater/app/server/win/class_table.h"

#include "updater/app/scope.h"
#include "updater/app/server/win/idl/updater_idl.h"
#include "updater/app/server/win/updater_impl.h"

namespace updater {

std::span<const base::win::ComClassEntry> GetComClassTable() {
  // The legacy classes join their groups when they are built.
  static const base::win::ComClassEntry kTable[] = {
      {&__uuidof(UpdaterSystemClass), "ActiveSystem",
       &base::win::CreateComInstance<UpdaterImpl>},
      {&__uuidof(UpdaterUserClass), "ActiveUser",
       &base::win::CreateComInstance<UpdaterImpl>},
      {&__uuidof(UpdaterInternalSystemClass), "InternalSystem",
       &base::win::CreateComInstance<UpdaterInternalImpl>},
      {&__uuidof(UpdaterInternalUserClass), "InternalUser",
       &base::win::CreateComInstance<UpdaterInternalImpl>},
  };
  return kTable;
}

std::string ComClassGroupName(std::string_view prefix, UpdaterScope scope) {
  std::string group(prefix);
  group += scope == UpdaterScope::kSystem ? "System" : "User";
  return group;
}

HRESULT RegisterComClassGroup(std::string_view prefix) {
  return base::win::ComServerModule::Get().RegisterClassObjects(
      GetComClassTable(),
      ComClassGroupName(prefix, GetUpdaterScopeForCurrentProcess()));
}

}  // namespace updater
