#ifndef CONDUIT_PUBLIC_CPP_BINDINGS_SCOPED_INTERFACE_ENDPOINT_HANDLE_H_
#define CONDUIT_PUBLIC_CPP_BINDINGS_SCOPED_INTERFACE_ENDPOINT_HANDLE_H_

// `ScopedInterfaceEndpointHandle` names one interface endpoint: an id on one
// pipe and the router that owns the pipe. Destroying or resetting a valid
// handle tells the router, once, that the local side of the endpoint is
// gone. Movable, not copyable; a moved-from handle is empty.
//
// A handle shares its state with posted association events, so the state
// is reference counted. A state may also be one of a pair waiting to be
// associated with a router (the association event then reports when it
// is); nothing in this system makes such pairs yet, so every handle is
// either empty or associated from the start. A handle is valid while it is
// pending association or its id is not kInvalidInterfaceId.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/atomic_ref_count.h"
#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "base/task/sequenced_task_runner.h"
#include "conduit/public/cpp/bindings/disconnect_reason.h"
#include "conduit/public/cpp/bindings/endpoint_group_controller.h"
#include "conduit/public/cpp/bindings/interface_id.h"

namespace conduit {

// What an association event handler is told.
enum class AssociationEvent : uint32_t {
  kAssociated = 0,
  kPeerClosedBeforeAssociation = 1,
};
using AssociationEventCallback = base::OnceCallback<void(AssociationEvent)>;

class EndpointHandleState {
 public:
  // An empty state.
  EndpointHandleState();
  // A state associated with `id` on `router`.
  EndpointHandleState(InterfaceId id,
                      base::RefPtr<EndpointGroupController> router);
  // Two states pending association with each other.
  static void CreatePendingPair(base::RefPtr<EndpointHandleState>* a,
                                base::RefPtr<EndpointHandleState>* b);
  EndpointHandleState(const EndpointHandleState&) = delete;
  EndpointHandleState& operator=(const EndpointHandleState&) = delete;

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

  // Tells the router (or a pending peer) that this side is gone; a second
  // close does nothing.
  void Close(const std::optional<DisconnectReason>& reason);

  bool IsValid() const;
  bool IsPendingAssociation() const;
  InterfaceId GetId() const;
  base::RefPtr<EndpointGroupController> GetRouter() const;
  std::optional<DisconnectReason> GetDisconnectReason() const;

  void SetAssociationEventHandler(AssociationEventCallback handler);
  // For a pending state sent in a message: hands `id` and `router` to the
  // peer. False when the peer is already gone.
  bool NotifyAssociation(InterfaceId id,
                         base::RefPtr<EndpointGroupController> router);

 private:
  struct PendingTag {};
  explicit EndpointHandleState(PendingTag);
  ~EndpointHandleState();

  // Held only by a state of a pending pair, whose two halves may be told
  // of each other from different threads.
  class MaybeAutoLock {
   public:
    explicit MaybeAutoLock(base::Lock* lock);
    ~MaybeAutoLock();

   private:
    base::Lock* const lock_;
  };

  void RunAssociationEvent(base::RefPtr<base::SequencedTaskRunner> posted_to,
                           AssociationEvent event);
  void OnAssociated(InterfaceId id,
                    base::RefPtr<EndpointGroupController> router);
  void OnPeerClosedBeforeAssociation(
      const std::optional<DisconnectReason>& reason);
  // With the lock held: delivers `event` to the handler now when this is
  // its sequence (returning it to run after the lock), else posts it.
  AssociationEventCallback TakeOrPostHandlerLocked(AssociationEvent event);
  // With the lock held: posts `event` to the handler's runner, with a
  // reference to this state.
  void PostAssociationEventLocked(AssociationEvent event);

  mutable base::AtomicRefCount ref_count_{0};
  const std::unique_ptr<base::Lock> lock_;
  bool pending_association_ = false;
  std::optional<DisconnectReason> disconnect_reason_;
  base::RefPtr<EndpointHandleState> peer_state_;
  AssociationEventCallback association_handler_;
  base::RefPtr<base::SequencedTaskRunner> handler_runner_;
  InterfaceId id_ = kInvalidInterfaceId;
  base::RefPtr<EndpointGroupController> router_;
};

class ScopedInterfaceEndpointHandle {
 public:
  ScopedInterfaceEndpointHandle();
  // Made by the router for one of its endpoints.
  ScopedInterfaceEndpointHandle(InterfaceId id,
                                base::RefPtr<EndpointGroupController> router);
  ScopedInterfaceEndpointHandle(ScopedInterfaceEndpointHandle&& other) noexcept;
  ScopedInterfaceEndpointHandle& operator=(
      ScopedInterfaceEndpointHandle&& other) noexcept;
  ScopedInterfaceEndpointHandle(const ScopedInterfaceEndpointHandle&) = delete;
  ScopedInterfaceEndpointHandle& operator=(
      const ScopedInterfaceEndpointHandle&) = delete;
  ~ScopedInterfaceEndpointHandle();

  // Two ends, each pending association until one is sent in a message;
  // the other end then becomes associated with the sender's router.
  static void CreatePairPendingAssociation(ScopedInterfaceEndpointHandle* a,
                                           ScopedInterfaceEndpointHandle* b);

  bool IsValid() const { return state_->IsValid(); }
  bool IsPendingAssociation() const { return state_->IsPendingAssociation(); }
  InterfaceId GetId() const { return state_->GetId(); }
  // Kept after the handle was closed by its router's state.
  base::RefPtr<EndpointGroupController> GetRouter() const {
    return state_->GetRouter();
  }
  std::optional<DisconnectReason> GetDisconnectReason() const {
    return state_->GetDisconnectReason();
  }

  // The names the router and messages use.
  bool is_valid() const { return IsValid(); }
  InterfaceId id() const { return GetId(); }

  // Closes the endpoint without a reason and leaves the handle empty.
  void reset();
  // Closes the endpoint with {custom_reason, description} and leaves the
  // handle empty.
  void ResetWithReason(uint32_t custom_reason, const std::string& description);

  // Runs `handler` once, on the calling sequence, when the endpoint is (or
  // already was) associated, or when a pending peer closed first. A null
  // handler clears the previous one. Nothing happens on an empty or closed
  // handle.
  void SetAssociationEventHandler(AssociationEventCallback handler) {
    state_->SetAssociationEventHandler(std::move(handler));
  }
  bool NotifyAssociation(InterfaceId id,
                         base::RefPtr<EndpointGroupController> router) {
    return state_->NotifyAssociation(id, std::move(router));
  }

 private:
  explicit ScopedInterfaceEndpointHandle(
      base::RefPtr<EndpointHandleState> state);

  base::RefPtr<EndpointHandleState> state_;
};

}  // namespace conduit

#endif  // CONDUIT_PUBLIC_CPP_BINDINGS_SCOPED_INTERFACE_ENDPOINT_HANDLE_H_
