// GCC 12 at -O3 takes the inline storage of absl::InlinedVector for
// uninitialised memory.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#include "portalnet/portal_traps.h"

#include <utility>

namespace portalnet {

// Lowers a larger caller size to the 32 bytes written here, so the caller can tell which fields
// are valid; a smaller size is kept as given. The counts are the inbound queue's available parcels
// and bytes at the moment of the call.
void FillPortalStatus(uint32_t status_flags, const ParcelSequenceQueue& inbound,
                      PortalStatus& status) {
  if (status.size > sizeof(PortalStatus)) status.size = sizeof(PortalStatus);
  status.flags = status_flags;
  // Padding is zeroed so no stale bytes reach the caller's struct.
  status.padding = 0;
  status.num_local_parcels = inbound.available_parcels();
  status.num_local_bytes = inbound.available_bytes();
}

void PendingTrapEvents::Add(TrapEventHandler handler, uintptr_t context,
                            uint32_t flags, const PortalStatus& status) {
  // The status is stored by value, so each event keeps the counts from when its trap fired, not
  // from when it is delivered.
  events_.push_back(Entry{handler, context, flags, status});
}

void PendingTrapEvents::DispatchAll() {
  // The list is moved out before any handler runs, so this object is empty afterwards and each
  // entry is delivered once.
  auto events = std::exchange(events_, {});
  for (const Entry& entry : events) {
    // The status pointer refers to the entry in the local copy and is valid only during the
    // handler call.
    TrapEvent event = {sizeof(TrapEvent), entry.context, entry.flags, 0,
                       &entry.status};
    entry.handler(&event);
  }
}

// Thresholds are strict: with min_local_parcels 2, three available parcels meet the condition and
// two do not. The new-local-parcel condition depends only on the reason, so it can never be met
// while a trap is being added.
uint32_t PortalTraps::SatisfiedConditions(const TrapConditions& conditions,
                                          uint32_t status_flags,
                                          const ParcelSequenceQueue& inbound,
                                          Reason reason) {
  const uint32_t wanted = conditions.flags;
  uint32_t met = 0;
  if ((wanted & kTrapPeerClosed) && (status_flags & kPortalStatusPeerClosed)) {
    met |= kTrapPeerClosed;
  }
  if ((wanted & kTrapDead) && (status_flags & kPortalStatusDead)) {
    met |= kTrapDead;
  }
  if ((wanted & kTrapAboveMinLocalParcels) &&
      inbound.available_parcels() > conditions.min_local_parcels) {
    met |= kTrapAboveMinLocalParcels;
  }
  if ((wanted & kTrapAboveMinLocalBytes) &&
      inbound.available_bytes() > conditions.min_local_bytes) {
    met |= kTrapAboveMinLocalBytes;
  }
  if ((wanted & kTrapNewLocalParcel) && reason == Reason::kNewLocalParcel) {
    met |= kTrapNewLocalParcel;
  }
  return met;
}

ResultCode PortalTraps::Add(const TrapConditions& conditions,
                            TrapEventHandler handler, uintptr_t context,
                            uint32_t status_flags,
                            const ParcelSequenceQueue& inbound,
                            uint32_t* satisfied_conditions,
                            PortalStatus* status) {
  const uint32_t met =
      SatisfiedConditions(conditions, status_flags, inbound, Reason::kNone);
  // Nothing is stored in this case; both outputs are optional.
  if (met != 0) {
    if (satisfied_conditions) *satisfied_conditions = met;
    if (status) FillPortalStatus(status_flags, inbound, *status);
    return kResultFailedPrecondition;
  }
  traps_.push_back(Trap{conditions, handler, context});
  return kResultOk;
}

void PortalTraps::Fire(Reason reason, uint32_t status_flags,
                       const ParcelSequenceQueue& inbound,
                       PendingTrapEvents& events) {
  // One value for the whole pass, added to the flags of every event it produces.
  const uint32_t api_flag = InsideApiCall() ? kTrapWithinApiCall : 0;
  for (auto it = traps_.begin(); it != traps_.end();) {
    const uint32_t met =
        SatisfiedConditions(it->conditions, status_flags, inbound, reason);
    if (met == 0) {
      ++it;
      continue;
    }
    PortalStatus status = {sizeof(PortalStatus), 0, 0, 0, 0};
    FillPortalStatus(status_flags, inbound, status);
    events.Add(it->handler, it->context, met | api_flag, status);
    // Erase returns the next element, so the loop neither skips nor revisits traps while removing
    // the ones that fired.
    it = traps_.erase(it);
  }
}

void PortalTraps::RemoveAll(PendingTrapEvents& events) {
  // Only size is set; flags and counts stay zero in removal events.
  const PortalStatus zero = {sizeof(PortalStatus), 0, 0, 0, 0};
  for (const Trap& trap : traps_) {
    events.Add(trap.handler, trap.context, kTrapRemoved, zero);
  }
  traps_.clear();
}

}  // namespace portalnet
