/*
 * Gives each thread one lazily created WorkIdProvider, held in a thread-local slot whose
 * destructor deletes it when the thread exits.
 */
#include "base/task/sequence_manager/work_id_provider.h"

#include "base/threading/thread_local_storage.h"

namespace base::sequence_manager::internal {

namespace {

void DeleteProvider(void* value) { delete static_cast<WorkIdProvider*>(value); }

ThreadLocalStorage::Slot& ProviderSlot() {
  // The slot is created once, on the first call, and is never destroyed.
  static ThreadLocalStorage::Slot* const slot =
      new ThreadLocalStorage::Slot(&DeleteProvider);
  return *slot;
}

}  // namespace

// static
WorkIdProvider* WorkIdProvider::GetForCurrentThread() {
  auto* provider = static_cast<WorkIdProvider*>(ProviderSlot().Get());
  if (!provider) {
    provider = new WorkIdProvider();
    ProviderSlot().Set(provider);
  }
  return provider;
}

void WorkIdProvider::IncrementWorkId() {
  // 0 means "no work seen yet": skip it when the counter wraps.
  const uint32_t next = work_id_.load(std::memory_order_relaxed) + 1;
  // Example: 0xFFFFFFFF plus 1 wraps to 0 and is stored as 1.
  work_id_.store(next == 0 ? 1 : next, std::memory_order_relaxed);
}

}  // namespace base::sequence_manager::internal
