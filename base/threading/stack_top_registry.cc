/*
 * Keeps, under one allocator lock, a vector of (thread id, stack top) pairs sorted by id, so
 * registration, removal and lookup each find their place with a binary search. The calling
 * thread's Windows id keys its own entry.
 */
#include "base/threading/stack_top_registry.h"

#include <windows.h>

#include <algorithm>

#include "base/memory/allocator/allocator_lock.h"

namespace base {

namespace {

// The allocator's own lock, which records no lock-wait samples.
constinit allocator::AllocatorLock g_stack_top_lock;

// Finds the first entry whose id is not less than `id`; each caller then checks for an exact
// match.
auto LowerBound(std::vector<std::pair<uint32_t, void*>>& tops, uint32_t id) {
  return std::lower_bound(tops.begin(), tops.end(), id,
                          [](const std::pair<uint32_t, void*>& entry,
                             uint32_t key) { return entry.first < key; });
}

}  // namespace

// static
StackTopRegistry& StackTopRegistry::Get() {
  // Allocated once and never deleted, matching the deleted destructor, so no static destructor
  // runs for it at exit.
  static StackTopRegistry* const registry = new StackTopRegistry();
  return *registry;
}

void StackTopRegistry::NotifyThreadCreated(void* stack_top) {
  const uint32_t id = ::GetCurrentThreadId();
  allocator::AllocatorLockGuard lock(g_stack_top_lock);
  const auto it = LowerBound(tops_, id);
  if (it != tops_.end() && it->first == id) {
    // A thread already listed keeps its first recorded top.
    return;
  }
  // Inserting at the lower bound keeps the vector sorted.
  tops_.insert(it, {id, stack_top});
}

void StackTopRegistry::NotifyThreadDestroyed() {
  const uint32_t id = ::GetCurrentThreadId();
  allocator::AllocatorLockGuard lock(g_stack_top_lock);
  const auto it = LowerBound(tops_, id);
  if (it != tops_.end() && it->first == id) {
    tops_.erase(it);
  }
}

void* StackTopRegistry::GetStackTop(uint32_t thread_id) {
  allocator::AllocatorLockGuard lock(g_stack_top_lock);
  const auto it = LowerBound(tops_, thread_id);
  return it != tops_.end() && it->first == thread_id ? it->second : nullptr;
}

}  // namespace base
