#include "updater/app/server/win/class_table.h"

#include "updater/app/scope.h"

namespace updater {

std::span<const base::win::ComClassEntry> GetComClassTable() {
  // Rows are added with their classes.
  return {};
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
