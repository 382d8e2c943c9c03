// Alone in its file so that the test-only program can serve scopes in its
// own process at link time (see update_service_proxy.h).

#include "updater/ipc/update_service_proxy.h"

namespace updater {

bool ServesScopeInProcess(UpdaterScope) { return false; }

}  // namespace updater
