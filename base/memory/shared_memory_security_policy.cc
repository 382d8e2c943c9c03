/*
 * Keeps the process-wide reservation total in one atomic counter. Each acquire adds the size
 * rounded up to the allocation granularity, unless the sum would pass kMaxReservedBytes. Each
 * release subtracts the same rounded amount, so an acquire and a release of one size balance.
 */
#include "base/memory/shared_memory_security_policy.h"

#include <atomic>
#include <cstdint>
#include <optional>

#include "base/check.h"
#include "base/win/windows_version.h"

namespace base {
namespace {

constexpr uint64_t kMaxReservedBytes = 0x7FFFFFFFFull;

std::atomic<uint64_t> g_reserved_bytes{0};

// With 64 KiB granules, 1 becomes 65536 and 65537 becomes 131072. A size within granularity - 1 of
// UINT64_MAX has no rounded value.
std::optional<uint64_t> RoundUpToGranularity(size_t size) {
  const uint64_t granularity =
      win::WindowsVersionInfo::Instance().allocation_granularity();
  const uint64_t value = size;
  if (value > UINT64_MAX - (granularity - 1)) return std::nullopt;
  return (value + granularity - 1) / granularity * granularity;
}

}  // namespace

bool AcquireSharedMemoryReservation(size_t size) {
  const std::optional<uint64_t> rounded = RoundUpToGranularity(size);
  if (!rounded) return false;
  uint64_t total = g_reserved_bytes.load();
  // On failure, compare_exchange_weak reloads `total`, so a race or a spurious failure just
  // re-runs both checks against the newer total.
  while (true) {
    if (total > UINT64_MAX - *rounded) return false;
    const uint64_t new_total = total + *rounded;
    if (new_total > kMaxReservedBytes) return false;
    if (g_reserved_bytes.compare_exchange_weak(total, new_total)) return true;
  }
}

void ReleaseSharedMemoryReservation(size_t size) {
  const std::optional<uint64_t> rounded = RoundUpToGranularity(size);
  // A size that could never have been acquired traps here.
  CHECK(rounded);
  g_reserved_bytes.fetch_sub(*rounded);
}

}  // namespace base
