// Alone in its file so that a test program can supply its own limit at link
// time (see app_command.h).

#include "updater/win/app_command.h"

namespace updater {

base::TimeDelta AppCommandTimeLimit() { return AppCommandRunner::kTimeLimit; }

}  // namespace updater
