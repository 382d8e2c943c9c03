// Alone in its file so that a test program can supply its own answers at
// link time (see elevation.h).

#include "updater/win/installer/elevation.h"

namespace updater {

const ElevationQueries& GetElevationQueries() {
  return SystemElevationQueries();
}

}  // namespace updater
