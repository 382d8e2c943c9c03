/*
 * Holds the wait that test programs read through AppCommandCompletionWait() as whole microseconds
 * in an atomic, so a test can change it while other threads read it; it starts at
 * kAppCommandCompletionWait and null resets it there.
 */
#include "updater/app/server/win/test/scoped_app_command_completion_wait.h"

#include <atomic>
#include <cstdint>

#include "updater/app/server/win/legacy_app_command.h"

namespace updater {
namespace {

std::atomic<int64_t> g_wait_us{kAppCommandCompletionWait.InMicroseconds()};

}  // namespace

base::TimeDelta AppCommandCompletionWait() {
  return base::TimeDelta::FromMicroseconds(g_wait_us.load());
}

void SetAppCommandCompletionWaitForTesting(const base::TimeDelta* wait) {
  g_wait_us = (wait ? *wait : kAppCommandCompletionWait).InMicroseconds();
}

}  // namespace updater
