#ifndef UPDATER_IPC_SERVER_NAMES_H_
#define UPDATER_IPC_SERVER_NAMES_H_

// The names of the named endpoints the updater's servers listen on (the
// pipe is "\\.\pipe\conduit." followed by the name), which the servers and
// the clients that dial them build alike. The update service's name
// carries no version; the internal service's changes with every version.

#include <string>
#include <string_view>

#include "updater/util/updater_scope.h"

namespace updater {

// "TarveluneUpdater", "System" (scope 2) or "User" (any other scope),
// "Internal" for the internal service, then `suffix`; without whitespace.
std::wstring GetServerName(UpdaterScope scope, bool internal,
                           std::string_view suffix);
// "TarveluneUpdaterSystem" or "TarveluneUpdaterUser".
std::wstring GetUpdateServiceServerName(UpdaterScope scope);
// "TarveluneUpdaterSystemInternal" or "...UserInternal" and this
// program's version.
std::wstring GetUpdateServiceInternalServerName(UpdaterScope scope);

}  // namespace updater

#endif  // UPDATER_IPC_SERVER_NAMES_H_
