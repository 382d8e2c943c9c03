#include "updater/app/server/win/legacy_main_sequence.h"

#include <atomic>
#include <cstdint>

namespace updater {
namespace {

constexpr base::TimeDelta kDefaultWait = base::TimeDelta::FromSeconds(60);
std::atomic<int64_t> g_wait_us{kDefaultWait.InMicroseconds()};

}  // namespace

base::TimeDelta LegacyMainSequenceWait() {
  return base::TimeDelta::FromMicroseconds(g_wait_us.load());
}

void SetLegacyMainSequenceWaitForTesting(const base::TimeDelta* wait) {
  g_wait_us = (wait ? *wait : kDefaultWait).InMicroseconds();
}

}  // namespace updater
