/*
 * Implements the shared, reference-counted state behind an interface endpoint handle, and the
 * move-only handle that owns one. A state is either empty, associated with an id on a router, or
 * one half of a pending pair whose halves point at each other. Only pending states carry a lock,
 * because their halves may be reached from different threads. `Close` reports this side's end
 * once: to the router for an associated state, or to the peer for a pending one. Association
 * events reach the handler on the sequence that set it, either directly or through a posted task.
 * The handle installs a fresh empty state whenever it gives up its old one.
 */
#include "conduit/public/cpp/bindings/scoped_interface_endpoint_handle.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"

namespace conduit {

// ---- EndpointHandleState ----------------------------------------------------

EndpointHandleState::MaybeAutoLock::MaybeAutoLock(base::Lock* lock)
    : lock_(lock) {
  // A null lock means the state was never pending, and its members are then used without locking.
  if (lock_) lock_->Acquire();
}

EndpointHandleState::MaybeAutoLock::~MaybeAutoLock() {
  if (lock_) lock_->Release();
}

EndpointHandleState::EndpointHandleState() = default;

EndpointHandleState::EndpointHandleState(
    InterfaceId id, base::RefPtr<EndpointGroupController> router)
    : id_(id), router_(std::move(router)) {}

// Pending states are the only ones built with a lock. Because `lock_` is const, whether a state
// locks is fixed at construction.
EndpointHandleState::EndpointHandleState(PendingTag)
    : lock_(std::make_unique<base::Lock>()), pending_association_(true) {}

EndpointHandleState::~EndpointHandleState() = default;

// static
void EndpointHandleState::CreatePendingPair(
    base::RefPtr<EndpointHandleState>* a,
    base::RefPtr<EndpointHandleState>* b) {
  *a = base::RefPtr<EndpointHandleState>(new EndpointHandleState(PendingTag()));
  *b = base::RefPtr<EndpointHandleState>(new EndpointHandleState(PendingTag()));
  // The cycle lasts until one side closes or is associated.
  (*a)->peer_state_ = *b;
  (*b)->peer_state_ = *a;
}

void EndpointHandleState::Close(const std::optional<DisconnectReason>& reason) {
  base::RefPtr<EndpointGroupController> router;
  InterfaceId id = kInvalidInterfaceId;
  base::RefPtr<EndpointHandleState> peer;
  {
    MaybeAutoLock hold(lock_.get());
    if (association_handler_) {
      // Dropping the handler and its runner makes any already-posted event find a runner mismatch
      // and return without running.
      association_handler_.Reset();
      handler_runner_.reset();
    }
    if (!pending_association_) {
      // The id goes before the router is called, so that a router coming
      // back to this state sees it closed; the router stays.
      if (IsValidInterfaceId(id_)) {
        router = router_;
        id = std::exchange(id_, kInvalidInterfaceId);
      }
    } else {
      // Clearing the flag and moving the peer out breaks the reference cycle. A second `Close`
      // then finds neither a router nor a peer.
      pending_association_ = false;
      peer = std::move(peer_state_);
    }
  }
  // The router or peer is called after the lock is released, so a call back into this state can
  // take the lock again.
  if (router) {
    router->CloseEndpoint(id, reason);
  } else if (peer) {
    peer->OnPeerClosedBeforeAssociation(reason);
  }
}

bool EndpointHandleState::IsValid() const {
  MaybeAutoLock hold(lock_.get());
  // A pending state is valid even though its id is still `kInvalidInterfaceId`.
  return pending_association_ || IsValidInterfaceId(id_);
}

bool EndpointHandleState::IsPendingAssociation() const {
  MaybeAutoLock hold(lock_.get());
  return pending_association_;
}

InterfaceId EndpointHandleState::GetId() const {
  MaybeAutoLock hold(lock_.get());
  return id_;
}

base::RefPtr<EndpointGroupController> EndpointHandleState::GetRouter() const {
  MaybeAutoLock hold(lock_.get());
  return router_;
}

std::optional<DisconnectReason> EndpointHandleState::GetDisconnectReason()
    const {
  MaybeAutoLock hold(lock_.get());
  return disconnect_reason_;
}

void EndpointHandleState::SetAssociationEventHandler(
    AssociationEventCallback handler) {
  MaybeAutoLock hold(lock_.get());
  // An empty or closed state ignores the handler.
  if (!pending_association_ && !IsValidInterfaceId(id_)) return;
  association_handler_ = std::move(handler);
  if (!association_handler_) {
    handler_runner_.reset();
    return;
  }
  // The runner of the calling sequence is captured here, and every event for this handler is
  // delivered on that sequence.
  handler_runner_ = base::GetCurrentSequencedTaskRunner();
  std::optional<AssociationEvent> event;
  // An associated state, or a pending one whose peer is gone, posts its event at once. A pending
  // state with a live peer waits for `OnAssociated` or `OnPeerClosedBeforeAssociation`.
  if (!pending_association_) {
    event = AssociationEvent::kAssociated;
  } else if (!peer_state_) {
    event = AssociationEvent::kPeerClosedBeforeAssociation;
  }
  if (!event) return;
  PostAssociationEventLocked(*event);
}

void EndpointHandleState::PostAssociationEventLocked(AssociationEvent event) {
  // The bound reference keeps this state alive until the task runs, even if the handle has been
  // dropped by then.
  handler_runner_->PostTask(
      FROM_HERE,
      base::BindOnce(
          [](base::RefPtr<EndpointHandleState> state,
             base::RefPtr<base::SequencedTaskRunner> posted_to,
             AssociationEvent event) {
            state->RunAssociationEvent(std::move(posted_to), event);
          },
          base::RefPtr<EndpointHandleState>(this), handler_runner_, event));
}

void EndpointHandleState::RunAssociationEvent(
    base::RefPtr<base::SequencedTaskRunner> posted_to, AssociationEvent event) {
  AssociationEventCallback handler;
  {
    MaybeAutoLock hold(lock_.get());
    // A handler replaced or cleared since this was posted is not run.
    if (posted_to != handler_runner_) return;
    handler_runner_.reset();
    handler = std::move(association_handler_);
  }
  // The handler runs outside the lock, so it may call back into this state.
  if (handler) std::move(handler).Run(event);
}

bool EndpointHandleState::NotifyAssociation(
    InterfaceId id, base::RefPtr<EndpointGroupController> router) {
  base::RefPtr<EndpointHandleState> peer;
  {
    MaybeAutoLock hold(lock_.get());
    // This side stops being pending, but its own id stays invalid, so afterwards `IsValid()` is
    // false and only the peer becomes associated.
    pending_association_ = false;
    peer = std::move(peer_state_);
  }
  if (!peer) return false;
  peer->OnAssociated(id, std::move(router));
  return true;
}

AssociationEventCallback EndpointHandleState::TakeOrPostHandlerLocked(
    AssociationEvent event) {
  if (!association_handler_) return {};
  // On the handler's own sequence, the handler is returned to the caller to run after the lock is
  // released. Otherwise the event is posted.
  if (handler_runner_->RunsTasksInCurrentSequence()) {
    handler_runner_.reset();
    return std::move(association_handler_);
  }
  PostAssociationEventLocked(event);
  return {};
}

void EndpointHandleState::OnAssociated(
    InterfaceId id, base::RefPtr<EndpointGroupController> router) {
  AssociationEventCallback handler;
  {
    MaybeAutoLock hold(lock_.get());
    // A late report, after this side closed or was already associated, is ignored.
    if (!pending_association_) return;
    pending_association_ = false;
    peer_state_.reset();
    id_ = id;
    router_ = std::move(router);
    handler = TakeOrPostHandlerLocked(AssociationEvent::kAssociated);
  }
  if (handler) std::move(handler).Run(AssociationEvent::kAssociated);
}

void EndpointHandleState::OnPeerClosedBeforeAssociation(
    const std::optional<DisconnectReason>& reason) {
  AssociationEventCallback handler;
  {
    MaybeAutoLock hold(lock_.get());
    if (!pending_association_) return;
    // The reason is kept for `GetDisconnectReason`. `pending_association_` stays true, so the
    // handle still reports itself valid.
    disconnect_reason_ = reason;
    peer_state_.reset();
    handler =
        TakeOrPostHandlerLocked(AssociationEvent::kPeerClosedBeforeAssociation);
  }
  if (handler)
    std::move(handler).Run(AssociationEvent::kPeerClosedBeforeAssociation);
}

// ---- ScopedInterfaceEndpointHandle -----------------------------------------

ScopedInterfaceEndpointHandle::ScopedInterfaceEndpointHandle()
    : state_(base::MakeRefCounted<EndpointHandleState>()) {}

ScopedInterfaceEndpointHandle::ScopedInterfaceEndpointHandle(
    InterfaceId id, base::RefPtr<EndpointGroupController> router)
    : state_(base::MakeRefCounted<EndpointHandleState>(id, std::move(router))) {
}

ScopedInterfaceEndpointHandle::ScopedInterfaceEndpointHandle(
    base::RefPtr<EndpointHandleState> state)
    : state_(std::move(state)) {}

// static
void ScopedInterfaceEndpointHandle::CreatePairPendingAssociation(
    ScopedInterfaceEndpointHandle* a, ScopedInterfaceEndpointHandle* b) {
  base::RefPtr<EndpointHandleState> state_a, state_b;
  EndpointHandleState::CreatePendingPair(&state_a, &state_b);
  *a = ScopedInterfaceEndpointHandle(std::move(state_a));
  *b = ScopedInterfaceEndpointHandle(std::move(state_b));
}

ScopedInterfaceEndpointHandle::ScopedInterfaceEndpointHandle(
    ScopedInterfaceEndpointHandle&& other) noexcept
    : state_(std::exchange(other.state_,
                           base::MakeRefCounted<EndpointHandleState>())) {}

ScopedInterfaceEndpointHandle& ScopedInterfaceEndpointHandle::operator=(
    ScopedInterfaceEndpointHandle&& other) noexcept {
  if (this == &other) return *this;
  // This handle's own endpoint is closed before it takes `other`'s state.
  reset();
  state_ =
      std::exchange(other.state_, base::MakeRefCounted<EndpointHandleState>());
  return *this;
}

ScopedInterfaceEndpointHandle::~ScopedInterfaceEndpointHandle() {
  // Closing an empty state finds neither an id nor a peer, so it does nothing.
  state_->Close(std::nullopt);
}

void ScopedInterfaceEndpointHandle::reset() {
  base::RefPtr<EndpointHandleState> old =
      std::exchange(state_, base::MakeRefCounted<EndpointHandleState>());
  // The handle already holds the empty state when `Close` reaches the router or the peer.
  old->Close(std::nullopt);
}

void ScopedInterfaceEndpointHandle::ResetWithReason(
    uint32_t custom_reason, const std::string& description) {
  base::RefPtr<EndpointHandleState> fresh =
      base::MakeRefCounted<EndpointHandleState>();
  // Here `state_` is replaced only after `Close` returns, so during the close the handle still
  // holds the old state.
  state_->Close(DisconnectReason{custom_reason, description});
  state_ = std::move(fresh);
}

}  // namespace conduit
