/*
 * Turns the node transport's one-shot portal traps into events for a single handler, over a list
 * of ref-counted triggers sorted by context, each watching a message-pipe portal or a data pipe's
 * portal. AddTrigger installs a removal watch for each trigger. Arm walks the triggers
 * round-robin, installing portal traps or reporting the triggers already met or never satisfiable.
 * The transport callbacks and RemoveTrigger/Close all pass their events to DispatchOrQueueEvent,
 * which serializes handler calls across threads. `lock_` guards all trap and trigger state, and
 * the handler runs with it released.
 */
#include "conduit/core/conduit_trap.h"

#include <algorithm>

#include "base/check.h"
#include "base/location.h"
#include "base/threading/platform_thread.h"
#include "base/threading/thread_restrictions.h"
#include "conduit/core/transport_init.h"
#include "portalnet/router.h"

namespace conduit::core {
namespace {

using portalnet::ApiHandle;
using portalnet::ResultCode;

constexpr uint32_t kResultCancelled = portalnet::kResultCancelled;

const portalnet::NodeTransportApi& Api() { return GetNodeTransportApi(); }

// Every field is zeroed first, so signals, result and padding stay 0 unless the caller sets them.
ConduitTrapEvent MakeEvent(uintptr_t context, uint32_t flags) {
  ConduitTrapEvent event = {};
  event.struct_size = sizeof(event);
  event.flags = flags;
  event.trigger_context = context;
  return event;
}

// A message pipe's signals from its portal's status.
void SignalsFromStatus(const portalnet::PortalStatus& status,
                       uint32_t* satisfied, uint32_t* satisfiable) {
  // PeerClosed and QuotaExceeded are always satisfiable; Readable is satisfiable until the dead
  // flag is set, and Writable and PeerRemote only while the peer is open.
  const bool peer_closed = status.flags & portalnet::kPortalStatusPeerClosed;
  *satisfiable = kSignalPeerClosed | kSignalQuotaExceeded;
  if (!(status.flags & portalnet::kPortalStatusDead))
    *satisfiable |= kSignalReadable;
  if (!peer_closed) *satisfiable |= kSignalWritable | kSignalPeerRemote;
  *satisfied = peer_closed ? kSignalPeerClosed : kSignalWritable;
  if (status.num_local_parcels > 0) *satisfied |= kSignalReadable;
}

}  // namespace

// One watch on one portal: the fixed settings from AddTrigger, the portal trap conditions built
// from them, and the armed/removed flags that `lock_` guards. Its own atomic count keeps it alive
// while the list, pending events or installed portal traps still refer to it.
class ConduitTrap::Trigger {
 public:
  Trigger(base::RefPtr<ConduitTrap> trap,
          base::RefPtr<portalnet::ApiObject> portal,
          base::RefPtr<DataPipe> data_pipe, uint32_t signals, uintptr_t context,
          uint32_t condition)
      : trap(std::move(trap)),
        portal(std::move(portal)),
        data_pipe(std::move(data_pipe)),
        signals(signals),
        context(context),
        when_unsatisfied(condition != kTriggerWhenSatisfied) {
    conditions.size = sizeof(conditions);
    // Only when-satisfied triggers get portal conditions; a when-unsatisfied message-pipe trigger
    // is polled in ArmTrigger instead.
    if (condition != kTriggerWhenSatisfied) return;
    conditions.flags = portalnet::kTrapDead;
    // A data pipe's reads and writes both arrive as notice parcels on its portal, so any of these
    // signals waits for the local parcel count to rise above zero.
    const uint32_t readable_signals =
        this->data_pipe
            ? kSignalReadable | kSignalWritable | kSignalNewDataReadable
            : kSignalReadable;
    if (signals & readable_signals) {
      conditions.flags |= portalnet::kTrapAboveMinLocalParcels;
      conditions.min_local_parcels = 0;
    }
    if (signals & kSignalPeerClosed)
      conditions.flags |= portalnet::kTrapPeerClosed;
  }
  Trigger(const Trigger&) = delete;
  Trigger& operator=(const Trigger&) = delete;

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }
  // One reference handed to a portal trap as its context, and adopted back.
  uintptr_t ToContext() {
    AddRef();
    return reinterpret_cast<uintptr_t>(this);
  }
  static base::RefPtr<Trigger> FromContext(uintptr_t context) {
    auto* raw = reinterpret_cast<Trigger*>(context);
    base::RefPtr<Trigger> trigger(raw);
    raw->Release();
    return trigger;
  }

  ApiHandle portal_handle() const {
    return reinterpret_cast<ApiHandle>(portal.get());
  }

  const base::RefPtr<ConduitTrap> trap;
  const base::RefPtr<portalnet::ApiObject> portal;
  const base::RefPtr<DataPipe> data_pipe;
  const uint32_t signals;
  const uintptr_t context;
  const bool when_unsatisfied;
  portalnet::TrapConditions conditions = {};
  // Set while a portal trap is installed, or while a when-unsatisfied message-pipe trigger waits;
  // cleared on firing, removal or close.
  bool armed = false;
  // Checked and set before each cancelled event, so each trigger gets at most one, and later
  // portal firings are ignored.
  bool removed = false;

 private:
  ~Trigger() = default;

  mutable base::AtomicRefCount ref_count_;
};

ConduitTrap::ConduitTrap(ConduitTrapEventHandler handler)
    : DriverObject(Kind::kTrap), handler_(handler) {
  CHECK(handler_);
}

ConduitTrap::~ConduitTrap() = default;

ResultCode ConduitTrap::AddTrigger(ApiHandle handle, uint32_t signals,
                                   uint32_t condition, uintptr_t context) {
  if (!handle) return portalnet::kResultInvalidArgument;
  base::RefPtr<DataPipe> data_pipe;
  ApiHandle portal = handle;
  // A boxed handle must wrap a data pipe, and the trigger then watches that pipe's own portal,
  // where its notices arrive.
  if (portalnet::ApiObject::As<portalnet::Box>(handle)) {
    DriverObject* object = PeekBoxedDriverObject(handle);
    if (!object || object->kind() != Kind::kDataPipe)
      return portalnet::kResultInvalidArgument;
    data_pipe = static_cast<DataPipe*>(object);
    portal = data_pipe->portal();
  }
  if (!portalnet::ApiObject::As<portalnet::Router>(portal))
    return portalnet::kResultInvalidArgument;

  base::RefPtr<Trigger> trigger(
      new Trigger(this, reinterpret_cast<portalnet::ApiObject*>(portal),
                  std::move(data_pipe), signals, context, condition));

  base::AutoLock hold(lock_);
  // Binary search keeps triggers_ sorted; e.g. with contexts 2 and 7, context 5 goes between them
  // and a second 7 is refused.
  auto at = std::lower_bound(
      triggers_.begin(), triggers_.end(), context,
      [](const auto& entry, uintptr_t key) { return entry.first < key; });
  if (at != triggers_.end() && at->first == context)
    return portalnet::kResultAlreadyExists;

  // Told when the portal is closed or sent away; no state change meets
  // this condition.
  portalnet::TrapConditions removal = {};
  removal.size = sizeof(removal);
  removal.flags = portalnet::kTrapRemoved;
  const uintptr_t watch_context = trigger->ToContext();
  if (Api().Trap(portal, &removal, &OnWatchedPortalGone, watch_context, 0,
                 nullptr, nullptr, nullptr) != portalnet::kResultOk) {
    // The portal is gone already: nothing was added.
    Trigger::FromContext(watch_context);
    return portalnet::kResultInvalidArgument;
  }
  // Inserted only after its removal watch is in place.
  triggers_.insert(at, {context, trigger});
  next_trigger_ = 0;

  // On an armed trap, a new trigger that is already met or unsatisfiable disarms the trap and is
  // reported as if it had fired.
  if (armed_) {
    ConduitTrapEvent event;
    if (ArmTrigger(*trigger, event) != portalnet::kResultOk) {
      armed_ = false;
      DispatchOrQueueEvent(trigger, event);
    }
  }
  return portalnet::kResultOk;
}

ResultCode ConduitTrap::RemoveTrigger(uintptr_t context) {
  base::AutoLock hold(lock_);
  auto at = std::lower_bound(
      triggers_.begin(), triggers_.end(), context,
      [](const auto& entry, uintptr_t key) { return entry.first < key; });
  if (at == triggers_.end() || at->first != context)
    return portalnet::kResultNotFound;
  base::RefPtr<Trigger> trigger = std::move(at->second);
  triggers_.erase(at);
  next_trigger_ = 0;
  // An installed portal trap keeps its reference and is ignored when it
  // fires.
  trigger->armed = false;
  if (!trigger->removed) {
    trigger->removed = true;
    ConduitTrapEvent event = MakeEvent(context, kTrapEventWithinApiCall);
    event.result = kResultCancelled;
    DispatchOrQueueEvent(trigger, event);
  }
  return portalnet::kResultOk;
}

void ConduitTrap::FillSignals(Trigger& trigger,
                              const portalnet::PortalStatus* status,
                              ConduitTrapEvent& event) {
  uint32_t satisfied = 0;
  uint32_t satisfiable = 0;
  // A data pipe reports its own signals and ignores `status`; a message pipe with no status gets
  // both masks 0.
  if (trigger.data_pipe) {
    trigger.data_pipe->GetSignals(&satisfied, &satisfiable);
  } else if (status) {
    SignalsFromStatus(*status, &satisfied, &satisfiable);
  }
  event.satisfied_signals = satisfied;
  event.satisfiable_signals = satisfiable;
  // E.g. watching Readable on a data-pipe consumer whose peer closed with an empty ring leaves
  // only PeerClosed, so the result is FailedPrecondition.
  event.result = (trigger.signals & (satisfied | satisfiable))
                     ? portalnet::kResultOk
                     : portalnet::kResultFailedPrecondition;
}

// Ok means armed or nothing to do; FailedPrecondition means `event` must be reported, with result
// Ok for a condition already met and FailedPrecondition for one never satisfiable.
ResultCode ConduitTrap::ArmTrigger(Trigger& trigger, ConduitTrapEvent& event) {
  if (trigger.armed || trigger.removed) return portalnet::kResultOk;
  event = MakeEvent(trigger.context, kTrapEventWithinApiCall);
  if (trigger.signals == 0) {
    event.result = portalnet::kResultFailedPrecondition;
    return portalnet::kResultFailedPrecondition;
  }
  if (trigger.data_pipe) {
    uint32_t satisfied = 0;
    uint32_t satisfiable = 0;
    // No notices are taken in here: reading them could fire this very
    // trap's portal traps under its lock. Unread notices count as news.
    if (trigger.data_pipe->GetSignals(&satisfied, &satisfiable)) {
      // If GetSignals fails instead, the code falls through to the portal trap below.
      event.result = portalnet::kResultOk;
      event.satisfied_signals = satisfied;
      event.satisfiable_signals = satisfiable;
      if (trigger.signals & satisfied)
        return portalnet::kResultFailedPrecondition;
      if (!(trigger.signals & satisfiable)) {
        event.result = portalnet::kResultFailedPrecondition;
        return portalnet::kResultFailedPrecondition;
      }
    }
  } else if (trigger.signals & kSignalWritable) {
    // A message pipe is writable until its peer closes, so this trigger
    // is met, or can never be, at once.
    portalnet::PortalStatus status = {};
    status.size = sizeof(status);
    Api().QueryPortalStatus(trigger.portal_handle(), 0, nullptr, &status);
    FillSignals(trigger, &status, event);
    return portalnet::kResultFailedPrecondition;
  }

  portalnet::PortalStatus status = {};
  status.size = sizeof(status);
  if (trigger.when_unsatisfied && !trigger.data_pipe) {
    // Portal traps report only what comes true: a trigger waiting for its
    // signals to go away is met at once when none of them holds, and
    // otherwise stays armed until it is removed.
    Api().QueryPortalStatus(trigger.portal_handle(), 0, nullptr, &status);
    FillSignals(trigger, &status, event);
    if ((trigger.signals & event.satisfied_signals) == 0) {
      event.result = portalnet::kResultOk;
      return portalnet::kResultFailedPrecondition;
    }
    trigger.armed = true;
    return portalnet::kResultOk;
  }
  // The installed trap holds this reference until OnPortalTrapEvent adopts it.
  const uintptr_t context = trigger.ToContext();
  if (Api().Trap(trigger.portal_handle(), &trigger.conditions,
                 &OnPortalTrapEvent, context, 0, nullptr, nullptr,
                 &status) == portalnet::kResultOk) {
    trigger.armed = true;
    return portalnet::kResultOk;
  }
  // Not installed: the reference is dropped and `status`, as Trap left it, fills the event.
  Trigger::FromContext(context);
  FillSignals(trigger, &status, event);
  return portalnet::kResultFailedPrecondition;
}

ResultCode ConduitTrap::Arm(ConduitTrapEvent* events, uint32_t* num_events) {
  // With no room, the first trigger that cannot arm ends the call with nothing written.
  const uint32_t room = num_events ? *num_events : 0;
  if (room > 0 && !events) return portalnet::kResultInvalidArgument;
  if (room > 0 && events[0].struct_size < sizeof(ConduitTrapEvent))
    return portalnet::kResultInvalidArgument;

  base::AutoLock hold(lock_);
  if (armed_) return portalnet::kResultOk;
  if (triggers_.empty()) return portalnet::kResultNotFound;

  const size_t count = triggers_.size();
  // Resumes where the last call stopped; e.g. with 5 triggers and next_trigger_ 3 the order is 3,
  // 4, 0, 1, 2.
  const size_t start = next_trigger_ % count;
  uint32_t reported = 0;
  // Triggers armed before a failure stay armed while the trap does not; OnPortalTrapEvent drops
  // their firings.
  for (size_t i = 0; i < count; ++i) {
    const size_t position = (start + i) % count;
    ConduitTrapEvent event;
    if (ArmTrigger(*triggers_[position].second, event) ==
        portalnet::kResultOk) {
      continue;
    }
    if (room == 0) return portalnet::kResultFailedPrecondition;
    events[reported++] = event;
    // E.g. room 2 with triggers 4 and 1 failing in the order above stops at 1 and sets
    // next_trigger_ to 2.
    if (reported == room) {
      next_trigger_ = (position + 1) % count;
      *num_events = reported;
      return portalnet::kResultFailedPrecondition;
    }
  }
  // Each full pass moves the start on by one, so the same trigger is not always reported first.
  next_trigger_ = (start + 1) % count;
  if (reported > 0) {
    *num_events = reported;
    return portalnet::kResultFailedPrecondition;
  }
  armed_ = true;
  return portalnet::kResultOk;
}

void ConduitTrap::Close() {
  base::AutoLock hold(lock_);
  // A local copy, because the handler runs with `lock_` released and may change triggers_.
  auto triggers = std::move(triggers_);
  triggers_.clear();
  next_trigger_ = 0;
  for (auto& [context, trigger] : triggers) {
    if (trigger->removed) continue;
    trigger->removed = true;
    trigger->armed = false;
    ConduitTrapEvent event = MakeEvent(context, kTrapEventWithinApiCall);
    event.result = kResultCancelled;
    DispatchOrQueueEvent(trigger, event);
  }
}

void ConduitTrap::RemoveFromList(Trigger* trigger) {
  auto at = std::find_if(
      triggers_.begin(), triggers_.end(),
      [trigger](const auto& entry) { return entry.second.get() == trigger; });
  if (at != triggers_.end()) triggers_.erase(at);
  next_trigger_ = 0;
}

void ConduitTrap::OnPortalTrapEvent(const portalnet::TrapEvent* portal_event) {
  // Adopts the trap's reference; portal traps fire once, so the trigger is unarmed either way.
  base::RefPtr<Trigger> trigger = Trigger::FromContext(portal_event->context);
  ConduitTrap& trap = *trigger->trap;
  base::AutoLock hold(trap.lock_);
  const bool was_armed = trigger->armed;
  trigger->armed = false;
  if (!trap.armed_ || !was_armed || trigger->removed ||
      (portal_event->condition_flags & portalnet::kTrapRemoved)) {
    return;
  }
  // The first qualifying firing disarms the whole trap, so firings from other triggers are dropped
  // until Arm runs again.
  trap.armed_ = false;
  ConduitTrapEvent event =
      MakeEvent(trigger->context,
                (portal_event->condition_flags & portalnet::kTrapWithinApiCall)
                    ? kTrapEventWithinApiCall
                    : 0);
  trap.FillSignals(*trigger, portal_event->status, event);
  trap.DispatchOrQueueEvent(trigger, event);
}

void ConduitTrap::OnWatchedPortalGone(
    const portalnet::TrapEvent* portal_event) {
  base::RefPtr<Trigger> trigger = Trigger::FromContext(portal_event->context);
  ConduitTrap& trap = *trigger->trap;
  base::AutoLock hold(trap.lock_);
  if (trigger->removed) return;
  // The portal is gone: the trigger leaves the list and the handler gets a cancelled event.
  trap.RemoveFromList(trigger.get());
  trigger->removed = true;
  trigger->armed = false;
  ConduitTrapEvent event = MakeEvent(trigger->context, kTrapEventWithinApiCall);
  event.result = kResultCancelled;
  trap.DispatchOrQueueEvent(trigger, event);
}

void ConduitTrap::Deliver(const PendingEvent& entry) {
  // Events queued before their trigger was removed are dropped, except the cancelled one.
  if (entry.trigger->removed && entry.event.result != kResultCancelled) return;
  // Unlocked so the handler can call back into this trap; events it raises are queued.
  base::AutoUnlock unlocked(lock_);
  handler_(&entry.event);
}

void ConduitTrap::DispatchOrQueueEvent(base::RefPtr<Trigger> trigger,
                                       const ConduitTrapEvent& event) {
  const uint32_t thread = base::GetCallingThreadId();
  if (dispatching_ && dispatching_thread_ == thread) {
    // Raised by the handler itself: the running loop delivers it next.
    pending_events_.push_back({std::move(trigger), event});
    return;
  }
  // Another thread is delivering; Wait releases `lock_` until it finishes.
  if (dispatching_) {
    base::ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow(FROM_HERE);
    ++waiting_dispatchers_;
    while (dispatching_) dispatch_done_.Wait(FROM_HERE);
    --waiting_dispatchers_;
  }
  dispatching_ = true;
  dispatching_thread_ = thread;
  Deliver({std::move(trigger), event});
  // Indexed, because each handler call can append to the list; those entries are delivered in this
  // same pass.
  for (size_t i = 0; i < pending_events_.size(); ++i) {
    // Copied: the handler may queue more and move the list.
    const PendingEvent entry = pending_events_[i];
    Deliver(entry);
  }
  pending_events_.clear();
  dispatching_ = false;
  dispatching_thread_ = 0;
  // One waiter wakes, and each finishing dispatcher signals again while others wait.
  if (waiting_dispatchers_ > 0) dispatch_done_.Signal();
}

}  // namespace conduit::core
