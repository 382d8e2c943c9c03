#ifndef PORTALNET_PORTAL_TRAPS_H_
#define PORTALNET_PORTAL_TRAPS_H_

// `PortalTraps`: the one-shot traps of one portal. A trap whose conditions
// are met fires once and is removed; the caller adds a new one after
// handling it. Events are collected in `PendingTrapEvents` under the
// owning router's mutex and delivered after it is released, so a handler
// may call back into the API.

#include <cstdint>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "portalnet/api.h"
#include "portalnet/parcel_sequence_queue.h"

namespace portalnet {

// Portal status flags.
inline constexpr uint32_t kPortalStatusPeerClosed = 1;
inline constexpr uint32_t kPortalStatusDead = 2;

// Trap condition flags; the first two only ever appear in events.
inline constexpr uint32_t kTrapRemoved = 1;
inline constexpr uint32_t kTrapPeerClosed = 2;
inline constexpr uint32_t kTrapDead = 4;
inline constexpr uint32_t kTrapAboveMinLocalParcels = 8;
inline constexpr uint32_t kTrapAboveMinLocalBytes = 16;
inline constexpr uint32_t kTrapNewLocalParcel = 128;
inline constexpr uint32_t kTrapWithinApiCall = 512;

struct PortalStatus {
  uint64_t size;  // 32
  uint32_t flags;
  uint32_t padding;
  uint64_t num_local_parcels;
  uint64_t num_local_bytes;
};
static_assert(sizeof(PortalStatus) == 32);

struct TrapConditions {
  uint64_t size;  // 32
  uint32_t flags;
  uint32_t padding;
  uint64_t min_local_parcels;
  uint64_t min_local_bytes;
};
static_assert(sizeof(TrapConditions) == 32);

struct TrapEvent {
  uint64_t size;  // 32
  uintptr_t context;
  uint32_t condition_flags;
  uint32_t padding;
  const PortalStatus* status;
};
static_assert(sizeof(TrapEvent) == 32);

// Fills `status` (whose size is lowered to 32 when larger) from a portal's
// flags and inbound queue.
void FillPortalStatus(uint32_t status_flags, const ParcelSequenceQueue& inbound,
                      PortalStatus& status);

class PendingTrapEvents {
 public:
  void Add(TrapEventHandler handler, uintptr_t context, uint32_t flags,
           const PortalStatus& status);
  bool empty() const { return events_.empty(); }
  // Calls each handler in order, then forgets them. Never under a router's
  // mutex.
  void DispatchAll();

 private:
  struct Entry {
    TrapEventHandler handler;
    uintptr_t context;
    uint32_t flags;
    PortalStatus status;
  };
  absl::InlinedVector<Entry, 4> events_;
};

class PortalTraps {
 public:
  enum class Reason { kNone, kNewLocalParcel, kStatusChanged, kParcelConsumed };

  // Adds a trap unless some of its conditions hold already; then nothing
  // is added, the met conditions and the status are reported and the
  // result is failed precondition.
  ResultCode Add(const TrapConditions& conditions, TrapEventHandler handler,
                 uintptr_t context, uint32_t status_flags,
                 const ParcelSequenceQueue& inbound,
                 uint32_t* satisfied_conditions, PortalStatus* status);

  void NotifyNewLocalParcel(uint32_t status_flags,
                            const ParcelSequenceQueue& inbound,
                            PendingTrapEvents& events) {
    Fire(Reason::kNewLocalParcel, status_flags, inbound, events);
  }
  void NotifyStatusChanged(uint32_t status_flags,
                           const ParcelSequenceQueue& inbound,
                           PendingTrapEvents& events) {
    Fire(Reason::kStatusChanged, status_flags, inbound, events);
  }
  void NotifyLocalParcelConsumed(uint32_t status_flags,
                                 const ParcelSequenceQueue& inbound,
                                 PendingTrapEvents& events) {
    Fire(Reason::kParcelConsumed, status_flags, inbound, events);
  }
  // Fires every trap with the removed flag and a zero status.
  void RemoveAll(PendingTrapEvents& events);

  bool empty() const { return traps_.empty(); }

 private:
  struct Trap {
    TrapConditions conditions;
    TrapEventHandler handler;
    uintptr_t context;
  };

  static uint32_t SatisfiedConditions(const TrapConditions& conditions,
                                      uint32_t status_flags,
                                      const ParcelSequenceQueue& inbound,
                                      Reason reason);
  void Fire(Reason reason, uint32_t status_flags,
            const ParcelSequenceQueue& inbound, PendingTrapEvents& events);

  std::vector<Trap> traps_;
};

}  // namespace portalnet

#endif  // PORTALNET_PORTAL_TRAPS_H_
