#ifndef CONDUIT_CORE_CONDUIT_TRAP_H_
#define CONDUIT_CORE_CONDUIT_TRAP_H_

// `ConduitTrap`: the message-pipe API's trap. It holds triggers, each
// watching one message pipe or data pipe for handle signals; arming either
// succeeds or reports the triggers whose conditions already hold, and when
// an armed trigger's condition comes true the trap disarms and calls its
// handler once. Built on the node transport's one-shot portal traps: every
// trigger installs one when the trap is armed, and keeps a second that
// fires only when its portal goes away.
//
// Thread-safe. The handler is never run by two threads at once for one trap,
// nor with the trap's lock held; events raised by the handler's own thread
// are queued and delivered, in order, after it returns.

#include <cstdint>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "base/atomic_ref_count.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/condition_variable.h"
#include "base/synchronization/lock.h"
#include "conduit/core/data_pipe.h"
#include "conduit/core/driver_object.h"
#include "portalnet/api.h"
#include "portalnet/api_object.h"
#include "portalnet/portal_traps.h"

namespace conduit::core {

// The trap event of the message-pipe API.
struct ConduitTrapEvent {
  uint32_t struct_size;  // 32
  uint32_t flags;        // kTrapEventWithinApiCall
  uint64_t trigger_context;
  uint32_t result;  // 0 ok, 1 cancelled, 9 can never be satisfied
  uint32_t satisfied_signals;
  uint32_t satisfiable_signals;
  uint32_t padding;
};
static_assert(sizeof(ConduitTrapEvent) == 32);
inline constexpr uint32_t kTrapEventWithinApiCall = 1;
using ConduitTrapEventHandler = void (*)(const ConduitTrapEvent* event);

// Trigger conditions.
inline constexpr uint32_t kTriggerWhenUnsatisfied = 0;
inline constexpr uint32_t kTriggerWhenSatisfied = 1;

class ConduitTrap final : public DriverObject {
 public:
  explicit ConduitTrap(ConduitTrapEventHandler handler);

  // `handle` is a portal or a boxed data pipe (borrowed). 3 for anything
  // else, 6 for a context already used.
  portalnet::ResultCode AddTrigger(portalnet::ApiHandle handle,
                                   uint32_t signals, uint32_t condition,
                                   uintptr_t context);
  // 5 for an unknown context; else one cancelled event.
  portalnet::ResultCode RemoveTrigger(uintptr_t context);
  // 0 when armed; 9 with as many blocking events as `events` (room
  // `*num_events`) holds, the count written back; 5 without triggers.
  portalnet::ResultCode Arm(ConduitTrapEvent* events, uint32_t* num_events);

  // DriverObject: every trigger is removed with one cancelled event.
  void Close() override;

 private:
  class Trigger;
  struct PendingEvent {
    base::RefPtr<Trigger> trigger;
    ConduitTrapEvent event;
  };

  ~ConduitTrap() override;

  static void OnPortalTrapEvent(const portalnet::TrapEvent* event);
  static void OnWatchedPortalGone(const portalnet::TrapEvent* event);

  // All below with `lock_` held.
  portalnet::ResultCode ArmTrigger(Trigger& trigger, ConduitTrapEvent& event);
  void FillSignals(Trigger& trigger, const portalnet::PortalStatus* status,
                   ConduitTrapEvent& event);
  void RemoveFromList(Trigger* trigger);
  void DispatchOrQueueEvent(base::RefPtr<Trigger> trigger,
                            const ConduitTrapEvent& event);
  void Deliver(const PendingEvent& entry);

  const ConduitTrapEventHandler handler_;

  base::Lock lock_;
  base::ConditionVariable dispatch_done_{&lock_};
  uint32_t waiting_dispatchers_ = 0;
  uint32_t dispatching_thread_ = 0;
  bool dispatching_ = false;
  // Sorted by context.
  std::vector<std::pair<uintptr_t, base::RefPtr<Trigger>>> triggers_;
  size_t next_trigger_ = 0;
  absl::InlinedVector<PendingEvent, 4> pending_events_;
  bool armed_ = false;
};

}  // namespace conduit::core

#endif  // CONDUIT_CORE_CONDUIT_TRAP_H_
