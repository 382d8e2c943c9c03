#include "base/task/sequence_manager/execution_fence.h"

#include <unordered_set>

#include "base/check.h"
#include "base/synchronization/lock.h"

namespace base::sequence_manager::internal {
namespace {

// Managers of different threads register at the same time, so the set has
// a lock of its own.
Lock& RegistryLock() {
  static auto* lock = new Lock();
  return *lock;
}

std::unordered_set<SequenceManagerImpl*>& Registry() {
  static auto* registry = new std::unordered_set<SequenceManagerImpl*>();
  return *registry;
}

}  // namespace

void RegisterSequenceManagerForExecutionFences(SequenceManagerImpl* manager) {
  AutoLock hold(RegistryLock());
  const bool inserted = Registry().insert(manager).second;
  CHECK(inserted);
}

void UnregisterSequenceManagerForExecutionFences(SequenceManagerImpl* manager) {
  AutoLock hold(RegistryLock());
  const size_t erased = Registry().erase(manager);
  CHECK(erased == 1u);
}

bool IsRegisteredForExecutionFencesForTesting(SequenceManagerImpl* manager) {
  AutoLock hold(RegistryLock());
  return Registry().count(manager) != 0;
}

}  // namespace base::sequence_manager::internal
