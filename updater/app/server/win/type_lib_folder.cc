// Alone in its file so that a test program can point at another program's
// type libraries at link time (see dispatch_impl.h).

#include "base/path_service.h"
#include "updater/app/server/win/dispatch_impl.h"

namespace updater {

bool GetTypeLibFolder(base::FilePath* folder) {
  return base::PathService::Get(base::PathKey::ExecutableDir, folder);
}

}  // namespace updater
