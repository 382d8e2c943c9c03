#ifndef UPDATER_APP_SERVER_WIN_IDL_UPDATER_IDL_H_
#define UPDATER_APP_SERVER_WIN_IDL_UPDATER_IDL_H_

// Every COM interface of the server under its three names: the
// scope-neutral name and id that the program uses inside itself (`IUpdater`)
// and the user and system names and ids that clients ask for
// (`IUpdaterUser`, `IUpdaterSystem`), with the libraries' coclass ids. The
// headers come from the six interface definitions beside this file; each
// interface is declared once however many of them name it.
//
// `ScopedInterfaceIds<I>` gives the name and the user and system ids of the
// scope-neutral interface `I`. Clients and the server both use this
// library; it sits below either.

#include <windows.h>

#include <oaidl.h>
#include <ocidl.h>

#include "updater/app/server/win/idl/updater_internal_lib_system.h"
#include "updater/app/server/win/idl/updater_internal_lib_user.h"
#include "updater/app/server/win/idl/updater_legacy_lib_system.h"
#include "updater/app/server/win/idl/updater_legacy_lib_user.h"
#include "updater/app/server/win/idl/updater_lib_system.h"
#include "updater/app/server/win/idl/updater_lib_user.h"

namespace updater {

template <typename Interface>
struct ScopedInterfaceIds;

#define UPDATER_SCOPED_INTERFACE_IDS(Name)                        \
  template <>                                                     \
  struct ScopedInterfaceIds<Name> {                               \
    static constexpr char kName[] = #Name;                        \
    static const IID& User() { return __uuidof(Name##User); }     \
    static const IID& System() { return __uuidof(Name##System); } \
  }

UPDATER_SCOPED_INTERFACE_IDS(IUpdateState);
UPDATER_SCOPED_INTERFACE_IDS(ICompleteStatus);
UPDATER_SCOPED_INTERFACE_IDS(IUpdaterObserver);
UPDATER_SCOPED_INTERFACE_IDS(IUpdaterCallback);
UPDATER_SCOPED_INTERFACE_IDS(IUpdaterAppState);
UPDATER_SCOPED_INTERFACE_IDS(IUpdaterAppStatesCallback);
UPDATER_SCOPED_INTERFACE_IDS(IUpdater);
UPDATER_SCOPED_INTERFACE_IDS(IUpdater2);
UPDATER_SCOPED_INTERFACE_IDS(IUpdaterInternalCallback);
UPDATER_SCOPED_INTERFACE_IDS(IUpdaterInternal);

#undef UPDATER_SCOPED_INTERFACE_IDS

}  // namespace updater

#endif  // UPDATER_APP_SERVER_WIN_IDL_UPDATER_IDL_H_
