/*
 * Keeps one event registered with the sequence's SyncWaitRegistry while at least one registration
 * request is outstanding. Each wait runs the registry loop with this waiter's destroyed flag
 * placed ahead of the caller's stop flags.
 */
#include "conduit/public/cpp/bindings/sync_event_waiter.h"

#include <utility>

#include "absl/container/inlined_vector.h"
#include "base/check.h"

namespace conduit {

SyncEventWaiter::SyncEventWaiter(base::WaitableEvent* event,
                                 base::RepeatingClosure closure)
    : event_(event),
      closure_(std::move(closure)),
      registry_(SyncWaitRegistry::Current()),
      destroyed_flag_(base::MakeRefCounted<SyncWaiterDestroyedFlag>()) {}

SyncEventWaiter::~SyncEventWaiter() {
  // Set before the subscription goes, so a SyncWait still on the stack sees the flag when the
  // registry returns.
  destroyed_flag_->destroyed = true;
  destroyed_flag_.reset();
  subscription_.reset();
}

void SyncEventWaiter::AllowWakeDuringOtherWaits() { AddRegistrationRequest(); }

bool SyncEventWaiter::SyncWait(const bool* const* stop_flags, size_t count) {
  // Each wait adds a request and removes it afterwards. After AllowWakeDuringOtherWaits the count
  // never drops back to zero, so the subscription stays.
  AddRegistrationRequest();
  const base::RefPtr<SyncWaiterDestroyedFlag> destroyed_flag = destroyed_flag_;
  absl::InlinedVector<const bool*, 4> flags;
  flags.push_back(&destroyed_flag->destroyed);
  flags.insert(flags.end(), stop_flags, stop_flags + count);
  // The registry outlives this call even when the waiter does not.
  const base::RefPtr<SyncWaitRegistry> registry = registry_;
  const bool result = registry->Wait(flags.data(), flags.size());
  // The waiter may be gone by now, so the wait returns before touching any member.
  if (destroyed_flag->destroyed) return false;
  RemoveRegistrationRequest();
  return result;
}

void SyncEventWaiter::AddRegistrationRequest() {
  // Subscribes only when the count goes from zero to one. For example, AllowWakeDuringOtherWaits
  // followed by SyncWait counts 1 and then 2, and registers once.
  if (registration_requests_++ == 0) {
    subscription_ = registry_->RegisterEvent(event_, closure_);
  }
}

void SyncEventWaiter::RemoveRegistrationRequest() {
  CHECK(registration_requests_ > 0);
  if (--registration_requests_ == 0) subscription_.reset();
}

}  // namespace conduit
