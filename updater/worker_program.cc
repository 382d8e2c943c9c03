// Alone in its file so that a test program can start another worker at
// link time (see worker_launcher.h).

#include "updater/util/updater_paths.h"
#include "updater/worker_launcher.h"

namespace updater {

std::optional<base::FilePath> WorkerProgram(UpdaterScope scope) {
  return GetUpdaterExecutablePath(scope);
}

}  // namespace updater
