#ifndef UPDATER_APP_SERVER_WIN_CLASS_TABLE_H_
#define UPDATER_APP_SERVER_WIN_CLASS_TABLE_H_

// The server's creatable COM classes: one row per CLSID with the class its
// class object makes and the group it is registered with. A group is named
// by the server's duty ("Active" or "Internal") followed by the process's
// scope ("User" or "System"); the server registers one group at a time.
// Which ids an instance answers follows the process's scope, not the CLSID
// it was made through.

#include <span>
#include <string>
#include <string_view>

#include "base/win/com_server_module.h"
#include "updater/util/updater_scope.h"

namespace updater {

// The rows of every class built so far.
std::span<const base::win::ComClassEntry> GetComClassTable();

// `prefix` followed by "User" or "System".
std::string ComClassGroupName(std::string_view prefix, UpdaterScope scope);

// Registers the class objects of the group `prefix` names for the running
// process's scope; the module revokes them when the server stops.
HRESULT RegisterComClassGroup(std::string_view prefix);

}  // namespace updater

#endif  // UPDATER_APP_SERVER_WIN_CLASS_TABLE_H_
