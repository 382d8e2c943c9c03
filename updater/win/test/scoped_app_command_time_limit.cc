/*
 * Keeps the app-command time limit in a process-wide atomic, which AppCommandTimeLimit reads and
 * tests overwrite.
 */
#include "updater/win/test/scoped_app_command_time_limit.h"

#include <atomic>
#include <cstdint>

#include "updater/win/app_command.h"

namespace updater {
namespace {

// Stored in microseconds because the atomic holds a plain integer. It starts at
// AppCommandRunner::kTimeLimit.
std::atomic<int64_t> g_limit_us{AppCommandRunner::kTimeLimit.InMicroseconds()};

}  // namespace

base::TimeDelta AppCommandTimeLimit() {
  return base::TimeDelta::FromMicroseconds(g_limit_us.load());
}

void SetAppCommandTimeLimitForTesting(base::TimeDelta limit) {
  g_limit_us = limit.InMicroseconds();
}

}  // namespace updater
