#ifndef UPDATER_APP_SERVER_WIN_SERVER_SETUP_OPERATIONS_H_
#define UPDATER_APP_SERVER_WIN_SERVER_SETUP_OPERATIONS_H_

// The steps of the updater's own set-up that the server calls when a
// version takes over, when it repairs its registration and when an
// obsolete version removes itself. The set-up library supplies them; until
// it carries its COM registration lists and its uninstall, the defaults
// register nothing, report the interfaces present and uninstall nothing.

#include <cstdint>

#include "base/files/file_path.h"
#include "installer/util/work_item_list.h"
#include "updater/util/updater_scope.h"

namespace updater {

struct ServerSetupOperations {
  // Adds to `list` the items that register `server_program` as the scope's
  // COM server (user scope) or COM service (system scope).
  void (*add_com_registration)(UpdaterScope scope,
                               const base::FilePath& server_program,
                               bool is_internal,
                               installer::WorkItemList* list);
  bool (*are_com_interfaces_present)(UpdaterScope scope, bool is_internal);
  bool (*install_com_interfaces)(UpdaterScope scope, bool is_internal);
  // 0 on success.
  int32_t (*uninstall)(UpdaterScope scope, bool uninstall_everything);
  // Removes the legacy updater's per-user interface and type-library keys;
  // true when every key is gone.
  bool (*delete_legacy_entries_per_user)();
};

// The operations a new server starts with: those handed in with
// `SetDefaultServerSetupOperations`, else the defaults above. The program's
// entry hands them in before any mode runs; `operations` must outlive the
// process.
const ServerSetupOperations& DefaultServerSetupOperations();
void SetDefaultServerSetupOperations(const ServerSetupOperations* operations);

}  // namespace updater

#endif  // UPDATER_APP_SERVER_WIN_SERVER_SETUP_OPERATIONS_H_
