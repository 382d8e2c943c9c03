// Alone in its file so that the test-only program can run as another
// version at link time (see updater_paths.h).

#include "build_version.h"
#include "updater/util/updater_paths.h"

namespace updater {

const base::Version& GetRunningVersion() {
  static const base::Version* const version =
      new base::Version(base::Version::ConstructFromString(NORV_BUILD_VERSION));
  return *version;
}

}  // namespace updater
