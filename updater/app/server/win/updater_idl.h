#ifndef UPDATER_APP_SERVER_WIN_UPDATER_IDL_H_
#define UPDATER_APP_SERVER_WIN_UPDATER_IDL_H_

// Every COM interface of the server under its three names: the
// scope-neutral name and id that the program uses inside itself (`IUpdater`)
// and the user and system names and ids that clients ask for
// (`IUpdaterUser`, `IUpdaterSystem`), with the libraries' coclass ids. The
// headers come from the six interface definitions beside this file; each
// interface is declared once however many of them name it.

#include <windows.h>

#include <oaidl.h>
#include <ocidl.h>

#include "updater/app/server/win/updater_internal_lib_system.h"
#include "updater/app/server/win/updater_internal_lib_user.h"
#include "updater/app/server/win/updater_legacy_lib_system.h"
#include "updater/app/server/win/updater_legacy_lib_user.h"
#include "updater/app/server/win/updater_lib_system.h"
#include "updater/app/server/win/updater_lib_user.h"

#endif  // UPDATER_APP_SERVER_WIN_UPDATER_IDL_H_
