#include "conduit/public/cpp/bindings/multiplex_router.h"

#include <string>
#include <utility>
#include <vector>

#include "base/atomic_ref_count.h"
#include "base/check.h"
#include "base/functional/bind.h"
#include "conduit/public/c/system/thunks.h"
#include "conduit/public/cpp/system/simple_watcher.h"

namespace conduit {

// One per known interface id; all fields but `id` change only under the
// router's lock.
class MultiplexRouter::Endpoint {
 public:
  Endpoint(MultiplexRouter* router, InterfaceId id)
      : router(router), id(id) {}

  void AddRef() { ref_count_.Increment(); }
  void Release() {
    if (ref_count_.Decrement()) delete this;
  }

  MultiplexRouter* const router;
  const InterfaceId id;
  bool closed = false;
  bool peer_closed = false;
  bool handle_created = false;
  std::optional<DisconnectReason> disconnect_reason;
  base::RefPtr<base::SequencedTaskRunner> task_runner;
  InterfaceEndpointClient* client = nullptr;

 private:
  ~Endpoint() = default;

  base::AtomicRefCount ref_count_;
};

// Queued work: an incoming message for an endpoint, or telling an
// endpoint's client that its peer is gone.
struct MultiplexRouter::Task {
  enum class Kind : uint32_t { kMessage = 0, kNotifyError = 1 };

  Kind kind = Kind::kMessage;
  Message message;
  base::RefPtr<Endpoint> endpoint;
};

namespace {

bool ServedBySyncWaits(RouterConfig config) {
  return config != RouterConfig::kSingleInterface;
}

}  // namespace

// static
base::RefPtr<MultiplexRouter> MultiplexRouter::Create(
    ScopedMessagePipeHandle pipe, RouterConfig config, bool set_namespace_bit,
    base::RefPtr<base::SequencedTaskRunner> runner,
    const char* primary_interface_name) {
  base::RefPtr<MultiplexRouter> router(
      new MultiplexRouter(std::move(pipe), config, set_namespace_bit,
                          std::move(runner), primary_interface_name));
  router->StartReceiving();
  return router;
}

MultiplexRouter::MultiplexRouter(ScopedMessagePipeHandle pipe,
                                 RouterConfig config, bool set_namespace_bit,
                                 base::RefPtr<base::SequencedTaskRunner> runner,
                                 const char* primary_interface_name)
    : config_(config),
      set_namespace_bit_(set_namespace_bit),
      task_runner_(std::move(runner)),
      dispatch_chain_(this),
      connector_(std::move(pipe),
                 config == RouterConfig::kMultiInterface
                     ? Connector::SendMode::kMultiThreaded
                     : Connector::SendMode::kSingleThreaded,
                 primary_interface_name),
      control_handler_(this),
      control_proxy_(&connector_) {
  if (config_ == RouterConfig::kMultiInterface) lock_.emplace();
  connector_.SetIncomingReceiver(&dispatch_chain_);
  if (primary_interface_name) {
    control_handler_.SetDescription(std::string(primary_interface_name) +
                                    " [primary] PipeControlMessageHandler");
  }
}

void MultiplexRouter::StartReceiving() {
  // Bound without a reference: the connector is a member.
  connector_.SetErrorHandler(
      base::BindOnce(&MultiplexRouter::OnPipeError, this, false));
  connector_.StartReceiving(task_runner_, ServedBySyncWaits(config_));
}

MultiplexRouter::~MultiplexRouter() {
  AcquireLock();
  being_destroyed_ = true;
  tasks_.clear();
  endpoints_.clear();
  ReleaseLock();
  flush_watcher_.reset();
}

void MultiplexRouter::AcquireLock() {
  if (lock_) lock_->Acquire();
}

void MultiplexRouter::ReleaseLock() {
  if (lock_) lock_->Release();
}

void MultiplexRouter::ClosePipe() {
  connector_.ClosePipe();
  flush_watcher_.reset();
  active_flush_pipe_.reset();
  OnPipeError(/*force_async=*/true);
}

void MultiplexRouter::SetConnectionGroup(ConnectionGroupRef group) {
  connector_.AttachConnectionGroup(std::move(group));
}

bool MultiplexRouter::WantsSerializedMessages() {
  AcquireLock();
  const bool wants = connector_.WantsSerializedMessages();
  ReleaseLock();
  return wants;
}

bool MultiplexRouter::Accept(Message* message) {
  base::RefPtr<MultiplexRouter> keep_alive(this);
  if (PipeControlMessageHandler::IsPipeControlMessage(*message)) {
    // Not under the lock: the handler calls back into the router.
    if (!control_handler_.Accept(message)) RaiseError();
    return true;
  }
  AcquireLock();
  bool added = false;
  FindOrAddEndpoint(message->interface_id(), &added);
  auto task = std::make_unique<Task>();
  task->message = std::move(*message);
  tasks_.push_back(std::move(task));
  ReleaseLock();
  return true;
}

InterfaceId MultiplexRouter::NextInterfaceId() {
  for (;;) {
    if (static_cast<int32_t>(next_id_value_) < 0) next_id_value_ = 1;
    const uint32_t value = next_id_value_++;
    const InterfaceId id =
        set_namespace_bit_ ? (value | kInterfaceIdNamespaceBit) : value;
    // 0x7FFFFFFF with the namespace bit would be the invalid id.
    if (!IsValidInterfaceId(id)) continue;
    if (!endpoints_.contains(id)) return id;
  }
}

InterfaceId MultiplexRouter::AssignInterfaceIdForTesting() {
  AcquireLock();
  const InterfaceId id = NextInterfaceId();
  bool added = false;
  Endpoint* endpoint = FindOrAddEndpoint(id, &added);
  if (error_seen_) MarkPeerClosed(endpoint);
  endpoint->handle_created = true;
  ReleaseLock();
  return id;
}

// Handles made here are associated from the start; one still waiting for
// association belongs to a later pending-pair scheme, and none exists yet.
InterfaceId MultiplexRouter::AssociateOutgoingHandle(
    ScopedInterfaceEndpointHandle handle) {
  (void)handle;
  return kInvalidInterfaceId;
}

MultiplexRouter::Endpoint* MultiplexRouter::FindEndpoint(InterfaceId id) {
  auto it = endpoints_.find(id);
  return it == endpoints_.end() ? nullptr : it->second.get();
}

MultiplexRouter::Endpoint* MultiplexRouter::FindOrAddEndpoint(InterfaceId id,
                                                              bool* added) {
  auto [it, inserted] = endpoints_.try_emplace(id);
  if (inserted) it->second = base::MakeRefCounted<Endpoint>(this, id);
  *added = inserted;
  return it->second.get();
}

ScopedInterfaceEndpointHandle MultiplexRouter::MakeLocalEndpointHandle(
    InterfaceId id) {
  if (!IsValidInterfaceId(id)) return ScopedInterfaceEndpointHandle();
  AcquireLock();
  bool added = false;
  Endpoint* endpoint = FindOrAddEndpoint(id, &added);
  if (added) {
    if (error_seen_) MarkPeerClosed(endpoint);
  } else if (endpoint->handle_created || endpoint->closed) {
    ReleaseLock();
    return ScopedInterfaceEndpointHandle();
  }
  endpoint->handle_created = true;
  ReleaseLock();
  return ScopedInterfaceEndpointHandle(
      id, base::RefPtr<EndpointGroupController>(this));
}

void MultiplexRouter::CloseEndpoint(
    InterfaceId id, const std::optional<DisconnectReason>& reason) {
  if (!IsValidInterfaceId(id)) return;
  AcquireLock();
  Endpoint* endpoint = FindEndpoint(id);
  CHECK(endpoint);
  MarkClosed(endpoint);
  if (!IsPrimaryInterfaceId(id) || reason) {
    // The proxy writes through the connector: never with the lock held.
    ReleaseLock();
    control_proxy_.SendPeerEndpointClosed(id, reason);
    AcquireLock();
  }
  ReleaseLock();
}

void MultiplexRouter::NotifyLocalEndpointOfPeerClosure(InterfaceId id) {
  if (!task_runner_->RunsTasksInCurrentSequence()) {
    task_runner_->PostTask(
        FROM_HERE, base::BindOnce(
                       [](base::RefPtr<MultiplexRouter> router, InterfaceId id) {
                         router->NotifyLocalEndpointOfPeerClosure(id);
                       },
                       base::RefPtr<MultiplexRouter>(this), id));
    return;
  }
  OnPeerEndpointClosed(id, std::nullopt);
}

EndpointController* MultiplexRouter::AttachClient(
    const ScopedInterfaceEndpointHandle& handle,
    InterfaceEndpointClient* client,
    base::RefPtr<base::SequencedTaskRunner> runner) {
  AcquireLock();
  Endpoint* endpoint = FindEndpoint(handle.id());
  CHECK(endpoint);
  endpoint->task_runner = std::move(runner);
  endpoint->client = client;
  if (endpoint->peer_closed) QueueNotifyError(endpoint);
  ReleaseLock();
  // The endpoint's controller face belongs to the dispatch machinery that
  // drives clients; until it exists there is nothing to hand out.
  return nullptr;
}

void MultiplexRouter::DetachClient(
    const ScopedInterfaceEndpointHandle& handle) {
  AcquireLock();
  if (Endpoint* endpoint = FindEndpoint(handle.id())) {
    endpoint->task_runner.reset();
    endpoint->client = nullptr;
  }
  ReleaseLock();
}

void MultiplexRouter::RaiseError() {
  if (task_runner_->RunsTasksInCurrentSequence()) {
    connector_.RaiseError();
    return;
  }
  task_runner_->PostTask(
      FROM_HERE,
      base::BindOnce([](base::RefPtr<MultiplexRouter> router) {
                       router->RaiseError();
                     },
                     base::RefPtr<MultiplexRouter>(this)));
}

bool MultiplexRouter::OnPeerEndpointClosed(
    InterfaceId id, const std::optional<DisconnectReason>& reason) {
  AcquireLock();
  if (Endpoint* endpoint = FindEndpoint(id)) {
    base::RefPtr<Endpoint> keep(endpoint);
    if (reason) endpoint->disconnect_reason = reason;
    if (!endpoint->peer_closed) {
      if (endpoint->client) QueueNotifyError(endpoint);
      MarkPeerClosed(endpoint);
    }
  }
  ReleaseLock();
  return true;
}

void MultiplexRouter::OnPipeError(bool force_async) {
  (void)force_async;
  base::RefPtr<MultiplexRouter> keep_alive(this);
  AcquireLock();
  error_seen_ = true;
  std::vector<base::RefPtr<Endpoint>> endpoints;
  for (auto& [id, endpoint] : endpoints_) endpoints.push_back(endpoint);
  for (const base::RefPtr<Endpoint>& endpoint : endpoints) {
    // A client already told of its peer's closure is not told twice.
    if (endpoint->client && !endpoint->peer_closed) {
      QueueNotifyError(endpoint.get());
    }
    MarkPeerClosed(endpoint.get());
  }
  ReleaseLock();
}

bool MultiplexRouter::WaitForFlushToComplete(
    ScopedMessagePipeHandle flush_pipe) {
  if (!task_runner_->RunsTasksInCurrentSequence()) return false;
  flush_watcher_ = std::make_unique<SimpleWatcher>(
      FROM_HERE, WatchArmMode::kManual, task_runner_);
  flush_watcher_->WatchHandle(
      flush_pipe.get().value(), kSystemSignalPeerClosed,
      kSystemTriggerWhenSatisfied,
      base::BindRepeating(
          [](base::RefPtr<MultiplexRouter> router, SystemResult result,
             const SystemSignalsState& state) {
            router->OnFlushPipeClosed(result, state);
          },
          base::RefPtr<MultiplexRouter>(this)));
  if (flush_watcher_->ArmOnce() == kSystemResultOk) {
    active_flush_pipe_ = std::move(flush_pipe);
    PauseDispatch();
  } else {
    // The flush is over already: its peer is gone.
    flush_watcher_.reset();
  }
  return true;
}

void MultiplexRouter::OnFlushPipeClosed(SystemResult, const SystemSignalsState&) {
  // The running callback is a copy holding its own router reference.
  flush_watcher_.reset();
  active_flush_pipe_.reset();
  ResumeDispatch();
}

void MultiplexRouter::PauseDispatch() {
  connector_.PauseReceiving();
  AcquireLock();
  paused_ = true;
  ReleaseLock();
}

void MultiplexRouter::ResumeDispatch() {
  if (active_flush_pipe_.is_valid()) return;
  connector_.ResumeReceiving();
  AcquireLock();
  paused_ = false;
  ReleaseLock();
}

void MultiplexRouter::MarkClosed(Endpoint* endpoint) {
  endpoint->closed = true;
  RemoveIfFinished(endpoint);
}

void MultiplexRouter::MarkPeerClosed(Endpoint* endpoint) {
  endpoint->peer_closed = true;
  RemoveIfFinished(endpoint);
}

void MultiplexRouter::RemoveIfFinished(Endpoint* endpoint) {
  if (endpoint->closed && endpoint->peer_closed) endpoints_.erase(endpoint->id);
}

void MultiplexRouter::QueueNotifyError(Endpoint* endpoint) {
  auto task = std::make_unique<Task>();
  task->kind = Task::Kind::kNotifyError;
  task->endpoint = endpoint;
  tasks_.push_back(std::move(task));
}

std::optional<MultiplexRouter::EndpointStateForTesting>
MultiplexRouter::EndpointStateOf(InterfaceId id) {
  AcquireLock();
  std::optional<EndpointStateForTesting> state;
  if (Endpoint* endpoint = FindEndpoint(id)) {
    state.emplace();
    state->closed = endpoint->closed;
    state->peer_closed = endpoint->peer_closed;
    state->handle_created = endpoint->handle_created;
    state->disconnect_reason = endpoint->disconnect_reason;
    for (const auto& task : tasks_) {
      if (task->kind == Task::Kind::kNotifyError &&
          task->endpoint.get() == endpoint) {
        ++state->pending_notifications;
      }
    }
  }
  ReleaseLock();
  return state;
}

size_t MultiplexRouter::queued_messages() const {
  size_t count = 0;
  for (const auto& task : tasks_) count += task->kind == Task::Kind::kMessage;
  return count;
}

}  // namespace conduit
