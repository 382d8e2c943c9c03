// GCC 12 at -O3 takes the inline storage of absl::InlinedVector for
// uninitialised memory.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#include "portalnet/router.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "base/check.h"
#include "base/functional/bind.h"
#include "portalnet/local_router_link.h"
#include "portalnet/node.h"
#include "portalnet/node_link.h"
#include "portalnet/parcel_wrapper.h"
#include "portalnet/remote_router_link.h"

namespace portalnet {

namespace {

// In EndPut's flags this bit drops the reserved parcel unsent.
constexpr uint32_t kBeginPutAbort = 1;  // EndPut
// In EndGet's flags the same bit leaves a lent head parcel in place to be read again.
constexpr uint32_t kEndGetAbort = 1;
// An overlapped BeginGet pops the head parcel at once, so several overlapped transactions may be
// open together.
constexpr uint32_t kBeginGetOverlapped = 2;

using ParcelSends = absl::InlinedVector<
    std::pair<base::RefPtr<RouterLink>, std::unique_ptr<Parcel>>, 8>;

// Moves the queue's head parcels onto the links of `side` that are due for
// them, stopping at the first parcel that must wait.
void DrainToSide(ParcelSequenceQueue& queue, RouterSide& side,
                 ParcelSends& sends) {
  // Each pass sends the head parcel, numbered by the queue's base, over the link the side picks
  // for that number: the decaying link for numbers still owed to it, else the main link. Without
  // that link the loop stops and the parcel stays queued for a later flush; the collected sends
  // run after the caller drops its lock.
  while (queue.NextParcel()) {
    const uint64_t n = queue.base();
    RouterLink* link = nullptr;
    if (side.ShouldUseDecayingLink(n)) {
      link = side.decaying_link();
    } else {
      link = side.main_link().get();
    }
    if (!link) return;
    std::unique_ptr<Parcel> parcel;
    queue.Pop(parcel);
    sends.emplace_back(base::RefPtr<RouterLink>(link), std::move(parcel));
  }
}

// Locks routers in ascending address order and releases them on scope
// exit.
class MultiLock {
 public:
  // Sorting by address gives every caller the same order, so two threads locking overlapping sets
  // cannot deadlock. The locks must be distinct; callers rule out a router meeting itself first.
  explicit MultiLock(std::initializer_list<base::Lock*> locks) : locks_(locks) {
    std::sort(locks_.begin(), locks_.end());
    for (base::Lock* lock : locks_) lock->Acquire();
  }
  MultiLock(const MultiLock&) = delete;
  MultiLock& operator=(const MultiLock&) = delete;
  ~MultiLock() {
    // Released in the reverse of the acquiring order.
    for (auto it = locks_.rbegin(); it != locks_.rend(); ++it) (*it)->Release();
  }

 private:
  absl::InlinedVector<base::Lock*, 4> locks_;
};

}  // namespace

void RouterSide::AttachLink(base::RefPtr<RouterLink> link) {
  // While a decay has begun and its retiring slot is empty, the new link fills that slot instead
  // of main: an inward side that began decaying before it had any link gets its first link as the
  // decaying one.
  if (retiring_ && !retiring_->retiring_link) {
    retiring_->retiring_link = std::move(link);
    return;
  }
  main_link_ = std::move(link);
}

bool RouterSide::BeginDecay() {
  // One decay at a time; the main link moves to the retiring slot, leaving main free for a
  // replacement.
  if (retiring_) return false;
  retiring_ = std::make_unique<LinkDecay>();
  retiring_->retiring_link = std::move(main_link_);
  return true;
}

bool RouterSide::CancelDecay() {
  // Undoable only before any limit is set and before a replacement is attached; the retiring link
  // then becomes main again.
  if (!retiring_ || !retiring_->retiring_link || retiring_->send_limit ||
      retiring_->receive_limit || main_link_) {
    return false;
  }
  main_link_ = std::move(retiring_->retiring_link);
  retiring_.reset();
  return true;
}

bool RouterSide::EndDecayIfDone(uint64_t length_sent,
                                uint64_t length_received) {
  // Done once both limits are set and both lengths reached them. With send limit 10 and receive
  // limit 4, lengths 10 and 3 keep the decay; 10 and 4 end it and drop the retiring link.
  if (!retiring_ || !retiring_->retiring_link || !retiring_->send_limit ||
      !retiring_->receive_limit || length_sent < *retiring_->send_limit ||
      length_received < *retiring_->receive_limit) {
    return false;
  }
  retiring_.reset();
  return true;
}

bool RouterSide::RemoveLink(const RouterLink* link) {
  // Either slot may hold the link, so both are checked.
  bool removed = false;
  if (main_link_.get() == link) {
    main_link_.reset();
    removed = true;
  }
  if (retiring_ && retiring_->retiring_link.get() == link) {
    retiring_->retiring_link.reset();
    removed = true;
  }
  return removed;
}

Router::Router() : ApiObject(kKind) {}

Router::~Router() = default;

std::pair<base::RefPtr<Router>, base::RefPtr<Router>>
Router::CreatePortalPair() {
  base::RefPtr<Router> a(new Router());
  base::RefPtr<Router> b(new Router());
  // The pair starts stable, so each AttachOutwardLink below marks its side stable at once.
  auto [link_a, link_b] = LocalRouterLink::CreatePair(
      LinkType::kCentral, a, b, LocalRouterLink::InitialState::kStable);
  a->AttachOutwardLink(std::move(link_a));
  b->AttachOutwardLink(std::move(link_b));
  return {std::move(a), std::move(b)};
}

base::RefPtr<Router> Router::LocalPeer() const {
  base::AutoLock lock(lock_);
  const auto& link = outward_side_.main_link();
  // Null when the outward link is remote or missing.
  return link ? link->LocalPeerRouter() : nullptr;
}

bool Router::CanTravelFrom(const Router* sender) const {
  // A portal cannot ride a parcel sent through itself or through its local peer.
  if (sender == this) return false;
  return LocalPeer().get() != sender;
}

void Router::AttachOutwardLink(base::RefPtr<RouterLink> link) {
  {
    base::AutoLock lock(lock_);
    // A central link is marked stable only while no decay is unfinished on either side.
    if (link->GetLinkType() == LinkType::kCentral &&
        !outward_side_.has_unfinished_decay() &&
        !(inward_side_ && inward_side_->has_unfinished_decay())) {
      link->MarkOwnSideStable();
    }
    // AttachLink takes the link by value, so `link` is null afterwards and stays set only when the
    // route had already broken.
    if (!route_broken_) {
      outward_side_.AttachLink(std::move(link));
    }
  }
  if (link) {
    // The route broke before the link arrived.
    link->SendRouteDisconnect();
    link->Deactivate();
    return;
  }
  // A new outward link may allow a bypass, so one is attempted.
  FlushLinks(FlushMode::kForceBypassAttempt);
}

void Router::ClosePortal() {
  PendingTrapEvents events;
  {
    base::AutoLock lock(lock_);
    // The final length is the number of parcels put so far: after five puts the peer learns the
    // route ends at 5.
    if (!outbound_.final_length_known()) {
      // Refused while a gap remains, which only a transferred router's
      // queue can hold.
      outbound_.SetFinalLength(outbound_.current_sequence_length());
    }
    // Traps fire with the removed flag; their handlers run only after the flush, outside the lock.
    traps_.RemoveAll(events);
  }
  FlushLinks();
  events.DispatchAll();
}

void Router::GetPortalStatus(PortalStatus& status) {
  base::AutoLock lock(lock_);
  FillPortalStatus(status_flags_, inbound_, status);
}

bool Router::CheckTravellers(
    std::span<const ApiHandle> handles,
    std::vector<base::RefPtr<ApiObject>>& objects) const {
  // Each handle is the address of its object; the vector takes a reference to each accepted one,
  // and callers discard it on failure.
  objects.reserve(handles.size());
  for (size_t i = 0; i < handles.size(); ++i) {
    auto* object = reinterpret_cast<ApiObject*>(handles[i]);
    if (!object || !object->CanTravelFrom(this)) return false;
    // One handle attached twice would be released twice.
    if (std::find(handles.begin(), handles.begin() + i, handles[i]) !=
        handles.begin() + i) {
      return false;
    }
    objects.emplace_back(object);
  }
  return true;
}

// The link is read under the lock but asked to reserve outside it; a link that changes before
// dispatch does no harm, since RemoteRouterLink::SendParcel copies data held in other memory.
std::unique_ptr<Parcel> Router::MakeOutboundParcel(size_t num_bytes,
                                                   bool allow_partial) {
  base::RefPtr<RouterLink> link;
  {
    base::AutoLock lock(lock_);
    link = outward_side_.main_link();
  }
  auto parcel = std::make_unique<Parcel>();
  if (link) {
    link->ReserveParcelData(num_bytes, allow_partial, *parcel);
  } else {
    // With no link the data comes from ordinary allocation, with null memory.
    parcel->AllocateData(num_bytes, allow_partial, nullptr);
  }
  return parcel;
}

// The parcel is taken by reference, so a refused parcel stays with the caller, who can still clear
// its objects.
ResultCode Router::DispatchOutboundParcel(std::unique_ptr<Parcel>& parcel) {
  base::RefPtr<RouterLink> link;
  {
    base::AutoLock lock(lock_);
    // Once the peer's final length is known, nothing more is sent.
    if (inbound_.final_length_known()) return kResultNotFound;
    const uint64_t n = outbound_.current_sequence_length();
    parcel->set_sequence_number(n);
    const auto& main_link = outward_side_.main_link();
    // Fast path: the main link takes n directly when no decaying link is owed n and SkipNext lets
    // the queue move past n without storing it; the send runs after unlocking.
    if (main_link && !outward_side_.ShouldUseDecayingLink(n) &&
        outbound_.SkipNext(n)) {
      link = main_link;
    } else if (!outbound_.Push(n, parcel)) {
      // The sequence cannot grow any further.
      return kResultNotFound;
    }
  }
  if (link) {
    link->SendParcel(std::move(parcel));
  } else {
    // A queued parcel goes out in order with this flush or a later one.
    FlushLinks();
  }
  return kResultOk;
}

ResultCode Router::SendWithObjects(std::unique_ptr<Parcel> parcel,
                                   std::vector<base::RefPtr<ApiObject>> objects,
                                   std::span<const ApiHandle> handles) {
  // The parcel holds references to the objects; the caller's handles are released only once it is
  // accepted.
  parcel->SetObjects(std::move(objects));
  const ResultCode result = DispatchOutboundParcel(parcel);
  if (result != kResultOk) {
    // The caller's handles stay valid: their objects must not be closed
    // with the parcel.
    parcel->SetObjects({});
    return result;
  }
  // The parcel's references keep the objects alive after the handles go.
  for (ApiHandle handle : handles) ApiObject::ReleaseHandle(handle);
  return kResultOk;
}

ResultCode Router::Put(std::span<const uint8_t> data,
                       std::span<const ApiHandle> handles) {
  std::vector<base::RefPtr<ApiObject>> objects;
  if (!CheckTravellers(handles, objects)) return kResultInvalidArgument;
  {
    base::AutoLock lock(lock_);
    // Refused before any allocation once the peer is known closed.
    if (status_flags_ & kPortalStatusPeerClosed) return kResultNotFound;
  }
  auto parcel = MakeOutboundParcel(data.size(), /*allow_partial=*/false);
  if (!data.empty()) {
    std::memcpy(parcel->data_view().data(), data.data(), data.size());
  }
  // All bytes are committed; an empty put still sends a parcel.
  parcel->CommitData(data.size());
  return SendWithObjects(std::move(parcel), std::move(objects), handles);
}

ResultCode Router::BeginPut(uint32_t flags, void** data, size_t* num_bytes,
                            uintptr_t* transaction) {
  {
    base::AutoLock lock(lock_);
    if (status_flags_ & kPortalStatusPeerClosed) return kResultNotFound;
  }
  // With allow-partial the reservation may be smaller than asked; the size actually reserved is
  // written back.
  auto parcel = MakeOutboundParcel(num_bytes ? *num_bytes : 0,
                                   flags & kBeginPutAllowPartial);
  if (num_bytes) *num_bytes = parcel->data_size();
  if (data) *data = parcel->data_view().data();
  base::AutoLock lock(lock_);
  // Created on first use; the key written out names the parcel to EndPut.
  if (!put_transactions_) put_transactions_ = std::make_unique<ParcelSet>();
  *transaction = put_transactions_->Insert(std::move(parcel));
  return kResultOk;
}

ResultCode Router::EndPut(uintptr_t transaction, size_t num_bytes_produced,
                          std::span<const ApiHandle> handles, uint32_t flags) {
  // An abort skips the traveller check, since no objects are attached.
  const bool abort = flags & kBeginPutAbort;
  std::vector<base::RefPtr<ApiObject>> objects;
  if (!abort && !CheckTravellers(handles, objects)) {
    return kResultInvalidArgument;
  }
  std::unique_ptr<Parcel> parcel;
  {
    base::AutoLock lock(lock_);
    if (put_transactions_) {
      // TakeIfLengthAtLeast receives the produced byte count; a null result from either take, for
      // an unknown key or a refused length, becomes invalid argument.
      parcel = abort ? put_transactions_->Take(transaction)
                     : put_transactions_->TakeIfLengthAtLeast(
                           transaction, num_bytes_produced);
    }
  }
  if (!parcel) return kResultInvalidArgument;
  if (abort) return kResultOk;
  // Only the produced bytes are committed; the rest of the reservation is not sent.
  parcel->CommitData(num_bytes_produced);
  return SendWithObjects(std::move(parcel), std::move(objects), handles);
}

void Router::NoteParcelConsumed(PendingTrapEvents& events) {
  // With nothing left and nothing more coming, the portal becomes both peer-closed and dead. Runs
  // under the lock; the caller dispatches the events.
  if (!inbound_.HasNextParcel() && inbound_.IsExhausted()) {
    status_flags_ |= kPortalStatusPeerClosed | kPortalStatusDead;
  }
  traps_.NotifyLocalParcelConsumed(status_flags_, inbound_, events);
}

void Router::NoteOtherEndClosed(PendingTrapEvents& events) {
  // Peer-closed is set here only if the queue is already exhausted; otherwise FlushLinks sets it
  // once every parcel up to the final length has arrived.
  other_end_closed_ = true;
  if (!inbound_.HasNextParcel() && inbound_.IsExhausted()) {
    status_flags_ |= kPortalStatusPeerClosed | kPortalStatusDead;
  }
  traps_.NotifyStatusChanged(status_flags_, inbound_, events);
}

void Router::Wrap(std::unique_ptr<Parcel> parcel, ApiHandle* out) {
  *out = ApiObject::ToHandle(
      base::RefPtr<ApiObject>(new ParcelWrapper(std::move(parcel))));
}

ResultCode Router::Get(uint32_t flags, void* data, size_t* num_bytes,
                       ApiHandle* handles, size_t* num_handles,
                       ApiHandle* parcel_out) {
  PendingTrapEvents events;
  std::unique_ptr<Parcel> parcel;
  {
    base::AutoLock lock(lock_);
    if (!inbound_.HasNextParcel()) {
      // No parcel now: not found once the sequence is exhausted, unavailable while more may come.
      return inbound_.IsExhausted() ? kResultNotFound : kResultUnavailable;
    }
    const size_t capacity = num_bytes ? *num_bytes : 0;
    const size_t handle_capacity = num_handles ? *num_handles : 0;
    // A positive capacity needs a buffer to write into.
    if ((capacity > 0 && !data) || (handle_capacity > 0 && !handles)) {
      return kResultInvalidArgument;
    }
    // The head parcel is lent to a two-phase get.
    if (get_in_progress_) return kResultAlreadyExists;
    const Parcel& next = *inbound_.NextParcel();
    size_t size = 0;
    size_t count = 0;
    // SizeParcelGet decides how many bytes and handles to hand out; a non-ok result returns before
    // anything is taken.
    const ResultCode sized = SizeParcelGet(next, flags & kGetPartial, num_bytes,
                                           num_handles, size, count);
    if (sized != kResultOk) return sized;
    // Copied before the pop, from the parcel still at the head.
    if (size > 0) std::memcpy(data, next.data_view().data(), size);
    inbound_.Pop(parcel);
    if (count > 0) parcel->ConsumeHandles(std::span<ApiHandle>(handles, count));
    NoteParcelConsumed(events);
  }
  // The parcel is wrapped or destroyed only after unlocking, since destroying it may close objects
  // it still carries.
  if (parcel_out) {
    Wrap(std::move(parcel), parcel_out);
  } else {
    parcel.reset();
  }
  events.DispatchAll();
  return kResultOk;
}

ResultCode Router::BeginGet(uint32_t flags, const void** data,
                            size_t* num_bytes, ApiHandle* handles,
                            size_t* num_handles, uintptr_t* transaction) {
  const bool partial = flags & kGetPartial;
  const bool overlapped = flags & kBeginGetOverlapped;
  PendingTrapEvents events;
  {
    base::AutoLock lock(lock_);
    // A router with an inward side has been transferred and no longer reads.
    if (!transaction || inward_side_ ||
        (num_handles && *num_handles > 0 && !handles)) {
      return kResultInvalidArgument;
    }
    // Overlapped gets are refused while a head parcel is lent, and a plain get is refused while
    // any transaction is open, so a lent head is the only open transaction.
    if (overlapped ? get_in_progress_
                   : (get_transactions_ && !get_transactions_->empty())) {
      return kResultAlreadyExists;
    }
    if (!inbound_.HasNextParcel()) return kResultUnavailable;
    Parcel& next = *inbound_.NextParcel();
    size_t count = next.num_objects();
    if (num_handles) {
      // With three attached objects and room for two, a plain get writes 3 back and fails; a
      // partial get hands out two.
      if (*num_handles < count && !partial) {
        *num_handles = count;
        return kResultResourceExhausted;
      }
      count = std::min(count, *num_handles);
      *num_handles = count;
    } else if (count > 0 && !partial) {
      return kResultResourceExhausted;
    } else {
      // Without a handle count, a partial get hands out no objects.
      count = 0;
    }
    if (count > 0) next.ConsumeHandles(std::span<ApiHandle>(handles, count));
    // The pointers refer into the parcel, which lives in the transaction set until EndGet.
    if (data) *data = next.data_view().data();
    if (num_bytes) *num_bytes = next.data_size();
    std::unique_ptr<Parcel> parcel;
    // Overlapped: the parcel leaves the queue now and its consumption is reported at once.
    if (overlapped) {
      inbound_.Pop(parcel);
      NoteParcelConsumed(events);
    } else {
      // Otherwise the head is only lent: the queue keeps its place and traps hear nothing until
      // EndGet.
      parcel = inbound_.TakeHeadParcel();
      get_in_progress_ = true;
    }
    if (!get_transactions_) get_transactions_ = std::make_unique<ParcelSet>();
    *transaction = get_transactions_->Insert(std::move(parcel));
  }
  events.DispatchAll();
  return kResultOk;
}

ResultCode Router::EndGet(uintptr_t transaction, uint32_t flags,
                          ApiHandle* parcel_out) {
  const bool abort = flags & kEndGetAbort;
  PendingTrapEvents events;
  std::unique_ptr<Parcel> parcel;
  {
    base::AutoLock lock(lock_);
    if (get_transactions_) parcel = get_transactions_->Take(transaction);
    if (!parcel) return kResultInvalidArgument;
    // get_in_progress_ means this is the lent head: it goes back first, then is popped unless
    // aborted, so an aborted get leaves it to be read again.
    if (get_in_progress_) {
      inbound_.RestoreHeadParcel(std::move(parcel));
      if (!abort) {
        inbound_.Pop(parcel);
        NoteParcelConsumed(events);
      }
      get_in_progress_ = false;
    }
  }
  // An overlapped parcel was popped already; aborting it just destroys it.
  if (!abort && parcel_out && parcel) {
    Wrap(std::move(parcel), parcel_out);
  } else {
    parcel.reset();
  }
  events.DispatchAll();
  return kResultOk;
}

ResultCode Router::AddTrap(const TrapConditions& conditions,
                           TrapEventHandler handler, uintptr_t context,
                           uint32_t* satisfied_conditions,
                           PortalStatus* status) {
  base::AutoLock lock(lock_);
  // Checked and added under the same lock, so no event can slip in between.
  return traps_.Add(conditions, handler, context, status_flags_, inbound_,
                    satisfied_conditions, status);
}

ResultCode Router::JoinRoutes(Router* other) {
  // LocalPeer takes this router's lock itself, so it runs before both locks are held.
  if (other == this || other == LocalPeer().get()) {
    return kResultInvalidArgument;
  }
  {
    MultiLock locks({&lock_, &other->lock_});
    // Both must be terminal portals with nothing received or sent on either.
    if (!is_terminal() || !other->is_terminal()) return kResultInvalidArgument;
    for (const Router* router : {static_cast<const Router*>(this),
                                 static_cast<const Router*>(other)}) {
      if (router->inbound_.base() != 0 ||
          router->outbound_.current_sequence_length() != 0) {
        return kResultFailedPrecondition;
      }
    }
    // The bridge starts unstable.
    auto [link_a, link_b] =
        LocalRouterLink::CreatePair(LinkType::kBridge, this, other,
                                    LocalRouterLink::InitialState::kUnstable);
    bridge_side_ = std::make_unique<RouterSide>();
    bridge_side_->AttachLink(std::move(link_a));
    other->bridge_side_ = std::make_unique<RouterSide>();
    other->bridge_side_->AttachLink(std::move(link_b));
  }
  // Both may hold inbound parcels that now cross the bridge.
  FlushLinks();
  other->FlushLinks();
  return kResultOk;
}

bool Router::ReceiveInboundParcel(std::unique_ptr<Parcel> parcel) {
  PendingTrapEvents events;
  {
    base::AutoLock lock(lock_);
    const uint64_t n = parcel->sequence_number();
    // A refused parcel is still reported as handled.
    if (!inbound_.Push(n, parcel)) {
      // Dropped after unlocking: it may carry portals to close.
      base::AutoUnlock unlock(lock_);
      parcel.reset();
      return true;
    }
    // Traps fire only at a terminal router and only for a number below the current sequence
    // length.
    if (!inward_side_ && n < inbound_.current_sequence_length()) {
      traps_.NotifyNewLocalParcel(status_flags_, inbound_, events);
    }
  }
  // A proxy or bridged router forwards it now.
  FlushLinks();
  events.DispatchAll();
  return true;
}

bool Router::ReceiveOutboundParcel(std::unique_ptr<Parcel> parcel) {
  {
    base::AutoLock lock(lock_);
    // A refused parcel is destroyed with the lock released, as for inbound ones.
    if (!outbound_.Push(parcel->sequence_number(), parcel)) {
      base::AutoUnlock unlock(lock_);
      parcel.reset();
      return true;
    }
  }
  FlushLinks();
  return true;
}

// Copies the links under the lock, drains both queues into sends and decides which decays ended
// and which links close; all sending, deactivating and closing happens after unlocking, parcels
// first, so a closure follows the last parcel.
void Router::FlushLinks(FlushMode mode) {
  ParcelSends sends;
  PendingTrapEvents events;
  base::RefPtr<RouterLink> outward_link, decaying_outward, inward_link,
      decaying_inward, bridge_link;
  base::RefPtr<RouterLink> closing_outward, closing_inward, closing_bridge;
  std::unique_ptr<RouterSide> dead_bridge_side;
  uint64_t outward_closure_length = 0;
  uint64_t inward_closure_length = 0;
  bool locked_for_closure = false;
  bool outward_decay_done = false;
  bool inward_decay_done = false;
  bool bridge_decay_done = false;
  bool marked_stable = false;
  bool outward_central = false;
  {
    base::AutoLock lock(lock_);
    outward_link = outward_side_.main_link();
    decaying_outward = outward_side_.decaying_link();
    if (inward_side_) {
      inward_link = inward_side_->main_link();
      decaying_inward = inward_side_->decaying_link();
    }
    if (bridge_side_) {
      // A bridge being bypassed still carries its remaining parcels on its decaying link.
      bridge_link =
          bridge_side_->main_link()
              ? bridge_side_->main_link()
              : base::RefPtr<RouterLink>(bridge_side_->decaying_link());
    }
    outward_central =
        outward_link && outward_link->GetLinkType() == LinkType::kCentral;

    DrainToSide(outbound_, outward_side_, sends);
    // Outward decay ends once parcels sent outward reach the send limit and parcels received reach
    // the receive limit.
    outward_decay_done = outward_side_.EndDecayIfDone(
        outbound_.base(), inbound_.current_sequence_length());
    // Inbound parcels go inward at a proxy, over the bridge at a bridged router, and stay for Get
    // at a terminal portal.
    if (inward_side_) {
      DrainToSide(inbound_, *inward_side_, sends);
      inward_decay_done = inward_side_->EndDecayIfDone(
          inbound_.base(), outbound_.current_sequence_length());
    } else if (bridge_link) {
      DrainToSide(inbound_, *bridge_side_, sends);
    }
    // A finished bridge decay drops the whole bridge side; it is destroyed at return, after
    // unlocking.
    if (bridge_side_ &&
        bridge_side_->EndDecayIfDone(inbound_.base(), outbound_.base())) {
      dead_bridge_side = std::move(bridge_side_);
      bridge_decay_done = true;
    }

    // Peer-closed waits until every parcel up to the final length has arrived, not just the
    // closure.
    if (other_end_closed_ && !(status_flags_ & kPortalStatusPeerClosed) &&
        inbound_.IsSequenceComplete()) {
      status_flags_ |= kPortalStatusPeerClosed;
      traps_.NotifyStatusChanged(status_flags_, inbound_, events);
    }

    const bool decay_unfinished =
        outward_side_.has_unfinished_decay() ||
        (inward_side_ && inward_side_->has_unfinished_decay());
    // Finishing a decay with none left makes this side stable again.
    if (outward_central && (outward_decay_done || inward_decay_done) &&
        !decay_unfinished) {
      outward_link->MarkOwnSideStable();
      marked_stable = true;
    }

    // With every outbound parcel sent and the final length known, the closure goes under the
    // closure lock and carries that length.
    if (outward_central && !outbound_.HasNextParcel() &&
        outbound_.IsExhausted() && outward_link->TryLockClosure()) {
      closing_outward = outward_side_.TakeMainLink();
      outward_closure_length = outbound_.final_length();
      locked_for_closure = true;
    } else if (inbound_.final_length_known() && inbound_.IsSequenceComplete()) {
      // Nothing more comes from outward: the route is done on this side.
      closing_outward = outward_side_.TakeMainLink();
    }

    // With every inbound parcel forwarded, the closure goes on inward or over the bridge.
    if (!inbound_.HasNextParcel() && inbound_.IsExhausted()) {
      inward_closure_length = inbound_.final_length();
      if (inward_side_) {
        closing_inward = inward_side_->TakeMainLink();
      } else if (bridge_side_) {
        // The bridge side was moved out, so its link is told of the closure but not deactivated
        // here.
        closing_bridge = bridge_link;
        dead_bridge_side = std::move(bridge_side_);
      }
    }
  }

  // Sent in collected order.
  for (auto& [link, parcel] : sends) link->SendParcel(std::move(parcel));

  if (outward_decay_done && decaying_outward) decaying_outward->Deactivate();
  if (inward_decay_done && decaying_inward) decaying_inward->Deactivate();
  // The bridge is bypassed: let go of the other half.
  if (bridge_decay_done && bridge_link) bridge_link->Deactivate();

  const bool inward_decay_pending = decaying_inward && !inward_decay_done;
  const bool outward_decay_pending = decaying_outward && !outward_decay_done;
  // A bridge bypass needs a settled router: no inward link, no pending decay, and both bridge and
  // outward links present.
  if (!inward_link && !inward_decay_pending && bridge_link &&
      !outward_decay_pending && outward_link) {
    TryBypassBridge();
  }

  if (closing_outward) {
    if (locked_for_closure) {
      closing_outward->SendRouteClosure(outward_closure_length);
    }
    closing_outward->Deactivate();
  }
  if (closing_inward) {
    closing_inward->SendRouteClosure(inward_closure_length);
    closing_inward->Deactivate();
  }
  if (closing_bridge) closing_bridge->SendRouteClosure(inward_closure_length);

  // After a forced attempt or a new stable mark, a proxy tries to bypass itself; a terminal
  // router, or a proxy that cannot, wakes the other side if it waits.
  if (outward_central && !closing_outward &&
      (mode == FlushMode::kForceBypassAttempt || marked_stable)) {
    if (!inward_link || !TryBypassSelf()) {
      outward_link->WakeWaitingOtherSide();
    }
  }

  events.DispatchAll();
}

bool Router::ReceiveRouteClosure(LinkType from, uint64_t sequence_length) {
  PendingTrapEvents events;
  std::unique_ptr<RouterSide> dead_bridge_side;
  {
    base::AutoLock lock(lock_);
    // A bridge closure sets the outbound final length and ends the bridge; a second one is
    // refused.
    if (from == LinkType::kBridge) {
      if (outbound_.final_length_known() ||
          !outbound_.SetFinalLength(sequence_length)) {
        return false;
      }
      dead_bridge_side = std::move(bridge_side_);
    } else if (from == LinkType::kPeripheralInward) {
      // Repeated closures are accepted if no shorter: with final length 8 known, 8 or 9 returns
      // true and 6 false.
      if (outbound_.final_length_known()) {
        return sequence_length >= outbound_.final_length();
      }
      if (!outbound_.SetFinalLength(sequence_length)) return false;
    } else {
      if (inbound_.final_length_known()) {
        return sequence_length >= inbound_.final_length();
      }
      if (!inbound_.SetFinalLength(sequence_length)) return false;
      // Only a terminal portal records the other end closed.
      if (is_terminal()) {
        NoteOtherEndClosed(events);
      }
    }
  }
  // Destroyed after unlocking.
  dead_bridge_side.reset();
  FlushLinks();
  events.DispatchAll();
  return true;
}

bool Router::ReceiveRouteDisconnect(LinkType from) {
  PendingTrapEvents events;
  std::vector<std::unique_ptr<Parcel>> dropped;
  absl::InlinedVector<base::RefPtr<RouterLink>, 4> links;
  {
    base::AutoLock lock(lock_);
    // The broken flag stops later attachments; the queue fed from the broken direction is cut
    // after what is available.
    route_broken_ = true;
    if (from == LinkType::kPeripheralInward) {
      outbound_.TruncateAfterAvailable(dropped);
    } else {
      inbound_.TruncateAfterAvailable(dropped);
    }
    // Every link on every side is taken, so the disconnect spreads both ways.
    auto take_links = [&links](RouterSide& side) {
      if (auto link = side.TakeMainLink()) links.push_back(std::move(link));
      if (auto link = side.TakeDecayingLink()) links.push_back(std::move(link));
    };
    take_links(outward_side_);
    if (inward_side_) {
      take_links(*inward_side_);
    } else if (bridge_side_) {
      take_links(*bridge_side_);
    }
    if (is_terminal()) {
      NoteOtherEndClosed(events);
    }
  }
  // Dropped parcels are destroyed outside the lock.
  dropped.clear();
  for (const auto& link : links) {
    link->SendRouteDisconnect();
    link->Deactivate();
  }
  FlushLinks();
  events.DispatchAll();
  return true;
}

void Router::HandleLinkLost(RouterLink* link) {
  // Keeps the link alive through the calls below.
  base::RefPtr<RouterLink> lost(link);
  {
    base::AutoLock lock(lock_);
    if (!outward_side_.RemoveLink(link) && inward_side_) {
      inward_side_->RemoveLink(link);
    }
  }
  const LinkType type = lost->GetLinkType();
  // Losing an inward or bridge link counts as a disconnect from inward; any other as one from
  // outward.
  ReceiveRouteDisconnect(type == LinkType::kPeripheralInward ||
                                 type == LinkType::kBridge
                             ? LinkType::kPeripheralInward
                             : LinkType::kPeripheralOutward);
}

namespace {

// A second reference to `state` in `memory`, which travels to the peer in
// a descriptor while the first stays with this side's link.
Fragment ShareLinkState(const FragmentRef<RouterLinkState>& state) {
  // The count lives in the shared state and is updated atomically; this side's reference and the
  // one sent each release one later.
  std::atomic_ref<uint32_t>(state->ref_count).fetch_add(1);
  return state.fragment();
}

}  // namespace

std::string Router::DescribeOutwardLink() const {
  base::AutoLock lock(lock_);
  const auto& link = outward_side_.main_link();
  return link ? link->DescribeLink() : std::string("none");
}

bool Router::TryBypassSelf() {
  base::RefPtr<RouterLink> inward;
  base::RefPtr<RouterLink> outward;
  base::RefPtr<Router> local_peer;
  {
    base::AutoLock lock(lock_);
    // Only a proxy with a settled inward side may bypass itself.
    if (bypass_refused_ || !inward_side_ ||
        inward_side_->has_unfinished_decay()) {
      return false;
    }
    inward = inward_side_->main_link();
    outward = outward_side_.main_link();
    // The inward link must be remote, since its node is the one allowed to request the bypass.
    if (!inward || !inward->AsRemoteLink() || !outward) return false;
    if (!outward->TryLockBypass(
            inward->AsRemoteLink()->node_link()->remote_name())) {
      return false;
    }
    local_peer = outward->LocalPeerRouter();
  }
  NodeLink& inward_node_link = *inward->AsRemoteLink()->node_link();
  // With a local outward peer, a new link state is needed on the inward node link; without an
  // immediate fragment one is allocated later, and failure disconnects the route.
  if (local_peer) {
    FragmentRef<RouterLinkState> state =
        inward_node_link.memory()->TryAllocateRouterLinkState();
    if (!state.is_null()) {
      StartSelfBypassToLocalPeer(*local_peer, inward, std::move(state));
      return true;
    }
    inward_node_link.memory()->AllocateRouterLinkState(base::BindOnce(
        [](base::RefPtr<Router> self, base::RefPtr<Router> local_peer,
           base::RefPtr<RouterLink> inward,
           FragmentRef<RouterLinkState> state) {
          if (state.is_null()) {
            self->ReceiveRouteDisconnect(LinkType::kCentral);
            return;
          }
          self->StartSelfBypassToLocalPeer(*local_peer, inward,
                                           std::move(state));
        },
        base::RefPtr<Router>(this), local_peer, inward));
    return true;
  }

  RemoteRouterLink* remote_outward = outward->AsRemoteLink();
  {
    base::AutoLock lock(lock_);
    // Links may change while unlocked; a mismatch abandons the attempt.
    if (outward_side_.main_link() != outward || !inward_side_ ||
        inward_side_->main_link() != inward) {
      return false;
    }
    // Both sides decay with unknown limits, set when the proxy is later told them.
    outward_side_.BeginDecay();
    inward_side_->BeginDecay();
  }
  // The inward peer is told to link straight to the outward peer's node and sublink.
  inward->SendBypassPeer(remote_outward->node_link()->remote_name(),
                         remote_outward->sublink());
  return true;
}

void Router::StartSelfBypassToLocalPeer(Router& local_peer,
                                        base::RefPtr<RouterLink> inward,
                                        FragmentRef<RouterLinkState> state) {
  const base::RefPtr<NodeLink>& node_link = inward->AsRemoteLink()->node_link();
  const SublinkId new_sublink = node_link->memory()->AllocateSublinkIds(1);
  const Fragment shared = ShareLinkState(state);
  base::RefPtr<RemoteRouterLink> new_link;
  uint64_t length = 0;
  {
    MultiLock locks({&lock_, &local_peer.lock_});
    // Every link must still be present and settled on both routers; otherwise nothing changes and
    // the route disconnects below.
    if (outward_side_.main_link() && local_peer.outward_side_.main_link() &&
        !route_broken_ && !local_peer.route_broken_ && inward_side_ &&
        !local_peer.outward_side_.has_unfinished_decay() &&
        !outward_side_.has_unfinished_decay() &&
        !inward_side_->has_unfinished_decay()) {
      // Parcels the local peer sent below length still pass through this proxy, later ones take
      // the new link: with length 12, parcels 0 to 11 go the old way.
      length = local_peer.outbound_.base();
      local_peer.outward_side_.BeginDecay();
      local_peer.outward_side_.decay()->send_limit = length;
      outward_side_.BeginDecay();
      outward_side_.decay()->receive_limit = length;
      inward_side_->BeginDecay();
      inward_side_->decay()->send_limit = length;
      // Side A of the new link belongs to the local peer, on the inward node link.
      new_link = node_link->AddRouteLink(new_sublink, std::move(state),
                                         LinkType::kCentral, LinkSide::kA,
                                         base::RefPtr<Router>(&local_peer));
    }
  }
  if (!new_link) {
    // The shared reference is given back before disconnecting.
    ReleaseFragmentRef(node_link->memory().get(), shared);
    ReceiveRouteDisconnect(LinkType::kCentral);
    return;
  }
  // The inward peer learns the new sublink, the shared state and where the old path ends.
  inward->SendBypassPeerWithNewLink(
      new_sublink, FragmentRef<RouterLinkState>(node_link->memory(), shared),
      length);
  local_peer.AttachOutwardLink(std::move(new_link));
}

namespace {

// The node a bypass lock on `link` lets request the bypass: the remote
// node of the link on the other side of the bridge, none for a local one.
NodeName BypassRequesterFor(RouterLink& link) {
  RemoteRouterLink* remote = link.AsRemoteLink();
  return remote ? remote->node_link()->remote_name() : NodeName{};
}

bool BridgeReady(const std::unique_ptr<RouterSide>& side) {
  return side && side->main_link() && !side->has_unfinished_decay();
}

}  // namespace

void Router::TryBypassBridge() {
  base::RefPtr<Router> other;
  {
    base::AutoLock lock(lock_);
    if (bypass_refused_ || !BridgeReady(bridge_side_)) return;
    // The router across the bridge.
    other = bridge_side_->main_link()->LocalPeerRouter();
  }
  // A bridge to itself cannot be bypassed, and MultiLock needs distinct locks.
  if (!other || other.get() == this) return;
  base::RefPtr<RouterLink> ours, theirs;
  base::RefPtr<Router> peer, other_peer;
  {
    MultiLock locks({&lock_, &other->lock_});
    if (!BridgeReady(bridge_side_) || !BridgeReady(other->bridge_side_) ||
        bridge_side_->main_link()->LocalPeerRouter() != other ||
        outward_side_.has_unfinished_decay() ||
        other->outward_side_.has_unfinished_decay()) {
      return;
    }
    ours = outward_side_.main_link();
    theirs = other->outward_side_.main_link();
    if (!ours || !theirs) return;
    // Each outward link is locked naming the node on the other half's outward link; both locks are
    // held or neither.
    if (!ours->TryLockBypass(BypassRequesterFor(*theirs))) return;
    if (!theirs->TryLockBypass(BypassRequesterFor(*ours))) {
      ours->ReleaseLock();
      return;
    }
    peer = ours->LocalPeerRouter();
    other_peer = theirs->LocalPeerRouter();
    if ((peer && (peer == other || peer.get() == this)) ||
        (other_peer && (other_peer == other || other_peer.get() == this)) ||
        (peer && peer == other_peer)) {
      // A route merged with itself: nothing shorter to make.
      ours->ReleaseLock();
      theirs->ReleaseLock();
      return;
    }
  }

  // Both outward peers are local: a local link joins them directly.
  if (peer && other_peer) {
    BypassBridgeBetweenLocalPeers(*other, *peer, *other_peer, *ours, *theirs);
    return;
  }
  if (peer) {
    // Only our peer is local: a new remote link joins it to the other half's outward router.
    StartBridgeBypassWithStateFrom(*theirs->AsRemoteLink()->node_link());
    return;
  }
  if (other_peer) {
    // Only their peer is local: the mirrored case, run by the other half.
    other->StartBridgeBypassWithStateFrom(*ours->AsRemoteLink()->node_link());
    return;
  }

  {
    MultiLock locks({&lock_, &other->lock_});
    // Rechecked after the locks were dropped.
    if (!BridgeReady(bridge_side_) || !BridgeReady(other->bridge_side_) ||
        outward_side_.main_link() != ours ||
        other->outward_side_.main_link() != theirs) {
      return;
    }
    // All four sides decay with limits set later.
    outward_side_.BeginDecay();
    bridge_side_->BeginDecay();
    other->outward_side_.BeginDecay();
    other->bridge_side_->BeginDecay();
  }
  // The other half's outward peer links straight to ours.
  RemoteRouterLink* remote = ours->AsRemoteLink();
  // Neither peer is local.
  theirs->SendBypassPeer(remote->node_link()->remote_name(), remote->sublink());
}

void Router::BypassBridgeBetweenLocalPeers(Router& other, Router& peer,
                                           Router& other_peer, RouterLink& ours,
                                           RouterLink& theirs) {
  {
    MultiLock locks({&lock_, &other.lock_, &peer.lock_, &other_peer.lock_});
    // True for a settled main link leading to the given router.
    auto leads_to = [](const RouterSide& side, const Router* router) {
      return side.main_link() && !side.has_unfinished_decay() &&
             side.main_link()->LocalPeerRouter().get() == router;
    };
    if (!BridgeReady(bridge_side_) || !BridgeReady(other.bridge_side_) ||
        !leads_to(outward_side_, &peer) ||
        !leads_to(other.outward_side_, &other_peer) ||
        !leads_to(peer.outward_side_, this) ||
        !leads_to(other_peer.outward_side_, &other) || peer.route_broken_ ||
        other_peer.route_broken_) {
      // The route changed meanwhile: leave the links free for closure.
      ours.ReleaseLock();
      theirs.ReleaseLock();
      return;
    }
    // m and t are how many parcels each peer has sent; below them parcels finish the old route
    // through the bridge, at or above them they take the new link. With m=5 and t=3, peer's 0 to 4
    // and other_peer's 0 to 2 cross the bridge.
    const uint64_t m = peer.outbound_.base();
    const uint64_t t = other_peer.outbound_.base();
    // Sets the send limit to `to` and the receive limit to `from`.
    auto decay = [](RouterSide& side, uint64_t to, uint64_t from) {
      side.BeginDecay();
      side.decay()->send_limit = to;
      side.decay()->receive_limit = from;
    };
    decay(peer.outward_side_, m, t);
    decay(other_peer.outward_side_, t, m);
    decay(outward_side_, t, m);
    decay(other.outward_side_, m, t);
    decay(*bridge_side_, m, t);
    decay(*other.bridge_side_, t, m);
    auto [link, other_link] = LocalRouterLink::CreatePair(
        LinkType::kCentral, base::RefPtr<Router>(&peer),
        base::RefPtr<Router>(&other_peer),
        LocalRouterLink::InitialState::kUnstable);
    peer.outward_side_.AttachLink(std::move(link));
    other_peer.outward_side_.AttachLink(std::move(other_link));
  }
  // All four routers flush to drain parcels and end finished decays.
  FlushLinks();
  other.FlushLinks();
  peer.FlushLinks();
  other_peer.FlushLinks();
}

void Router::StartBridgeBypassWithStateFrom(NodeLink& link) {
  // The state comes from the node link of the remote side; immediately or later, and a failed
  // allocation disconnects.
  FragmentRef<RouterLinkState> state =
      link.memory()->TryAllocateRouterLinkState();
  if (!state.is_null()) {
    StartBridgeBypassFromLocalPeer(std::move(state));
    return;
  }
  link.memory()->AllocateRouterLinkState(base::BindOnce(
      [](base::RefPtr<Router> self, FragmentRef<RouterLinkState> state) {
        if (state.is_null()) {
          self->ReceiveRouteDisconnect(LinkType::kCentral);
          return;
        }
        self->StartBridgeBypassFromLocalPeer(std::move(state));
      },
      base::RefPtr<Router>(this)));
}

// Here our outward peer is local and the other half's outward link is remote; the new link joins
// our peer to that remote router.
void Router::StartBridgeBypassFromLocalPeer(
    FragmentRef<RouterLinkState> state) {
  base::RefPtr<Router> peer, other;
  {
    base::AutoLock lock(lock_);
    if (!BridgeReady(bridge_side_) || !outward_side_.main_link()) return;
    peer = outward_side_.main_link()->LocalPeerRouter();
    other = bridge_side_->main_link()->LocalPeerRouter();
  }
  // Both must be local routers.
  if (!peer || !other) return;
  base::RefPtr<RouterLink> theirs;
  {
    base::AutoLock lock(other->lock_);
    theirs = other->outward_side_.main_link();
  }
  if (!theirs || !theirs->AsRemoteLink()) return;
  const base::RefPtr<NodeLink> node_link = theirs->AsRemoteLink()->node_link();
  const SublinkId new_sublink = node_link->memory()->AllocateSublinkIds(1);
  const Fragment shared = ShareLinkState(state);
  // Registered before the locks are taken; deactivated below if the route changed meanwhile.
  base::RefPtr<RemoteRouterLink> new_link = node_link->AddRouteLink(
      new_sublink, std::move(state), LinkType::kCentral, LinkSide::kA, peer);
  if (!new_link) {
    ReleaseFragmentRef(node_link->memory().get(), shared);
    ReceiveRouteDisconnect(LinkType::kCentral);
    return;
  }
  uint64_t c = 0;
  bool started = false;
  {
    MultiLock locks({&lock_, &other->lock_, &peer->lock_});
    if (BridgeReady(bridge_side_) && BridgeReady(other->bridge_side_) &&
        outward_side_.main_link() && !outward_side_.has_unfinished_decay() &&
        other->outward_side_.main_link() == theirs &&
        !other->outward_side_.has_unfinished_decay() &&
        peer->outward_side_.main_link() &&
        !peer->outward_side_.has_unfinished_decay() && !peer->route_broken_) {
      // c is how many parcels peer has sent; those below c still pass over the bridge.
      c = peer->outbound_.base();
      peer->outward_side_.BeginDecay();
      peer->outward_side_.decay()->send_limit = c;
      other->outward_side_.BeginDecay();
      other->outward_side_.decay()->send_limit = c;
      bridge_side_->BeginDecay();
      bridge_side_->decay()->send_limit = c;
      outward_side_.BeginDecay();
      outward_side_.decay()->receive_limit = c;
      other->bridge_side_->BeginDecay();
      other->bridge_side_->decay()->receive_limit = c;
      started = true;
    }
  }
  if (!started) {
    // The route changed meanwhile; the new link is not needed, and the
    // old ones stay free for closure.
    theirs->ReleaseLock();
    base::RefPtr<RouterLink> ours;
    {
      base::AutoLock lock(lock_);
      ours = outward_side_.main_link();
    }
    if (ours) ours->ReleaseLock();
    new_link->Deactivate();
    ReleaseFragmentRef(node_link->memory().get(), shared);
    return;
  }
  theirs->SendBypassPeerWithNewLink(
      new_sublink, FragmentRef<RouterLinkState>(node_link->memory(), shared),
      c);
  // The peer attaches its new link only after the message naming it has gone.
  peer->AttachOutwardLink(std::move(new_link));
  FlushLinks();
  other->FlushLinks();
}

bool Router::BypassPeer(RouterLink* requester, const NodeName& target_node,
                        SublinkId target_sublink) {
  // An invalid target node means the bypass was refused.
  if (!target_node.is_valid()) return CancelBypass(requester);
  base::RefPtr<RouterLink> held;
  {
    base::AutoLock lock(lock_);
    // No outward link: nothing to bypass, the message is accepted.
    if (!outward_side_.main_link()) return true;
    // Only the router's current outward link may ask.
    if (outward_side_.main_link().get() != requester) return false;
    held = outward_side_.main_link();
  }
  RemoteRouterLink* remote = requester->AsRemoteLink();
  if (!remote) return false;
  const base::RefPtr<NodeLink>& via = remote->node_link();
  // Target on this node: the routers are linked locally.
  if (target_node == via->local_name()) {
    return BypassPeerOnSameNode(*requester, target_sublink);
  }
  // A known link is used at once; otherwise it is obtained first and the continuation runs later,
  // with `held` keeping the requester alive meanwhile.
  base::RefPtr<NodeLink> to_target = via->node()->FindLink(target_node);
  auto continue_with =
      [](base::RefPtr<Router> self, base::RefPtr<RouterLink> requester,
         SublinkId target_sublink, base::RefPtr<NodeLink> link) {
        if (!link) {
          // The route still works through the requester, one hop longer:
          // tell it to stay.
          requester->SendBypassPeer(NodeName{}, 0);
          return;
        }
        FragmentRef<RouterLinkState> state =
            link->memory()->TryAllocateRouterLinkState();
        if (!state.is_null()) {
          self->BypassPeerWithNewRemoteLink(requester, *link, target_sublink,
                                            std::move(state));
          return;
        }
        link->memory()->AllocateRouterLinkState(base::BindOnce(
            [](base::RefPtr<Router> self, base::RefPtr<RouterLink> requester,
               SublinkId target_sublink, base::RefPtr<NodeLink> link,
               FragmentRef<RouterLinkState> state) {
              if (state.is_null()) {
                self->ReceiveRouteDisconnect(LinkType::kCentral);
                return;
              }
              self->BypassPeerWithNewRemoteLink(
                  requester, *link, target_sublink, std::move(state));
            },
            self, requester, target_sublink, link));
      };
  if (to_target) {
    continue_with(base::RefPtr<Router>(this), held, target_sublink,
                  std::move(to_target));
    return true;
  }
  via->node()->ObtainLink(
      target_node, base::BindOnce(continue_with, base::RefPtr<Router>(this),
                                  held, target_sublink));
  return true;
}

bool Router::CancelBypass(RouterLink* from) {
  base::RefPtr<RouterLink> locked, other_locked;
  base::RefPtr<Router> other;
  {
    base::AutoLock lock(lock_);
    // On a broken route refusals are accepted and ignored.
    if (route_broken_) return true;
    if (inward_side_ && inward_side_->decay() &&
        !inward_side_->decaying_link() && !inward_side_->main_link() && from &&
        from->GetLinkType() == LinkType::kPeripheralInward) {
      // The refusal overtook the start of proxying, which undoes the
      // bypass once the inward link is attached.
      bypass_refused_ = true;
      return true;
    }
    if (inward_side_ && inward_side_->decaying_link() == from) {
      // A proxy: its inward peer could not link to its outward peer.
      RouterLink* outward = outward_side_.decaying_link();
      // The decays can be undone only while their limits are unknown.
      if (!outward || !inward_side_->decay() ||
          inward_side_->decay()->send_limit ||
          inward_side_->decay()->receive_limit ||
          !outward_side_.CancelDecay() || !inward_side_->CancelDecay()) {
        return false;
      }
      locked = outward_side_.main_link();
      bypass_refused_ = true;
    } else if (bridge_side_ && outward_side_.decaying_link() == from &&
               bridge_side_->decaying_link()) {
      other = bridge_side_->decaying_link()->LocalPeerRouter();
    } else {
      return false;
    }
  }
  if (other) {
    // A bridge half: its outward peer could not link to the other half's.
    MultiLock locks({&lock_, &other->lock_});
    // True for a side decaying with no replacement and no limits.
    auto undoable = [](const RouterSide* side) {
      return side && side->decay() && side->decaying_link() &&
             !side->main_link() && !side->decay()->send_limit &&
             !side->decay()->receive_limit;
    };
    if (outward_side_.decaying_link() != from || !undoable(&outward_side_) ||
        !undoable(bridge_side_.get()) || !undoable(&other->outward_side_) ||
        !undoable(other->bridge_side_.get()) ||
        other->bridge_side_->decaying_link()->LocalPeerRouter().get() != this) {
      return false;
    }
    outward_side_.CancelDecay();
    bridge_side_->CancelDecay();
    other->outward_side_.CancelDecay();
    other->bridge_side_->CancelDecay();
    locked = outward_side_.main_link();
    other_locked = other->outward_side_.main_link();
    bypass_refused_ = true;
    other->bypass_refused_ = true;
  }
  // The locks the refused bypass held on the outward links are released.
  if (locked) locked->ReleaseLock();
  if (other_locked) other_locked->ReleaseLock();
  FlushLinks();
  if (other) other->FlushLinks();
  return true;
}

void Router::BypassPeerWithNewRemoteLink(base::RefPtr<RouterLink> requester,
                                         NodeLink& link,
                                         SublinkId target_sublink,
                                         FragmentRef<RouterLinkState> state) {
  // The new sublink and shared reference are made before locking.
  const SublinkId new_sublink = link.memory()->AllocateSublinkIds(1);
  const Fragment shared = ShareLinkState(state);
  base::RefPtr<RemoteRouterLink> new_link;
  uint64_t length = 0;
  bool proceed = true;
  {
    base::AutoLock lock(lock_);
    if (!outward_side_.main_link() || route_broken_) {
      proceed = false;
    } else if (outward_side_.BeginDecay()) {
      length = outbound_.base();
      outward_side_.decay()->send_limit = length;
      new_link =
          link.AddRouteLink(new_sublink, std::move(state), LinkType::kCentral,
                            LinkSide::kA, base::RefPtr<Router>(this));
    } else {
      proceed = false;
    }
  }
  if (!new_link) {
    ReleaseFragmentRef(link.memory().get(), shared);
    // When nothing started because no link, a broken route or a running decay, the offer is
    // dropped quietly.
    if (proceed) ReceiveRouteDisconnect(LinkType::kCentral);
    return;
  }
  msg::ProvideBypassLink message;
  auto& p = message.params();
  // Tells the target node which proxy link to replace and how far this router's parcels still come
  // through the proxy.
  p.proxy_peer_node_name =
      requester->AsRemoteLink()->node_link()->remote_name();
  p.proxy_peer_sublink = target_sublink;
  p.inbound_sequence_length_from_proxy = length;
  p.new_sublink = new_sublink;
  p.new_link_state_fragment = shared.descriptor();
  link.SendMessage(message);
  // The decay emptied main, so the new link becomes main.
  AttachOutwardLink(std::move(new_link));
}

bool Router::BypassPeerOnSameNode(RouterLink& requester,
                                  SublinkId target_sublink) {
  // The router on this node at the other end of the requester's route.
  base::RefPtr<Router> target =
      requester.AsRemoteLink()->node_link()->FindRouter(target_sublink);
  if (!target || target.get() == this) {
    ReceiveRouteDisconnect(LinkType::kPeripheralOutward);
    return true;
  }
  base::RefPtr<RouterLink> target_old_link;
  uint64_t c = 0;
  uint64_t d = 0;
  {
    MultiLock locks({&lock_, &target->lock_});
    if (!outward_side_.main_link() || !target->outward_side_.main_link() ||
        route_broken_ || target->route_broken_ ||
        outward_side_.has_unfinished_decay() ||
        target->outward_side_.has_unfinished_decay()) {
      return false;
    }
    target_old_link = target->outward_side_.main_link();
    outward_side_.BeginDecay();
    target->outward_side_.BeginDecay();
    // c and d are the counts sent by the target and this router: with d=7 and c=4, our parcels 0
    // to 6 and the target's 0 to 3 still cross the proxy.
    c = target->outbound_.base();
    d = outbound_.base();
    outward_side_.decay()->send_limit = d;
    outward_side_.decay()->receive_limit = c;
    target->outward_side_.decay()->send_limit = c;
    target->outward_side_.decay()->receive_limit = d;
    auto [ours, theirs] = LocalRouterLink::CreatePair(
        LinkType::kCentral, base::RefPtr<Router>(this), target,
        LocalRouterLink::InitialState::kUnstable);
    outward_side_.AttachLink(std::move(ours));
    target->outward_side_.AttachLink(std::move(theirs));
  }
  // The proxy learns both lengths through the target's old link.
  target_old_link->SendEndProxying(c, d);
  FlushLinks();
  target->FlushLinks();
  return true;
}

bool Router::AdoptBypassLink(NodeLink& from, SublinkId new_sublink,
                             FragmentRef<RouterLinkState> state,
                             uint64_t inbound_length) {
  base::RefPtr<RouterLink> old_link;
  base::RefPtr<RemoteRouterLink> new_link;
  uint64_t outbound_length = 0;
  {
    base::AutoLock lock(lock_);
    // No outward link or a broken route: nothing to adopt, accepted.
    if (!outward_side_.main_link() || route_broken_) return true;
    old_link = outward_side_.main_link();
    RemoteRouterLink* old_remote = old_link->AsRemoteLink();
    if (!old_remote) return false;
    // Only the proxy's own node link, or the source named by the bypass lock, may offer a new
    // link.
    if (old_remote->node_link().get() != &from &&
        !old_link->IsAllowedBypassSource(from.remote_name())) {
      return false;
    }
    // A decay already under way refuses the offer.
    if (!outward_side_.BeginDecay()) return false;
    new_link =
        from.AddRouteLink(new_sublink, std::move(state), LinkType::kCentral,
                          LinkSide::kB, base::RefPtr<Router>(this));
    if (new_link) {
      outbound_length = outbound_.base();
      outward_side_.decay()->send_limit = outbound_length;
      outward_side_.decay()->receive_limit = inbound_length;
      // The old link is retiring, so the new one becomes main.
      outward_side_.AttachLink(new_link);
    }
  }
  if (!new_link) {
    ReceiveRouteDisconnect(LinkType::kCentral);
    return true;
  }
  // On the proxy's own node link the proxy is told to stop forwarding to its local peer; otherwise
  // the proxy gets both lengths and the new peer learns how far parcels still come through the
  // proxy.
  if (old_link->AsRemoteLink()->node_link().get() == &from) {
    old_link->SendEndProxyingToLocalPeer(outbound_length);
  } else {
    old_link->SendEndProxying(outbound_length, inbound_length);
    new_link->SendProxyEnding(outbound_length);
  }
  // Parcels that arrived for the new sublink before it was registered are delivered now.
  from.DeliverParcelsAwaitingSublink(new_sublink);
  FlushLinks();
  return true;
}

bool Router::EndProxying(uint64_t inbound_length, uint64_t outbound_length) {
  {
    base::AutoLock lock(lock_);
    // A bridged router ends its proxying through the bridge pair.
    if (bridge_side_) {
      base::AutoUnlock unlock(lock_);
      return EndBridgeProxying(inbound_length, outbound_length);
    }
    LinkDecay* outward = outward_side_.decay();
    LinkDecay* inward = inward_side_ ? inward_side_->decay() : nullptr;
    // Both sides must be decaying with no limits set yet.
    if (!outward || !inward || outward->send_limit || outward->receive_limit ||
        inward->send_limit || inward->receive_limit) {
      return false;
    }
    // Inward forwards inbound parcels below inbound_length and takes outbound ones up to
    // outbound_length; outward mirrors that.
    inward->send_limit = inbound_length;
    inward->receive_limit = outbound_length;
    outward->send_limit = outbound_length;
    outward->receive_limit = inbound_length;
  }
  FlushLinks();
  return true;
}

bool Router::NoteProxyEnding(uint64_t inbound_length) {
  {
    base::AutoLock lock(lock_);
    LinkDecay* decay = outward_side_.decay();
    // Without a decay, a late message is accepted only on a broken route.
    if (!decay) return route_broken_;
    // A second notice is refused.
    if (decay->receive_limit) return false;
    decay->receive_limit = inbound_length;
  }
  FlushLinks();
  return true;
}

bool Router::EndProxyingToLocalPeer(uint64_t length) {
  base::RefPtr<Router> local_peer;
  {
    base::AutoLock lock(lock_);
    if (bridge_side_) {
      base::AutoUnlock unlock(lock_);
      return EndBridgeProxyingToLocalPeer(length);
    }
    // The retiring outward link leads to the local peer being bypassed.
    RouterLink* decaying = outward_side_.decaying_link();
    if (!decaying) return false;
    local_peer = decaying->LocalPeerRouter();
  }
  if (!local_peer || local_peer.get() == this) return false;
  {
    MultiLock locks({&lock_, &local_peer->lock_});
    LinkDecay* ours = outward_side_.decay();
    LinkDecay* theirs = local_peer->outward_side_.decay();
    LinkDecay* inward = inward_side_ ? inward_side_->decay() : nullptr;
    // Both routers must hold retiring links to each other, with none of the three limits set.
    if (!ours || !theirs || !inward || !ours->retiring_link ||
        !theirs->retiring_link ||
        ours->retiring_link->LocalPeerRouter() != local_peer ||
        theirs->retiring_link->LocalPeerRouter().get() != this ||
        theirs->receive_limit || ours->send_limit || inward->receive_limit) {
      return false;
    }
    // The local peer receives from this router up to length; this router sends to it and receives
    // from inward up to length.
    theirs->receive_limit = length;
    ours->send_limit = length;
    inward->receive_limit = length;
  }
  FlushLinks();
  local_peer->FlushLinks();
  return true;
}

namespace {

bool LimitsUnknown(const LinkDecay* decay) {
  return decay && !decay->send_limit && !decay->receive_limit;
}

}  // namespace

base::RefPtr<Router> Router::OtherBridgeHalf() const {
  base::AutoLock lock(lock_);
  // The bridge link is already decaying, so the other half is found through it.
  RouterLink* bridge = bridge_side_ ? bridge_side_->decaying_link() : nullptr;
  return bridge ? bridge->LocalPeerRouter() : nullptr;
}

bool Router::EndBridgeProxying(uint64_t inbound_length,
                               uint64_t outbound_length) {
  base::RefPtr<Router> other = OtherBridgeHalf();
  if (!other || other.get() == this) return false;
  {
    MultiLock locks({&lock_, &other->lock_});
    if (!bridge_side_ || !other->bridge_side_ ||
        !LimitsUnknown(bridge_side_->decay()) ||
        !LimitsUnknown(outward_side_.decay()) ||
        !LimitsUnknown(other->bridge_side_->decay()) ||
        !LimitsUnknown(other->outward_side_.decay())) {
      return false;
    }
    // The two halves act as one proxy: this half forwards inbound parcels over the bridge up to
    // inbound_length and outbound ones outward up to outbound_length; the other half mirrors it.
    bridge_side_->decay()->send_limit = inbound_length;
    bridge_side_->decay()->receive_limit = outbound_length;
    outward_side_.decay()->send_limit = outbound_length;
    outward_side_.decay()->receive_limit = inbound_length;
    other->bridge_side_->decay()->send_limit = outbound_length;
    other->bridge_side_->decay()->receive_limit = inbound_length;
    other->outward_side_.decay()->send_limit = inbound_length;
    other->outward_side_.decay()->receive_limit = outbound_length;
  }
  FlushLinks();
  other->FlushLinks();
  return true;
}

bool Router::EndBridgeProxyingToLocalPeer(uint64_t length) {
  base::RefPtr<Router> other = OtherBridgeHalf();
  if (!other || other.get() == this) return false;
  base::RefPtr<Router> peer;
  {
    base::AutoLock lock(other->lock_);
    RouterLink* decaying = other->outward_side_.decaying_link();
    if (decaying) peer = decaying->LocalPeerRouter();
  }
  // The peer is the local router the other half's retiring outward link leads to.
  if (!peer || peer.get() == this || peer == other) return false;
  {
    MultiLock locks({&lock_, &other->lock_, &peer->lock_});
    LinkDecay* ours = outward_side_.decay();
    LinkDecay* our_bridge = bridge_side_ ? bridge_side_->decay() : nullptr;
    LinkDecay* theirs = other->outward_side_.decay();
    LinkDecay* their_bridge =
        other->bridge_side_ ? other->bridge_side_->decay() : nullptr;
    LinkDecay* peers = peer->outward_side_.decay();
    if (!ours || !our_bridge || !theirs || !their_bridge || !peers ||
        !theirs->retiring_link ||
        theirs->retiring_link->LocalPeerRouter() != peer ||
        peers->receive_limit || ours->receive_limit || our_bridge->send_limit ||
        theirs->send_limit || their_bridge->receive_limit) {
      return false;
    }
    // Every parcel the peer sent below length finishes the old route through both halves.
    peers->receive_limit = length;
    ours->receive_limit = length;
    our_bridge->send_limit = length;
    theirs->send_limit = length;
    their_bridge->receive_limit = length;
  }
  FlushLinks();
  peer->FlushLinks();
  other->FlushLinks();
  return true;
}

void Router::DescribeForTransfer(NodeLink& link, RouterDescriptor& descriptor) {
  PendingTrapEvents events;
  base::RefPtr<RouterLink> outward;
  base::RefPtr<Router> local_peer;
  bool locked = false;
  {
    base::AutoLock lock(lock_);
    // A portal being sent loses its traps, which fire with the removed flag after unlocking.
    traps_.RemoveAll(events);
    outward = outward_side_.main_link();
    if (outward) {
      // Locked naming the destination node, so only it may later offer a bypass link.
      locked = outward->TryLockBypass(link.remote_name());
      local_peer = outward->LocalPeerRouter();
    }
  }
  // With a local peer and the lock held, the proxy is skipped; otherwise this router becomes a
  // proxy.
  if (outward && local_peer && locked &&
      DescribeForTransferPastLocalPeer(link, *local_peer, descriptor)) {
    local_peer->FlushLinks(FlushMode::kForceBypassAttempt);
  } else {
    DescribeForTransferAsProxy(link, locked, descriptor);
  }
  events.DispatchAll();
}

void Router::DescribeForTransferAsProxy(NodeLink& link, bool locked,
                                        RouterDescriptor& descriptor) {
  // One sublink, for the inward link to the new router.
  const SublinkId sublink = link.memory()->AllocateSublinkIds(1);
  base::RefPtr<RouterLink> unlock_link;
  {
    base::AutoLock lock(lock_);
    descriptor = RouterDescriptor();
    descriptor.outward_sublink = sublink;
    // The new router continues numbering from these bases.
    descriptor.outbound_base = outbound_.current_sequence_length();
    descriptor.inbound_base = inbound_.base();
    inward_side_ = std::make_unique<RouterSide>();
    const auto& outward = outward_side_.main_link();
    // Peer closed: the inward side forwards up to the final length and takes outbound parcels up
    // to what was sent; no bypass starts, so a held lock is released.
    if (other_end_closed_ && inbound_.final_length_known()) {
      descriptor.flags |= RouterDescriptor::kPeerClosed;
      descriptor.peer_final_length = inbound_.final_length();
      inward_side_->BeginDecay();
      inward_side_->decay()->send_limit = inbound_.final_length();
      inward_side_->decay()->receive_limit = outbound_.base();
      if (locked && outward) unlock_link = outward;
    } else if (locked && outward) {
      // Remote outward: the descriptor names it so the new router requests the bypass at once;
      // both sides start decaying with unknown limits.
      if (RemoteRouterLink* remote = outward->AsRemoteLink()) {
        descriptor.bypass_target_node = remote->node_link()->remote_name();
        descriptor.bypass_target_sublink = remote->sublink();
        inward_side_->BeginDecay();
        outward_side_.BeginDecay();
      } else {
        // A local outward link reaching here gets no bypass, so its lock is released.
        unlock_link = outward;
      }
    }
  }
  if (unlock_link) unlock_link->ReleaseLock();
  // Registered now, so that replies on the sublink find this router; it is
  // attached once the parcel is gone.
  link.AddRouteLink(sublink, {}, LinkType::kPeripheralInward, LinkSide::kA,
                    base::RefPtr<Router>(this));
}

bool Router::DescribeForTransferPastLocalPeer(NodeLink& link,
                                              Router& local_peer,
                                              RouterDescriptor& descriptor) {
  FragmentRef<RouterLinkState> state =
      link.memory()->TryAllocateRouterLinkState();
  // Without an immediate state the caller falls back to proxying.
  if (state.is_null()) return false;
  const Fragment shared = ShareLinkState(state);
  // s is the central link between the local peer and the new router; s + 1 carries this router's
  // remaining parcels.
  const SublinkId s = link.memory()->AllocateSublinkIds(2);
  base::RefPtr<RouterLink> peer_old_link;
  {
    MultiLock locks({&lock_, &local_peer.lock_});
    const auto& peer_outward = local_peer.outward_side_.main_link();
    if (!peer_outward || peer_outward->LocalPeerRouter().get() != this ||
        local_peer.outward_side_.has_unfinished_decay()) {
      ReleaseFragmentRef(link.memory().get(), shared);
      return false;
    }
    // a is how many parcels the local peer has sent; those pass through this router and reach the
    // new router over s + 1.
    const uint64_t a = local_peer.outbound_.base();
    // Frees the local peer's main slot for the new central link.
    peer_old_link = local_peer.outward_side_.TakeMainLink();
    base::RefPtr<RemoteRouterLink> central =
        link.AddRouteLink(s, std::move(state), LinkType::kCentral, LinkSide::kA,
                          base::RefPtr<Router>(&local_peer));
    base::RefPtr<RemoteRouterLink> decaying =
        link.AddRouteLink(s + 1, {}, LinkType::kPeripheralInward, LinkSide::kA,
                          base::RefPtr<Router>(this));
    descriptor = RouterDescriptor();
    descriptor.outward_sublink = s;
    descriptor.outward_link_state = shared.descriptor();
    descriptor.decaying_sublink = s + 1;
    descriptor.flags = RouterDescriptor::kProxySkipped;
    descriptor.outbound_base = outbound_.current_sequence_length();
    descriptor.inbound_base = inbound_.base();
    descriptor.decaying_inbound_length = a;
    if (inbound_.final_length_known()) {
      descriptor.flags |= RouterDescriptor::kPeerClosed;
      descriptor.peer_final_length = inbound_.final_length();
    }
    inward_side_ = std::make_unique<RouterSide>();
    inward_side_->BeginDecay();
    inward_side_->decay()->send_limit = a;
    // The receive limit matches the send limit the new router gives its decaying link.
    inward_side_->decay()->receive_limit = outbound_.current_sequence_length();
    (void)central;
    (void)decaying;
  }
  return true;
}

void Router::StartProxyingForTransfer(NodeLink& link,
                                      const RouterDescriptor& descriptor) {
  std::optional<NodeLink::Sublink> outward =
      link.FindSublink(descriptor.outward_sublink);
  // The sublink vanished: the route is treated as broken from inward.
  if (!outward) {
    ReceiveRouteDisconnect(LinkType::kPeripheralInward);
    FlushLinks(FlushMode::kForceBypassAttempt);
    return;
  }
  std::vector<base::RefPtr<RouterLink>> unattached;
  if (descriptor.flags & RouterDescriptor::kProxySkipped) {
    std::optional<NodeLink::Sublink> decaying =
        link.FindSublink(descriptor.decaying_sublink);
    base::RefPtr<RouterLink> old_outward;
    base::RefPtr<Router> local_peer;
    {
      base::AutoLock lock(lock_);
      old_outward = outward_side_.TakeMainLink();
      if (old_outward) local_peer = old_outward->LocalPeerRouter();
      // The decaying sublink becomes this router's inward link, in the retiring slot the
      // descriptor's decay prepared.
      if (decaying && local_peer && !route_broken_) {
        inward_side_->AttachLink(decaying->router_link);
      } else if (decaying) {
        unattached.push_back(decaying->router_link);
      }
    }
    if (old_outward) old_outward->Deactivate();
    // The local peer gets the central link only when the decaying link was attached.
    if (decaying && local_peer && unattached.empty()) {
      local_peer->AttachOutwardLink(outward->router_link);
      FlushLinks(FlushMode::kForceBypassAttempt);
      local_peer->FlushLinks(FlushMode::kForceBypassAttempt);
      return;
    }
    unattached.push_back(outward->router_link);
  } else {
    bool refused = false;
    {
      base::AutoLock lock(lock_);
      if (route_broken_) {
        unattached.push_back(outward->router_link);
      } else {
        // Lands in main or in the retiring slot, depending on whether the inward side began
        // decaying.
        inward_side_->AttachLink(outward->router_link);
        refused = bypass_refused_;
        if (!outward_side_.has_unfinished_decay() &&
            !inward_side_->has_unfinished_decay() &&
            outward_side_.main_link()) {
          outward_side_.main_link()->MarkOwnSideStable();
        }
      }
    }
    // A refusal that arrived before the link is undone now.
    if (refused) CancelBypass(outward->router_link.get());
  }
  // Links that could not be attached are disconnected.
  for (const auto& dead : unattached) {
    dead->SendRouteDisconnect();
    dead->Deactivate();
  }
  FlushLinks(FlushMode::kForceBypassAttempt);
}

base::RefPtr<Router> Router::FromTransferDescriptor(
    const RouterDescriptor& descriptor, NodeLink& link,
    SublinkId parcel_sublink) {
  const bool skipped = descriptor.flags & RouterDescriptor::kProxySkipped;
  // A descriptor may not reuse the parcel's own sublink or give both links one sublink.
  if (descriptor.outward_sublink == parcel_sublink) return nullptr;
  if (skipped && (descriptor.decaying_sublink == parcel_sublink ||
                  descriptor.decaying_sublink == descriptor.outward_sublink)) {
    return nullptr;
  }
  FragmentRef<RouterLinkState> state;
  if (skipped) {
    // A skipped proxy requires a valid link state; a plain descriptor must carry none.
    state = LinkStateRefFromDescriptor(link.memory(),
                                       descriptor.outward_link_state);
    if (state.is_null()) return nullptr;
  } else if (!descriptor.outward_link_state.is_null()) {
    return nullptr;
  }

  base::RefPtr<Router> router(new Router());
  base::RefPtr<RemoteRouterLink> outward;
  bool refused = false;
  {
    base::AutoLock lock(router->lock_);
    // Numbering continues where the old router left off.
    router->outbound_.Reset(descriptor.outbound_base);
    router->inbound_.Reset(descriptor.inbound_base);
    if (descriptor.flags & RouterDescriptor::kPeerClosed) {
      router->other_end_closed_ = true;
      // A refused final length rejects the whole descriptor.
      if (!router->inbound_.SetFinalLength(descriptor.peer_final_length)) {
        refused = true;
      } else if (router->inbound_.IsExhausted()) {
        router->status_flags_ |= kPortalStatusPeerClosed | kPortalStatusDead;
      }
    }
    if (!refused && skipped) {
      base::RefPtr<RemoteRouterLink> decaying =
          link.AddRouteLink(descriptor.decaying_sublink, {},
                            LinkType::kPeripheralOutward, LinkSide::kB, router);
      if (!decaying) {
        refused = true;
      } else {
        // The decaying link is attached first, then decay moves it into the retiring slot, so the
        // central link below becomes main.
        router->outward_side_.AttachLink(decaying);
        router->outward_side_.BeginDecay();
        LinkDecay* decay = router->outward_side_.decay();
        decay->send_limit = descriptor.outbound_base;
        // A zero decaying length falls back to the inbound base: with base 4 and 0 given, the
        // limit is 4.
        decay->receive_limit = descriptor.decaying_inbound_length
                                   ? descriptor.decaying_inbound_length
                                   : descriptor.inbound_base;
        outward =
            link.AddRouteLink(descriptor.outward_sublink, std::move(state),
                              LinkType::kCentral, LinkSide::kB, router);
        if (!outward) {
          // The decaying sublink registered above is removed again.
          link.RemoveRouteLink(descriptor.decaying_sublink);
          refused = true;
        } else {
          router->outward_side_.AttachLink(outward);
        }
      }
    } else if (!refused) {
      outward =
          link.AddRouteLink(descriptor.outward_sublink, {},
                            LinkType::kPeripheralOutward, LinkSide::kB, router);
      if (outward) router->outward_side_.AttachLink(outward);
    }
  }
  if (refused) return nullptr;
  // Parcels that arrived for these sublinks before they were registered are delivered now.
  if (skipped) link.DeliverParcelsAwaitingSublink(descriptor.decaying_sublink);
  link.DeliverParcelsAwaitingSublink(descriptor.outward_sublink);
  // No outward link: the route is broken from outward.
  if (!outward) {
    router->ReceiveRouteDisconnect(LinkType::kPeripheralOutward);
  } else if (descriptor.bypass_target_node.is_valid()) {
    router->BypassPeer(outward.get(), descriptor.bypass_target_node,
                       descriptor.bypass_target_sublink);
  }
  router->FlushLinks(FlushMode::kForceBypassAttempt);
  return router;
}

}  // namespace portalnet
