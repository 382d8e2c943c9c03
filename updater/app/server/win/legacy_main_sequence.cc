// Alone in its file so that a test program can supply its own wait at link
// time (see legacy_main_sequence.h).

#include "updater/app/server/win/legacy_main_sequence.h"

namespace updater {

base::TimeDelta LegacyMainSequenceWait() { return kLegacyMainSequenceWait; }

}  // namespace updater
