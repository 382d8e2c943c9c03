/*
 * Supplies the table of set-up steps that the server calls, and a default table used until another
 * is handed in. The defaults register no COM server, report the interfaces present, install none,
 * uninstall nothing and return 0, and really delete the legacy updater's per-user keys.
 * `SetDefaultServerSetupOperations` stores a pointer that every later
 * `DefaultServerSetupOperations` call returns in place of the defaults.
 */
#include "updater/app/server/win/server_setup_operations.h"

#include <windows.h>

#include <string>

#include "base/logging.h"
#include "installer/util/registry_work_items.h"

namespace updater {
namespace {

void AddNoComRegistration(UpdaterScope /*scope*/,
                          const base::FilePath& /*server_program*/,
                          bool /*is_internal*/,
                          installer::WorkItemList* /*list*/) {
  VLOG(1) << "This build registers no COM server when a version takes over.";
}

bool InterfacesPresent(UpdaterScope /*scope*/, bool /*is_internal*/) {
  return true;
}

bool InstallNoInterfaces(UpdaterScope /*scope*/, bool /*is_internal*/) {
  return true;
}

int32_t UninstallNothing(UpdaterScope /*scope*/, bool /*everything*/) {
  VLOG(1) << "This build carries no uninstall of a version.";
  return 0;
}

// The legacy updater's per-user proxy registrations, in both views.
bool DeleteLegacyEntriesPerUser() {
  static constexpr const wchar_t* kIds[] = {
      L"{EED70106-3604-4385-866E-6D540E99CA1A}",
      L"{BAEE6326-C925-4FA4-AFE9-5FA69902B021}"};
  bool all_deleted = true;
  // Two views, two ids and two folders make eight delete attempts. A failure only clears
  // `all_deleted`, so the remaining keys are still tried.
  for (const REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    for (const wchar_t* id : kIds) {
      for (const wchar_t* folder :
           {L"Software\\Classes\\Interface\\", L"Software\\Classes\\TypeLib\\"}) {
        if (!installer::DeleteRegistryKey(HKEY_CURRENT_USER,
                                          std::wstring(folder) + id, view)) {
          all_deleted = false;
        }
      }
    }
  }
  return all_deleted;
}

constexpr ServerSetupOperations kDefaultOperations = {
    &AddNoComRegistration, &InterfacesPresent, &InstallNoInterfaces,
    &UninstallNothing, &DeleteLegacyEntriesPerUser};

// Stays null until a table is handed in. It has no lock, so it must be set before any thread reads
// it.
const ServerSetupOperations* g_operations = nullptr;

}  // namespace

const ServerSetupOperations& DefaultServerSetupOperations() {
  return g_operations ? *g_operations : kDefaultOperations;
}

// Passing nullptr restores the defaults. The pointer is kept, not the table, so the table must
// outlive every caller.
void SetDefaultServerSetupOperations(const ServerSetupOperations* operations) {
  g_operations = operations;
}

}  // namespace updater
