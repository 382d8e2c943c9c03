// Alone in its file so that a test program can count the sleeps at link
// time (see proxy_impl_base_win.h).

#include "updater/ipc/proxy_impl_base_win.h"

namespace updater {

base::TimeDelta CreateServerRetryDelay() { return kCreateServerRetryDelay; }

}  // namespace updater
