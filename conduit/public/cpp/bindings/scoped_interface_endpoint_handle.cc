#include "conduit/public/cpp/bindings/scoped_interface_endpoint_handle.h"

#include <utility>

#include "base/atomic_ref_count.h"
#include "base/functional/bind.h"
#include "base/synchronization/lock.h"
#include "base/task/sequenced_task_runner.h"

namespace conduit {

// Shared by the handle, posted association events and, while pending, the
// other end of the pair. Only a pending pair's states are touched from
// several threads; they alone carry a lock.
class ScopedInterfaceEndpointHandle::State {
 public:
  State() = default;
  State(InterfaceId id, base::RefPtr<EndpointGroupController> router)
      : id_(id), router_(std::move(router)) {}

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

  static void MakePair(base::RefPtr<State>* a, base::RefPtr<State>* b) {
    *a = base::MakeRefCounted<State>();
    *b = base::MakeRefCounted<State>();
    for (State* state : {a->get(), b->get()}) {
      state->lock_.emplace();
      state->pending_ = true;
    }
    (*a)->peer_ = *b;
    (*b)->peer_ = *a;
  }

  bool is_valid() const {
    Hold hold(this);
    return pending_ || IsValidInterfaceId(id_);
  }
  bool pending() const {
    Hold hold(this);
    return pending_;
  }
  InterfaceId id() const {
    Hold hold(this);
    return id_;
  }
  EndpointGroupController* router() const {
    Hold hold(this);
    return router_.get();
  }
  std::optional<DisconnectReason> disconnect_reason() const {
    Hold hold(this);
    return disconnect_reason_;
  }

  void Close(const std::optional<DisconnectReason>& reason) {
    base::RefPtr<EndpointGroupController> router;
    InterfaceId id = kInvalidInterfaceId;
    base::RefPtr<State> peer;
    {
      Hold hold(this);
      handler_ = AssociationEventCallback();
      handler_runner_.reset();
      if (!pending_ && IsValidInterfaceId(id_)) {
        router = router_;
        id = std::exchange(id_, kInvalidInterfaceId);
      } else if (pending_) {
        pending_ = false;
        peer = std::move(peer_);
      }
    }
    // Outside the lock: both calls may come back to this state.
    if (router) {
      router->CloseEndpoint(id, reason);
    } else if (peer) {
      peer->OnPeerClosedBeforeAssociation(reason);
    }
  }

  void SetAssociationEventHandler(AssociationEventCallback handler) {
    Hold hold(this);
    if (!pending_ && !IsValidInterfaceId(id_)) return;
    handler_ = std::move(handler);
    if (!handler_) {
      handler_runner_.reset();
      return;
    }
    handler_runner_ = base::GetCurrentSequencedTaskRunner();
    if (!pending_) {
      PostEvent(AssociationEvent::kAssociated);
    } else if (!peer_) {
      PostEvent(AssociationEvent::kPeerClosedBeforeAssociation);
    }
  }

  bool NotifyAssociation(InterfaceId id,
                         base::RefPtr<EndpointGroupController> router) {
    base::RefPtr<State> peer;
    {
      Hold hold(this);
      pending_ = false;
      peer = std::move(peer_);
    }
    if (!peer) return false;
    peer->OnAssociated(id, std::move(router));
    return true;
  }

 private:
  // Takes the lock when the state has one.
  class Hold {
   public:
    explicit Hold(const State* state) : lock_(state->lock_) {
      if (lock_) lock_->Acquire();
    }
    ~Hold() {
      if (lock_) lock_->Release();
    }

   private:
    std::optional<base::Lock>& lock_;
  };

  ~State() = default;

  void OnAssociated(InterfaceId id,
                    base::RefPtr<EndpointGroupController> router) {
    AssociationEventCallback handler;
    {
      Hold hold(this);
      if (!pending_) return;
      pending_ = false;
      peer_.reset();
      id_ = id;
      router_ = std::move(router);
      handler = TakeOrPostHandler(AssociationEvent::kAssociated);
    }
    if (handler) std::move(handler).Run(AssociationEvent::kAssociated);
  }

  void OnPeerClosedBeforeAssociation(
      const std::optional<DisconnectReason>& reason) {
    AssociationEventCallback handler;
    {
      Hold hold(this);
      if (!pending_) return;
      // Still not associated, but nobody will ever associate it.
      disconnect_reason_ = reason;
      peer_.reset();
      handler = TakeOrPostHandler(
          AssociationEvent::kPeerClosedBeforeAssociation);
    }
    if (handler) {
      std::move(handler).Run(AssociationEvent::kPeerClosedBeforeAssociation);
    }
  }

  // Under the lock: the handler to run at once (on its own sequence), or
  // none after posting the event.
  AssociationEventCallback TakeOrPostHandler(AssociationEvent event) {
    if (!handler_) return AssociationEventCallback();
    if (handler_runner_->RunsTasksInCurrentSequence()) {
      handler_runner_.reset();
      return std::move(handler_);
    }
    PostEvent(event);
    return AssociationEventCallback();
  }

  void PostEvent(AssociationEvent event) {
    base::RefPtr<base::SequencedTaskRunner> runner = handler_runner_;
    runner->PostTask(FROM_HERE,
                     base::BindOnce(&State::RunAssociationEvent,
                                    base::RefPtr<State>(this), runner, event));
  }

  // A handler replaced or cleared since the post is never run by it.
  void RunAssociationEvent(base::RefPtr<base::SequencedTaskRunner> posted_to,
                           AssociationEvent event) {
    AssociationEventCallback handler;
    {
      Hold hold(this);
      if (handler_runner_.get() != posted_to.get()) return;
      handler_runner_.reset();
      handler = std::move(handler_);
    }
    if (handler) std::move(handler).Run(event);
  }

  mutable base::AtomicRefCount ref_count_;
  mutable std::optional<base::Lock> lock_;
  bool pending_ = false;
  std::optional<DisconnectReason> disconnect_reason_;
  base::RefPtr<State> peer_;
  AssociationEventCallback handler_;
  base::RefPtr<base::SequencedTaskRunner> handler_runner_;
  InterfaceId id_ = kInvalidInterfaceId;
  base::RefPtr<EndpointGroupController> router_;
};

ScopedInterfaceEndpointHandle::ScopedInterfaceEndpointHandle() = default;

ScopedInterfaceEndpointHandle::ScopedInterfaceEndpointHandle(
    InterfaceId id, base::RefPtr<EndpointGroupController> router)
    : state_(base::MakeRefCounted<State>(id, std::move(router))) {}

ScopedInterfaceEndpointHandle::ScopedInterfaceEndpointHandle(
    base::RefPtr<State> state)
    : state_(std::move(state)) {}

ScopedInterfaceEndpointHandle::ScopedInterfaceEndpointHandle(
    ScopedInterfaceEndpointHandle&& other) noexcept
    : state_(std::move(other.state_)) {}

ScopedInterfaceEndpointHandle& ScopedInterfaceEndpointHandle::operator=(
    ScopedInterfaceEndpointHandle&& other) noexcept {
  if (this == &other) return *this;
  reset();
  state_ = std::move(other.state_);
  return *this;
}

ScopedInterfaceEndpointHandle::~ScopedInterfaceEndpointHandle() {
  if (state_) state_->Close(std::nullopt);
}

// static
void ScopedInterfaceEndpointHandle::CreatePairPendingAssociation(
    ScopedInterfaceEndpointHandle* a, ScopedInterfaceEndpointHandle* b) {
  base::RefPtr<State> state_a, state_b;
  State::MakePair(&state_a, &state_b);
  *a = ScopedInterfaceEndpointHandle(std::move(state_a));
  *b = ScopedInterfaceEndpointHandle(std::move(state_b));
}

bool ScopedInterfaceEndpointHandle::is_valid() const {
  return state_ && state_->is_valid();
}

bool ScopedInterfaceEndpointHandle::pending_association() const {
  return state_ && state_->pending();
}

InterfaceId ScopedInterfaceEndpointHandle::id() const {
  return state_ ? state_->id() : kInvalidInterfaceId;
}

EndpointGroupController* ScopedInterfaceEndpointHandle::router() const {
  return state_ ? state_->router() : nullptr;
}

std::optional<DisconnectReason>
ScopedInterfaceEndpointHandle::disconnect_reason() const {
  return state_ ? state_->disconnect_reason() : std::nullopt;
}

void ScopedInterfaceEndpointHandle::SetAssociationEventHandler(
    AssociationEventCallback handler) {
  if (state_) state_->SetAssociationEventHandler(std::move(handler));
}

bool ScopedInterfaceEndpointHandle::NotifyAssociation(
    InterfaceId id, base::RefPtr<EndpointGroupController> router) {
  if (!state_) return false;
  base::RefPtr<State> state = std::move(state_);
  return state->NotifyAssociation(id, std::move(router));
}

void ScopedInterfaceEndpointHandle::reset() {
  if (!state_) return;
  base::RefPtr<State> state = std::move(state_);
  state->Close(std::nullopt);
}

void ScopedInterfaceEndpointHandle::ResetWithReason(
    uint32_t custom_reason, const std::string& description) {
  if (!state_) return;
  base::RefPtr<State> state = std::move(state_);
  state->Close(DisconnectReason{custom_reason, description});
}

}  // namespace conduit
