// Alone in its file so that a test program can supply its own clean-up at
// link time (see cleanup_task.h).

#include "base/functional/bind.h"
#include "updater/cleanup_task.h"

namespace updater {

base::OnceClosure MakeBlockingCleanup(UpdaterScope scope) {
  return base::BindOnce(&CleanupUpdaterFiles, scope);
}

}  // namespace updater
