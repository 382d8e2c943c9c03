/*
 * Keeps a registry per sequence in a sequence-local slot and serves registered handles and events
 * through one TrapWaitSet. Handles map to callbacks, and events map to closure lists that
 * subscriptions add to and remove from. Each pass of Wait checks the stop flags, blocks on the
 * wait set, runs the ready handle's callback and then notifies the ready event's closures. Empty
 * event lists are pruned only when no notification is running further up the stack.
 */
#include "conduit/public/cpp/bindings/sync_wait_registry.h"

#include <utility>

#include "base/check.h"
#include "base/task/sequenced_task_runner.h"
#include "base/threading/sequence_local_value_map.h"

namespace conduit {
namespace {

int32_t RegistrySlotId() {
  static const int32_t slot_id = base::NextSequenceLocalSlotId();
  return slot_id;
}

bool g_sync_call_interrupts_disabled = false;

}  // namespace

SyncEventSubscription::SyncEventSubscription(
    SyncWaitRegistry* registry, base::WaitableEvent* event,
    base::ClosureList::Subscription subscription)
    : subscription_(std::move(subscription)),
      registry_(registry),
      event_(event) {}

SyncEventSubscription::~SyncEventSubscription() {
  // Resetting first removes the closure before RemoveEventIfUnused counts what remains.
  subscription_.Reset();
  registry_->RemoveEventIfUnused(event_);
}

// static
base::RefPtr<SyncWaitRegistry> SyncWaitRegistry::Current() {
  base::SequenceLocalValueMap* map =
      base::HasCurrentSequencedTaskRunner()
          ? base::SequenceLocalValueMap::GetForCurrentThread()
          : nullptr;
  // Without a sequenced task runner, each call returns a new registry that nothing else shares.
  if (!map) return base::RefPtr<SyncWaitRegistry>(new SyncWaitRegistry());
  auto* registry = static_cast<SyncWaitRegistry*>(map->Get(RegistrySlotId()));
  if (!registry) {
    registry = new SyncWaitRegistry();
    // The slot keeps its own reference, which the deleter drops, so the registry lives as long as
    // the sequence's slot.
    registry->AddRef();  // The slot's.
    map->Set(RegistrySlotId(), registry, [](void* value) {
      static_cast<SyncWaitRegistry*>(value)->Release();
    });
  }
  return base::RefPtr<SyncWaitRegistry>(registry);
}

SyncWaitRegistry::SyncWaitRegistry() = default;

SyncWaitRegistry::~SyncWaitRegistry() {
  events_.clear();
  handles_.clear();
}

bool SyncWaitRegistry::RegisterHandle(SystemHandle handle, uint32_t signals,
                                      HandleCallback callback) {
  // A duplicate is refused before the wait set is touched.
  if (handles_.contains(handle)) return false;
  if (wait_set_.AddHandle(handle, signals) != kSystemResultOk) return false;
  // The map entry is added only after the wait set accepted the handle, so the map and the wait
  // set stay in step.
  handles_.emplace(handle, std::move(callback));
  return true;
}

void SyncWaitRegistry::UnregisterHandle(SystemHandle handle) {
  auto it = handles_.find(handle);
  if (it == handles_.end()) return;
  wait_set_.RemoveHandle(handle);
  handles_.erase(it);
}

std::unique_ptr<SyncEventSubscription> SyncWaitRegistry::RegisterEvent(
    base::WaitableEvent* event, base::RepeatingClosure closure) {
  // operator[] creates the entry on the event's first registration.
  std::unique_ptr<base::ClosureList>& list = events_[event];
  if (!list) list = std::make_unique<base::ClosureList>();
  wait_set_.AddEvent(event);  // 6 when it is there already.
  return std::unique_ptr<SyncEventSubscription>(
      new SyncEventSubscription(this, event, list->Add(std::move(closure))));
}

// The map entry and its list stay until the next pruning in Wait, so a list
// being notified is never destroyed.
void SyncWaitRegistry::RemoveEventIfUnused(base::WaitableEvent* event) {
  auto it = events_.find(event);
  // Only the wait-set entry is removed here; the map entry stays until Wait prunes it.
  if (it != events_.end() && it->second->HasClosures()) return;
  wait_set_.RemoveEvent(event);
}

bool SyncWaitRegistry::Wait(const bool* const* stop_flags, size_t count) {
  // A callback may drop the last outside reference, so this one keeps the registry alive until
  // Wait returns.
  base::RefPtr<SyncWaitRegistry> keep_alive(this);
  for (;;) {
    for (size_t i = 0; i < count; ++i) {
      // Flags are checked before every block, so a flag that is already set returns true without
      // waiting.
      if (*stop_flags[i]) return true;
    }

    base::WaitableEvent* ready_event = nullptr;
    // num_ready goes in as a capacity of one and comes out as 1 only when a handle is ready.
    size_t num_ready = 1;
    SystemHandle ready_handle = 0;
    SystemResult ready_result = kSystemResultUnknown;
    wait_set_.Wait(&ready_event, &num_ready, {&ready_handle, 1},
                   {&ready_result, 1});

    if (num_ready == 1) {
      auto it = handles_.find(ready_handle);
      CHECK(it != handles_.end());
      // Copied so a callback that unregisters its own handle does not destroy the callback that is
      // running.
      HandleCallback callback = it->second;
      callback.Run(ready_result);
    }

    if (ready_event) {
      auto it = events_.find(ready_event);
      CHECK(it != events_.end());
      // dispatching_ marks a Notify on the stack; nested Waits started by closures skip pruning,
      // so the list being notified is never erased under it.
      const bool was_dispatching = std::exchange(dispatching_, true);
      it->second->Notify();
      dispatching_ = was_dispatching;
      if (!dispatching_) {
        // Erases events whose closures are all gone. For example, a closure that reset its event's
        // only subscription leaves an empty list, which is erased here once Notify returns.
        std::erase_if(events_, [](const auto& entry) {
          return !entry.second->HasClosures();
        });
      }
    }
  }
}

bool SyncCallInterruptsEnabled() { return !g_sync_call_interrupts_disabled; }

}  // namespace conduit
