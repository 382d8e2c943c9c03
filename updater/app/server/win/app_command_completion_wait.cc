// Alone in its file so that a test program can supply its own wait at link
// time (see legacy_app_command.h).

#include "updater/app/server/win/legacy_app_command.h"

namespace updater {

base::TimeDelta AppCommandCompletionWait() { return kAppCommandCompletionWait; }

}  // namespace updater
