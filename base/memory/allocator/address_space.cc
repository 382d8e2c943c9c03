/*
 * Keeps the process-wide AddressSpaceLayout in a constant-initialised global. Its pool bases start
 * as all ones and its offset tables start as kOffsetTableNotInUse. ReserveAllocatorPools makes one
 * reservation of twice kPoolSize for the regular and reference-counted pools, registers each half
 * with the AddressPoolManager and reserves the metadata shadow. PoolOf maps an address back to its
 * pool from those bases. A failed reservation ends in HandlePoolReservationFailure.
 */
#include "base/memory/allocator/address_space.h"

#include <atomic>

#include "base/memory/allocator/address_pool_manager.h"
#include "base/memory/allocator/allocator_check.h"
#include "base/memory/allocator/freelist_entry.h"
#include "base/memory/allocator/page_allocator.h"

namespace base::allocator {

namespace {

constexpr AddressSpaceLayout MakeInitialLayout() {
  AddressSpaceLayout layout = {};
  layout.regular_pool_base = ~uintptr_t{0};
  layout.ref_counted_pool_base = ~uintptr_t{0};
  layout.configurable_pool_base = ~uintptr_t{0};
  layout.configurable_pool_mask = 0;
  for (auto& table : layout.offset_tables) {
    for (uint16_t& entry : table) {
      entry = kOffsetTableNotInUse;
    }
  }
  return layout;
}

constinit AddressSpaceLayout g_layout = MakeInitialLayout();

constexpr size_t kMetadataShadowSize = size_t{16} << 30;

// Windows errors of a failed reservation.
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorCommitmentMinimum = 635;
constexpr uint32_t kErrorCommitmentLimit = 1455;

}  // namespace

// Each cause of failure stops in a routine of its own, so that crash
// reports tell them apart by their stacks.
[[noreturn]] __attribute__((noinline)) void CrashOutOfCommitCharge() {
  __asm__ volatile("");
  IMMEDIATE_CRASH();
}

[[noreturn]] __attribute__((noinline)) void CrashOutOfAddressSpace() {
  __asm__ volatile("");
  IMMEDIATE_CRASH();
}

void HandlePoolReservationFailure() {
  DebugKeyValue error;
  SetDebugKeyValue(&error, "error", GetLastReservationError());
  // The asm takes the record's address with a memory clobber, so the stored error value cannot be
  // dropped as unused.
  __asm__ volatile("" : : "r"(&error) : "memory");
  switch (error.value) {
    case kErrorCommitmentLimit:
    case kErrorCommitmentMinimum:
      CrashOutOfCommitCharge();
    case kErrorNotEnoughMemory:
      // Only address space is reserved here: this is its exhaustion.
      CrashOutOfAddressSpace();
    default:
      IMMEDIATE_CRASH();
  }
}

AddressSpaceLayout& GetAddressSpaceLayout() { return g_layout; }

bool UseOutOfLineMetadata() { return true; }

void ReserveAllocatorPools() {
  // The regular base is written last. A value other than all ones means the whole layout is set,
  // so a second call returns here.
  if (g_layout.regular_pool_base != ~uintptr_t{0}) {
    return;
  }
  auto pools = reinterpret_cast<uintptr_t>(
      ReservePages(2 * kPoolSize, 2 * kPoolSize, PageAccess::kInaccessible));
  if (!pools) {
    HandlePoolReservationFailure();
  }
  AddressPoolManager& manager = AddressPoolManager::GetInstance();
  manager.AddPool(kRegularPool, pools, kPoolSize);
  manager.AddPool(kRefCountedPool, pools + kPoolSize, kPoolSize);

  ALLOCATOR_CHECK(UseOutOfLineMetadata());
  auto shadow = reinterpret_cast<uintptr_t>(ReservePages(
      kMetadataShadowSize, kReservationGranularity, PageAccess::kInaccessible));
  if (!shadow) {
    HandlePoolReservationFailure();
  }
  // Each offset takes a super page to the shadow plus its distance into the pool plus a fixed
  // extra: 0x1000 in pool 1 and 0x3000 in pool 2. Super pages at equal distances therefore keep
  // their metadata 8 KiB apart.
  g_layout.metadata_offsets[kRegularPool] = shadow - pools + 0x1000;
  g_layout.metadata_offsets[kRefCountedPool] =
      shadow - (pools + kPoolSize) + 0x3000;
  g_layout.metadata_offsets[kConfigurablePool] = 0x1000;
  g_layout.ref_counted_pool_base = pools + kPoolSize;
  // The fence orders every earlier layout write before the regular base, which is the value that
  // marks the pools as reserved.
  std::atomic_thread_fence(std::memory_order_release);
  g_layout.regular_pool_base = pools;
}

unsigned PoolOf(uintptr_t address) {
  uintptr_t masked = address & kPoolBaseMask;
  if (masked == g_layout.regular_pool_base) {
    return kRegularPool;
  }
  if (masked == g_layout.ref_counted_pool_base) {
    return kRefCountedPool;
  }
  // A zero mask marks the configurable pool as absent. Pools 1 and 2 are matched above with the
  // fixed kPoolBaseMask.
  if (g_layout.configurable_pool_mask != 0 &&
      (address & g_layout.configurable_pool_mask) ==
          g_layout.configurable_pool_base) {
    return kConfigurablePool;
  }
  return 0;
}

}  // namespace base::allocator
