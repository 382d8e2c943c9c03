// Alone in its file so that a test program can supply its own check at link
// time (see legacy_update3web.h).

#include "updater/app/server/win/com_arguments.h"
#include "updater/app/server/win/legacy_update3web.h"

namespace updater {

HRESULT LegacyAdminCheck() { return CheckCOMCallerAdmin(); }

}  // namespace updater
