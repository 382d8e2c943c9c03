/*
 * Keeps the installer retry delay in a process-wide atomic, which InstallerRetryDelay reads and
 * tests overwrite or reset.
 */
#include "updater/win/test/scoped_installer_retry_delay.h"

#include <atomic>
#include <cstdint>

#include "updater/win/installer_api.h"

namespace updater {
namespace {

std::atomic<int64_t> g_delay_us{kInstallerRetryDelay.InMicroseconds()};

}  // namespace

base::TimeDelta InstallerRetryDelay() {
  return base::TimeDelta::FromMicroseconds(g_delay_us.load());
}

void SetInstallerRetryDelayForTesting(std::optional<base::TimeDelta> delay) {
  // An empty optional stores kInstallerRetryDelay again.
  g_delay_us = delay.value_or(kInstallerRetryDelay).InMicroseconds();
}

}  // namespace updater
