// Alone in its file so that a test program can supply its own answers at
// link time (see win_util.h).

#include "updater/util/win_util.h"

namespace updater {

const SecurityQueries& GetSecurityQueries() { return SystemSecurityQueries(); }

}  // namespace updater
