/*
 * Counts every request for the delay between attempts to create the server's object in a
 * process-wide atomic, returning the shipped kCreateServerRetryDelay unchanged.
 */
#include "updater/ipc/test/scoped_create_server_retry_delay.h"

#include <atomic>

#include "updater/ipc/proxy_impl_base_win.h"

namespace updater {
namespace {

std::atomic<int> g_sleeps{0};

}  // namespace

base::TimeDelta CreateServerRetryDelay() {
  ++g_sleeps;
  return kCreateServerRetryDelay;
}

int CreateServerRetrySleepsForTesting() { return g_sleeps.load(); }

}  // namespace updater
