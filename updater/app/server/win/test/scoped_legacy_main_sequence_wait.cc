/*
 * Holds the wait that test programs read through LegacyMainSequenceWait() as whole microseconds in
 * an atomic, so a test can change it while other threads read it; it starts at
 * kLegacyMainSequenceWait and null resets it there.
 */
#include "updater/app/server/win/test/scoped_legacy_main_sequence_wait.h"

#include <atomic>
#include <cstdint>

#include "updater/app/server/win/legacy_main_sequence.h"

namespace updater {
namespace {

std::atomic<int64_t> g_wait_us{kLegacyMainSequenceWait.InMicroseconds()};

}  // namespace

base::TimeDelta LegacyMainSequenceWait() {
  return base::TimeDelta::FromMicroseconds(g_wait_us.load());
}

void SetLegacyMainSequenceWaitForTesting(const base::TimeDelta* wait) {
  g_wait_us = (wait ? *wait : kLegacyMainSequenceWait).InMicroseconds();
}

}  // namespace updater
