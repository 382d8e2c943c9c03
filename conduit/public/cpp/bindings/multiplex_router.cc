/*
 * Multiplexes several interface endpoints, each keyed by an interface id, over one message pipe.
 * The connector hands incoming messages to Accept through the dispatch chain. Accept delivers a
 * message at once or appends a Task to tasks_, which RunQueuedTasks drains in order, posting a run
 * to an endpoint's sequence when delivery must happen there. Synchronous messages are also indexed
 * by id in sync_tasks_, so an endpoint's sync waiter can take them ahead of the queue through
 * OnSyncEventSignaled. This shared state sits under lock_, which exists only for kMultiInterface
 * and is released while messages are delivered or closure notices are sent.
 */
#include "conduit/public/cpp/bindings/multiplex_router.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/atomic_ref_count.h"
#include "base/check.h"
#include "base/functional/bind.h"
#include "conduit/public/c/system/thunks.h"
#include "conduit/public/cpp/bindings/sequence_sync_event_waiter.h"
#include "conduit/public/cpp/system/simple_watcher.h"

namespace conduit {

// One per known interface id; all fields but `id` change only under the
// router's lock. Its controller face is called by the attached client on
// the client's sequence.
class MultiplexRouter::Endpoint : public EndpointController {
 public:
  // Starts with no client and no flags set. AttachClient supplies the client and its sequence
  // later.
  Endpoint(MultiplexRouter* router, InterfaceId id) : router(router), id(id) {}

  void AddRef() { ref_count_.Increment(); }
  void Release() {
    if (ref_count_.Decrement()) delete this;
  }

  // EndpointController.
  bool SendMessage(Message* message) override {
    // Each outgoing message is stamped with this endpoint's id before entering the shared
    // connector, so the id travels with it.
    message->set_interface_id(id);
    return router->connector_.Accept(message);
  }
  void AllowSyncWakeups() override {
    // The waiter is created on first use, and it replays a signal raised before it existed.
    router->MakeSyncWatcherIfNeeded(this);
    sync_watcher->AllowWakeDuringOtherWaits();
  }
  // `should_stop` is passed by reference so the wait can see it change. The waiter's callback is
  // OnSyncEventSignaled, which delivers one queued synchronous message for this id.
  bool WaitForSyncMessage(const bool& should_stop) override {
    router->MakeSyncWatcherIfNeeded(this);
    router->AcquireLock();
    // A wait begun after the peer left must not block.
    if (peer_closed) sync_watcher->SignalEvent();
    router->ReleaseLock();
    return sync_watcher->SyncWait(&should_stop);
  }
  bool WaitForReplyExclusively(uint64_t request_id) override {
    return router->WaitExclusivelyForReply(id, request_id);
  }
  void RegisterExternalWaiter(uint64_t request_id) override {
    router->AcquireLock();
    // Binary insertion keeps the list sorted with no duplicates. With {3, 9}, request 5 gives {3,
    // 5, 9}, and registering 9 again changes nothing.
    auto it = std::lower_bound(external_waiter_requests.begin(),
                               external_waiter_requests.end(), request_id);
    if (it == external_waiter_requests.end() || *it != request_id) {
      external_waiter_requests.insert(it, request_id);
    }
    router->ReleaseLock();
  }

  MultiplexRouter* const router;
  const InterfaceId id;
  // Once both this and peer_closed are set, RemoveIfFinished drops the endpoint from endpoints_.
  bool closed = false;
  bool peer_closed = false;
  // True once a local handle exists for this id. A second handle, or a carried id naming this
  // endpoint, is then refused.
  bool handle_created = false;
  // Filled in by OnPeerEndpointClosed and passed to the client's NotifyError.
  std::optional<DisconnectReason> disconnect_reason;
  base::RefPtr<base::SequencedTaskRunner> task_runner;
  // Set by AttachClient and cleared by DetachClient. While it is null, messages for this id wait
  // in the queue.
  RouterClient* client = nullptr;
  // Records whether the event should be set, even when no waiter exists yet. A waiter made later
  // therefore starts signaled, and repeated signals or resets reach the waiter only on a change.
  bool sync_event_signaled = false;
  std::unique_ptr<SequenceSyncEventWaiter> sync_watcher;
  // Sorted, no duplicates.
  std::vector<uint64_t> external_waiter_requests;

 private:
  // Private, so only Release destroys an endpoint.
  ~Endpoint() override = default;

  base::AtomicRefCount ref_count_;
};

// An incoming message on its way to an endpoint. Dropped undelivered, it
// closes the endpoints it carried, so their peers learn that nobody will
// ever use them. Destroyed with the router's lock held.
class MultiplexRouter::QueuedMessage {
 public:
  QueuedMessage(MultiplexRouter* router, Message message)
      : router_(router), message_(std::move(message)) {}
  QueuedMessage(QueuedMessage&& other) noexcept
      : router_(other.router_), message_(std::move(other.message_)) {}
  QueuedMessage& operator=(QueuedMessage&& other) noexcept {
    router_ = other.router_;
    message_ = std::move(other.message_);
    return *this;
  }
  // A message still held here was never delivered. Nothing is closed once the router's destructor
  // has begun.
  ~QueuedMessage() {
    if (!message_.IsNull() && router_ && !router_->being_destroyed_) {
      router_->CloseCarriedEndpoints(&message_);
    }
  }

  const Message& message() const { return message_; }
  bool is_null() const { return message_.IsNull(); }

  // With the lock released: the carried ids become local handles. False
  // (and a null `out`) when some id cannot be used.
  bool TakeMessage(Message* out) {
    Message message = std::move(message_);
    if (!message.UnpackAssociatedEndpoints(router_)) {
      message.Reset();
      *out = Message();
      return false;
    }
    *out = std::move(message);
    return true;
  }

 private:
  MultiplexRouter* router_;
  Message message_;
};

// Queued work: an incoming message for an endpoint, or telling an
// endpoint's client that its peer is gone.
struct MultiplexRouter::Task {
  enum class Kind : uint32_t { kMessage = 0, kNotifyError = 1 };

  Task(Kind kind, QueuedMessage message)
      : kind(kind), message(std::move(message)) {}

  Kind kind;
  QueuedMessage message;
  // Set only for kNotifyError tasks. The reference keeps the endpoint alive after RemoveIfFinished
  // erases it from endpoints_.
  base::RefPtr<Endpoint> endpoint;
};

namespace {

bool ServedBySyncWaits(RouterConfig config) {
  // Passed to the connector's StartReceiving. It is true for every configuration except
  // kSingleInterface.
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
  // Receiving starts only after construction has finished, since it binds the router as the
  // connector's error handler.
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
  // Only a multi-interface router gets a lock. For the other configurations, AcquireLock and
  // ReleaseLock do nothing.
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
  // Set first, so destroying the queued messages below does not close their carried endpoints.
  being_destroyed_ = true;
  // sync_tasks_ holds raw pointers into tasks_, so it is emptied before the tasks themselves.
  sync_tasks_.clear();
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

// Drops the flush watcher and pipe so ResumeDispatch is no longer held back. The closure is then
// handled as a pipe error with no direct client calls.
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

// Returns false only when a carried id is refused. Without an exclusive wait, a message is tried
// at once only if the queue is empty or it answers an external waiter, which keeps queued messages
// in order. During an exclusive wait for interface 5, request 12, only a synchronous response on 5
// with request id 12 is tried; anything else is queued.
bool MultiplexRouter::Accept(Message* message) {
  // Recorded on arrival, so that a synchronous message for a carried id is
  // recognised while the message carrying it still waits in the queue.
  if (!RegisterCarriedEndpoints(*message)) return false;

  // Delivery can drop the other references to the router, so one is held until the lock is
  // released.
  base::RefPtr<MultiplexRouter> keep_alive(this);
  AcquireLock();
  // Read once under the lock, so every delivery from this call uses the same policy and runner.
  const DirectCallPolicy policy = CurrentPolicy();
  base::SequencedTaskRunner* const runner = connector_.task_runner().get();

  bool try_now = false;
  bool ends_wait = false;
  const bool sync_response = message->has_flag(kMessageIsResponse) &&
                             message->has_flag(kMessageIsSync);
  if (exclusive_wait_) {
    if (sync_response &&
        message->interface_id() == exclusive_wait_->interface_id &&
        message->request_id() == exclusive_wait_->request_id) {
      try_now = ends_wait = true;
    }
  } else if (tasks_.empty() || ReleasesExternalWaiter(*message)) {
    try_now = true;
  }
  if (!try_now) {
    // Closure notices overtake the queue.
    if (std::optional<InterfaceId> closed =
            PipeControlMessageHandler::PeekPeerClosedId(*message)) {
      try_now = true;
      // A notice closing the interface being waited on also ends the exclusive wait.
      ends_wait = exclusive_wait_ && *closed == exclusive_wait_->interface_id;
    }
  }

  {
    // Read before the message moves into `queued`.
    const bool is_sync = message->has_flag(kMessageIsSync);
    const InterfaceId id = message->interface_id();
    // Destroyed at the end of this block with the lock held. A message dropped without delivery
    // closes its carried endpoints at that point.
    QueuedMessage queued(this, std::move(*message));
    const bool delivered = try_now && DispatchIncoming(&queued, policy, runner);
    // The wait ends even when the reply had to be queued because no client was attached yet.
    if (ends_wait && exclusive_wait_) exclusive_wait_->finished = true;
    // Undelivered messages are queued. After a delivery, the queue is drained only outside an
    // exclusive wait; ResumeDispatch drains it once the wait ends.
    if (!delivered) {
      tasks_.push_back(
          std::make_unique<Task>(Task::Kind::kMessage, std::move(queued)));
      if (is_sync) {
        // Indexed by id in arrival order, matching its position in tasks_, so the endpoint's sync
        // waiter can deliver it ahead of earlier work.
        sync_tasks_[id].push_back(tasks_.back().get());
        if (Endpoint* endpoint = FindEndpoint(id)) SignalSyncEvent(endpoint);
      }
    } else if (!tasks_.empty() && !exclusive_wait_) {
      // Delivering may have queued error notifications.
      RunQueuedTasks(policy, runner);
    }
  }
  ReleaseLock();
  // True even when delivery failed; failures go through RaiseError instead.
  return true;
}

bool MultiplexRouter::RegisterCarriedEndpoints(const Message& message) {
  if (!message.is_serialized()) return true;
  const uint32_t count = message.PayloadInterfaceIdCount();
  if (count == 0) return true;
  const uint32_t* ids = message.PayloadInterfaceIds();
  AcquireLock();
  bool ok = true;
  // An id refused partway leaves the ids before it registered, and the caller refuses the whole
  // message.
  for (uint32_t i = 0; i < count && ok; ++i) {
    // Only the peer's half may arrive.
    if (((ids[i] & kInterfaceIdNamespaceBit) != 0) == set_namespace_bit_) {
      ok = false;
      break;
    }
    bool added = false;
    Endpoint* endpoint = FindOrAddEndpoint(ids[i], &added);
    // After a pipe error no peer can use the id, so a new endpoint starts peer-closed.
    if (added && error_seen_) MarkPeerClosed(endpoint);
    // A known id is refused if it is already closed or already has a local handle.
    if (!added && (endpoint->closed || endpoint->handle_created)) ok = false;
  }
  ReleaseLock();
  return ok;
}

// Runs with the lock held, from a QueuedMessage destructor, and releases the lock around each
// notice to the peer.
void MultiplexRouter::CloseCarriedEndpoints(Message* message) {
  if (!message->is_serialized()) return;
  const uint32_t count = message->PayloadInterfaceIdCount();
  if (count == 0) return;
  // Copied before the loop, because the loop drops the lock for each notice.
  const std::vector<uint32_t> ids(message->PayloadInterfaceIds(),
                                  message->PayloadInterfaceIds() + count);
  for (InterfaceId id : ids) {
    Endpoint* endpoint = FindEndpoint(id);
    // Such an id raises a pipe error, and the remaining ids are still handled.
    if (!endpoint || endpoint->closed || endpoint->handle_created) {
      RaiseError();
      continue;
    }
    // May erase the endpoint if its peer had closed too, so only `id` is used afterwards.
    MarkClosed(endpoint);
    ReleaseLock();
    control_proxy_.SendPeerEndpointClosed(id, std::nullopt);
    AcquireLock();
  }
  // Under kNoDirectCalls nothing is delivered on this stack. Each pending task either posts a run
  // to its endpoint's sequence or stays queued.
  RunQueuedTasks(DirectCallPolicy::kNoDirectCalls, nullptr);
}

MultiplexRouter::DirectCallPolicy MultiplexRouter::CurrentPolicy() const {
  // Within a synchronous callback, only synchronous messages may be delivered directly.
  return connector_.sync_callback_depth() > 0
             ? DirectCallPolicy::kSyncCallsOnly
             : DirectCallPolicy::kAllDirectCalls;
}

// Each registration releases one response, because the matching request id is removed once found.
// A second response with the same id is queued normally.
bool MultiplexRouter::ReleasesExternalWaiter(const Message& message) {
  if (!message.has_flag(kMessageIsResponse) ||
      !message.has_flag(kMessageIsSync)) {
    return false;
  }
  Endpoint* endpoint = FindEndpoint(message.interface_id());
  if (!endpoint) return false;
  std::vector<uint64_t>& waiters = endpoint->external_waiter_requests;
  auto it =
      std::lower_bound(waiters.begin(), waiters.end(), message.request_id());
  if (it == waiters.end() || *it != message.request_id()) return false;
  waiters.erase(it);
  return true;
}

// Returns true when the message needs no more queueing (delivered, handled, dropped or refused).
// Returns false when it must stay in the queue.
bool MultiplexRouter::DispatchIncoming(
    QueuedMessage* queued, DirectCallPolicy policy,
    base::SequencedTaskRunner* current_runner) {
  // Its synchronous delivery already happened.
  if (queued->is_null()) return true;

  // Pipe control messages go to the control handler whatever their interface id. A failure to
  // unpack or handle one raises a pipe error.
  if (PipeControlMessageHandler::IsPipeControlMessage(queued->message())) {
    // The handler calls back into the router.
    ReleaseLock();
    bool ok;
    {
      Message message;
      ok = queued->TakeMessage(&message) && control_handler_.Accept(&message);
    }
    AcquireLock();
    if (!ok) RaiseError();
    return true;
  }

  // The message is only inspected here. It is taken out later, with the lock released.
  const Message& peek = queued->message();
  Endpoint* endpoint = FindEndpoint(peek.interface_id());
  // Dropped; the endpoints it carried are closed with it.
  if (!endpoint || endpoint->closed) return true;
  // Waits until a client attaches.
  if (!endpoint->client) return false;

  bool deliver_now;
  // A synchronous request for a method the client does not handle synchronously raises a pipe
  // error. Synchronous messages need any direct-call policy and the endpoint's sequence;
  // asynchronous ones need kAllDirectCalls and the same runner as the caller.
  if (peek.has_flag(kMessageIsSync)) {
    if (!peek.has_flag(kMessageIsResponse) &&
        !endpoint->client->HandlesSyncMethod(peek.name())) {
      RaiseError();
      return true;
    }
    deliver_now = policy != DirectCallPolicy::kNoDirectCalls &&
                  endpoint->task_runner->RunsTasksInCurrentSequence();
  } else {
    deliver_now = policy == DirectCallPolicy::kAllDirectCalls &&
                  endpoint->task_runner.get() == current_runner;
  }
  if (!deliver_now) {
    // The task stays queued, and a run is posted to the endpoint's sequence.
    MaybePostToProcessTasks(endpoint->task_runner);
    return false;
  }

  // The endpoint is held and the client pointer copied while still locked, since the client may
  // close or detach during the call.
  base::RefPtr<Endpoint> keep(endpoint);
  RouterClient* const client = endpoint->client;
  ReleaseLock();
  bool ok;
  {
    // Destroyed before the lock is taken again: closing the handles it
    // still holds re-enters the router.
    Message message;
    const bool taken = queued->TakeMessage(&message);
    ok = client->HandleIncomingMessage(&message) && taken;
  }
  AcquireLock();
  if (!ok) RaiseError();
  return true;
}

// A notice for an endpoint without a client is dropped as done; AttachClient queues a new one if
// the peer is already closed. Otherwise the notice runs only with kAllDirectCalls on the
// endpoint's runner, and a run is posted there if not.
bool MultiplexRouter::DispatchDisconnectNotice(
    Task* task, DirectCallPolicy policy,
    base::SequencedTaskRunner* current_runner) {
  Endpoint* endpoint = task->endpoint.get();
  if (!endpoint->client) return true;
  if (policy != DirectCallPolicy::kAllDirectCalls ||
      endpoint->task_runner.get() != current_runner) {
    MaybePostToProcessTasks(endpoint->task_runner);
    return false;
  }
  // Read under the lock, before the lock is released for the call.
  const std::optional<DisconnectReason> reason = endpoint->disconnect_reason;
  RouterClient* const client = endpoint->client;
  ReleaseLock();
  client->NotifyError(reason);
  AcquireLock();
  return true;
}

void MultiplexRouter::RunQueuedTasks(
    DirectCallPolicy policy, base::SequencedTaskRunner* current_runner) {
  // Guards against reentry, since a client call inside this loop can come back here. While a
  // posted run is pending, that run drains the queue instead.
  if (tasks_posted_ || running_tasks_) return;
  running_tasks_ = true;
  while (!tasks_.empty() && !paused_) {
    std::unique_ptr<Task> task = std::move(tasks_.front());
    tasks_.pop_front();
    // A synchronous message already delivered through DispatchFirstSyncMessage is null here. It is
    // no longer indexed in sync_tasks_, so it is simply discarded.
    const bool sync_message = task->kind == Task::Kind::kMessage &&
                              !task->message.is_null() &&
                              task->message.message().has_flag(kMessageIsSync);
    const InterfaceId id =
        sync_message ? task->message.message().interface_id() : 0;
    if (sync_message) {
      std::deque<Task*>& queue = sync_tasks_[id];
      // Each id's sync queue lists its tasks in the same order as tasks_, so the task at the front
      // of tasks_ is also first there.
      CHECK(!queue.empty() && queue.front() == task.get());
      queue.pop_front();
    }
    const bool done =
        task->kind == Task::Kind::kNotifyError
            ? DispatchDisconnectNotice(task.get(), policy, current_runner)
            : DispatchIncoming(&task->message, policy, current_runner);
    // An undelivered task goes back to the front of both queues and the loop stops, keeping the
    // order for the next run.
    if (!done) {
      if (sync_message) sync_tasks_[id].push_front(task.get());
      tasks_.push_front(std::move(task));
      break;
    }
    if (sync_message) {
      auto it = sync_tasks_.find(id);
      // Empty per-id queues are erased, so an entry in sync_tasks_ means pending sync work, as
      // ResumeDispatch assumes.
      if (it != sync_tasks_.end() && it->second.empty()) sync_tasks_.erase(it);
    }
    // Destroyed under the lock: a dropped message closes what it carried.
    task.reset();
  }
  running_tasks_ = false;
}

void MultiplexRouter::MaybePostToProcessTasks(
    base::RefPtr<base::SequencedTaskRunner> runner) {
  // At most one run is posted at a time, holding a router reference. posted_runner_ keeps its
  // sequence so RunPostedTasks can pass it as the current runner.
  if (tasks_posted_) return;
  tasks_posted_ = true;
  posted_runner_ = runner;
  runner->PostTask(FROM_HERE, base::BindOnce(
                                  [](base::RefPtr<MultiplexRouter> router) {
                                    router->RunPostedTasks();
                                  },
                                  base::RefPtr<MultiplexRouter>(this)));
}

void MultiplexRouter::RunPostedTasks() {
  AcquireLock();
  // Cleared before running, so a task that is still undeliverable can post a new run.
  tasks_posted_ = false;
  base::RefPtr<base::SequencedTaskRunner> runner = std::move(posted_runner_);
  RunQueuedTasks(DirectCallPolicy::kAllDirectCalls, runner.get());
  ReleaseLock();
}

bool MultiplexRouter::DispatchFirstSyncMessage(InterfaceId id) {
  auto it = sync_tasks_.find(id);
  // Returns whether synchronous messages remain for this id, which decides whether the event stays
  // signaled.
  if (it == sync_tasks_.end()) return false;
  // Nothing is delivered during a flush pause; the signal stays.
  if (paused_) return true;
  Task* task = it->second.front();
  it->second.pop_front();
  // The task stays queued with a null message; a later run discards it.
  QueuedMessage queued = std::move(task->message);
  // Delivery releases the lock, so the map is searched again afterwards instead of reusing `it`.
  DispatchIncoming(&queued, DirectCallPolicy::kSyncCallsOnly, nullptr);
  it = sync_tasks_.find(id);
  if (it == sync_tasks_.end()) return false;
  if (it->second.empty()) {
    sync_tasks_.erase(it);
    return false;
  }
  return true;
}

void MultiplexRouter::SignalSyncEvent(Endpoint* endpoint) {
  // Signals only on a change, so several messages for one id signal the waiter once until it is
  // reset.
  if (endpoint->sync_event_signaled) return;
  endpoint->sync_event_signaled = true;
  if (endpoint->sync_watcher) endpoint->sync_watcher->SignalEvent();
}

void MultiplexRouter::ResetSyncEvent(Endpoint* endpoint) {
  if (!endpoint->sync_event_signaled) return;
  endpoint->sync_event_signaled = false;
  if (endpoint->sync_watcher) endpoint->sync_watcher->ResetEvent();
}

void MultiplexRouter::MakeSyncWatcherIfNeeded(Endpoint* endpoint) {
  if (endpoint->sync_watcher) return;
  AcquireLock();
  // Bound without a reference: the waiter belongs to the endpoint.
  endpoint->sync_watcher =
      std::make_unique<SequenceSyncEventWaiter>(base::BindRepeating(
          [](MultiplexRouter* router, Endpoint* endpoint) {
            router->OnSyncEventSignaled(endpoint);
          },
          this, endpoint));
  // A signal or peer closure that came before the waiter existed is replayed, so a wait started
  // now does not miss it.
  if (endpoint->sync_event_signaled || endpoint->peer_closed) {
    endpoint->sync_watcher->SignalEvent();
  }
  ReleaseLock();
}

void MultiplexRouter::OnSyncEventSignaled(Endpoint* endpoint) {
  base::RefPtr<MultiplexRouter> keep_alive(this);
  AcquireLock();
  base::RefPtr<Endpoint> keep(endpoint);
  // Delivers at most one synchronous message per wake. The event stays set while more remain, so
  // the waiter wakes again.
  if (!DispatchFirstSyncMessage(endpoint->id)) {
    ResetSyncEvent(endpoint);
    // No synchronous message can come any more: waits of this endpoint
    // end as the stack unwinds.
    if (endpoint->peer_closed) endpoint->sync_watcher.reset();
  }
  keep.reset();
  ReleaseLock();
}

bool MultiplexRouter::WaitExclusivelyForReply(InterfaceId id,
                                              uint64_t request_id) {
  base::RefPtr<MultiplexRouter> keep_alive(this);
  AcquireLock();
  // Only one exclusive wait may run per router. Accept sets `finished` when the matching reply or
  // a closure of this interface arrives, and each pass reads one more message until then.
  CHECK(!exclusive_wait_);
  exclusive_wait_.emplace(ExclusiveReplyWait{id, request_id, false});
  ReleaseLock();
  for (;;) {
    AcquireLock();
    const bool finished = exclusive_wait_->finished;
    ReleaseLock();
    if (finished) break;
    const bool read = connector_.WaitForOneMessage();
    AcquireLock();
    const bool endpoint_gone = !FindEndpoint(id);
    // A failed read or the endpoint's removal ends the wait with false.
    if (!read || endpoint_gone) {
      exclusive_wait_.reset();
      ReleaseLock();
      // What arrived during the wait must not stay stuck behind it.
      ResumeDispatch();
      return false;
    }
    ReleaseLock();
  }
  AcquireLock();
  exclusive_wait_.reset();
  ReleaseLock();
  ResumeDispatch();
  return true;
}

InterfaceId MultiplexRouter::NextInterfaceId() {
  for (;;) {
    // When the counter reaches the top half of the 32-bit range it restarts at 1, so the counter
    // itself never sets the namespace bit: 0x80000000 reads as negative and becomes 1.
    if (static_cast<int32_t>(next_id_value_) < 0) next_id_value_ = 1;
    const uint32_t value = next_id_value_++;
    const InterfaceId id =
        set_namespace_bit_ ? (value | kInterfaceIdNamespaceBit) : value;
    // 0x7FFFFFFF with the namespace bit would be the invalid id.
    if (!IsValidInterfaceId(id)) continue;
    // Ids still in endpoints_ are skipped, so a wrapped counter does not reuse a live id.
    if (!endpoints_.contains(id)) return id;
  }
}

InterfaceId MultiplexRouter::AssociateOutgoingHandle(
    ScopedInterfaceEndpointHandle handle) {
  // Only a handle still waiting for association gets an id; any other handle gets the invalid id.
  if (!handle.IsPendingAssociation()) return kInvalidInterfaceId;
  AcquireLock();
  const InterfaceId id = NextInterfaceId();
  bool added = false;
  Endpoint* endpoint = FindOrAddEndpoint(id, &added);
  if (error_seen_) MarkPeerClosed(endpoint);
  endpoint->handle_created = true;
  ReleaseLock();

  // Outside the lock: the other end may attach its client from here.
  const std::optional<DisconnectReason> reason = handle.GetDisconnectReason();
  if (!handle.NotifyAssociation(id,
                                base::RefPtr<EndpointGroupController>(this))) {
    // The other end is gone already: so is the endpoint, for both sides.
    AcquireLock();
    if (Endpoint* gone = FindEndpoint(id)) MarkClosed(gone);
    ReleaseLock();
    control_proxy_.SendPeerEndpointClosed(id, reason);
  }
  return id;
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
  // A new id after a pipe error starts peer-closed. An id already handed out, or already closed,
  // gets a null handle, so each id has at most one local handle.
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
  // The endpoint must still be known; CHECK stops the process otherwise.
  CHECK(endpoint);
  MarkClosed(endpoint);
  // A closure of the primary id reaches the peer only when there is a reason; other ids always
  // send a notice.
  if (!IsPrimaryInterfaceId(id) || reason) {
    // The proxy writes through the connector: never with the lock held.
    ReleaseLock();
    control_proxy_.SendPeerEndpointClosed(id, reason);
    AcquireLock();
  }
  RunQueuedTasks(DirectCallPolicy::kNoDirectCalls, nullptr);
  ReleaseLock();
}

void MultiplexRouter::NotifyLocalEndpointOfPeerClosure(InterfaceId id) {
  // Moved onto the router's own sequence first, holding a router reference. It is then handled as
  // a peer closure with no reason.
  if (!task_runner_->RunsTasksInCurrentSequence()) {
    task_runner_->PostTask(
        FROM_HERE,
        base::BindOnce(
            [](base::RefPtr<MultiplexRouter> router, InterfaceId id) {
              router->NotifyLocalEndpointOfPeerClosure(id);
            },
            base::RefPtr<MultiplexRouter>(this), id));
    return;
  }
  OnPeerEndpointClosed(id, std::nullopt);
  AcquireLock();
  RunQueuedTasks(DirectCallPolicy::kNoDirectCalls, nullptr);
  ReleaseLock();
}

EndpointController* MultiplexRouter::AttachClient(
    const ScopedInterfaceEndpointHandle& handle, RouterClient* client,
    base::RefPtr<base::SequencedTaskRunner> runner) {
  AcquireLock();
  Endpoint* endpoint = FindEndpoint(handle.id());
  CHECK(endpoint);
  endpoint->task_runner = std::move(runner);
  endpoint->client = client;
  // OnPeerEndpointClosed queues a notice only for an attached client, so a client attaching after
  // the peer closed is told here.
  if (endpoint->peer_closed) QueueNotifyError(endpoint);
  RunQueuedTasks(DirectCallPolicy::kNoDirectCalls, nullptr);
  ReleaseLock();
  return endpoint;
}

void MultiplexRouter::DetachClient(
    const ScopedInterfaceEndpointHandle& handle) {
  AcquireLock();
  if (Endpoint* endpoint = FindEndpoint(handle.id())) {
    endpoint->task_runner.reset();
    endpoint->client = nullptr;
    // The waiter goes with the client. A later client gets a new waiter on its first synchronous
    // use.
    endpoint->sync_watcher.reset();
  }
  ReleaseLock();
}

void MultiplexRouter::RaiseError() {
  // Only the router's own sequence raises the connector's error. Other sequences post the call,
  // holding a router reference.
  if (task_runner_->RunsTasksInCurrentSequence()) {
    connector_.RaiseError();
    return;
  }
  task_runner_->PostTask(
      FROM_HERE,
      base::BindOnce(
          [](base::RefPtr<MultiplexRouter> router) { router->RaiseError(); },
          base::RefPtr<MultiplexRouter>(this)));
}

bool MultiplexRouter::OnPeerEndpointClosed(
    InterfaceId id, const std::optional<DisconnectReason>& reason) {
  AcquireLock();
  if (Endpoint* endpoint = FindEndpoint(id)) {
    base::RefPtr<Endpoint> keep(endpoint);
    // A new reason replaces the stored one even if the peer is already known closed. The notice
    // and the state change happen only once.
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
  base::RefPtr<MultiplexRouter> keep_alive(this);
  AcquireLock();
  // Every endpoint created after this point starts peer-closed.
  error_seen_ = true;
  std::vector<base::RefPtr<Endpoint>> endpoints;
  // References are copied first, because MarkPeerClosed may erase entries from endpoints_ during
  // the loop.
  for (auto& [id, endpoint] : endpoints_) endpoints.push_back(endpoint);
  for (const base::RefPtr<Endpoint>& endpoint : endpoints) {
    if (endpoint->client) {
      std::vector<uint64_t> waiters;
      // External waiters will get no response, so their pending responders are dropped here, with
      // the lock held.
      waiters.swap(endpoint->external_waiter_requests);
      for (uint64_t request_id : waiters) {
        endpoint->client->DropPendingResponder(request_id);
      }
      // A client already told of its peer's closure is not told twice.
      if (!endpoint->peer_closed) QueueNotifyError(endpoint.get());
    }
    MarkPeerClosed(endpoint.get());
  }
  // force_async, used by ClosePipe, forbids direct client calls. From the connector's error
  // handler, the current policy applies.
  RunQueuedTasks(
      force_async ? DirectCallPolicy::kNoDirectCalls : CurrentPolicy(),
      connector_.task_runner().get());
  ReleaseLock();
}

bool MultiplexRouter::WaitForFlushToComplete(
    ScopedMessagePipeHandle flush_pipe) {
  // Returns false off the router's sequence without watching anything.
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
  // A successful arm means the flush pipe's peer is still open, so the pipe is kept and dispatch
  // pauses until OnFlushPipeClosed.
  if (flush_watcher_->ArmOnce() == kSystemResultOk) {
    active_flush_pipe_ = std::move(flush_pipe);
    PauseDispatch();
  } else {
    // The flush is over already: its peer is gone.
    flush_watcher_.reset();
  }
  return true;
}

void MultiplexRouter::OnFlushPipeClosed(SystemResult,
                                        const SystemSignalsState&) {
  // The running callback is a copy holding its own router reference.
  flush_watcher_.reset();
  // With the flush pipe gone, ResumeDispatch can proceed.
  active_flush_pipe_.reset();
  ResumeDispatch();
}

void MultiplexRouter::PauseDispatch() {
  // Reading stops first. Each sync event is then reset so waiting endpoints are not woken while
  // paused, and DispatchFirstSyncMessage also delivers nothing while paused_ is set.
  connector_.PauseReceiving();
  AcquireLock();
  paused_ = true;
  for (auto& [id, endpoint] : endpoints_) ResetSyncEvent(endpoint.get());
  ReleaseLock();
}

void MultiplexRouter::ResumeDispatch() {
  // Does nothing while a flush is active, so an exclusive wait that ends during a flush leaves
  // dispatch paused.
  if (active_flush_pipe_.is_valid()) return;
  connector_.ResumeReceiving();
  AcquireLock();
  paused_ = false;
  for (auto& [id, endpoint] : endpoints_) {
    // Events reset by PauseDispatch are raised again where sync work or a peer closure is pending.
    if (endpoint->peer_closed || sync_tasks_.contains(id)) {
      SignalSyncEvent(endpoint.get());
    }
  }
  RunQueuedTasks(DirectCallPolicy::kNoDirectCalls, nullptr);
  ReleaseLock();
}

void MultiplexRouter::MarkClosed(Endpoint* endpoint) {
  endpoint->closed = true;
  RemoveIfFinished(endpoint);
}

void MultiplexRouter::MarkPeerClosed(Endpoint* endpoint) {
  endpoint->peer_closed = true;
  SignalSyncEvent(endpoint);
  RemoveIfFinished(endpoint);
}

void MultiplexRouter::RemoveIfFinished(Endpoint* endpoint) {
  // Erasing drops the router's reference. Any other RefPtr, such as one in a queued notice, keeps
  // the endpoint alive.
  if (endpoint->closed && endpoint->peer_closed) endpoints_.erase(endpoint->id);
}

void MultiplexRouter::QueueNotifyError(Endpoint* endpoint) {
  // Carries a null message. The endpoint reference set below keeps the endpoint reachable after it
  // is removed.
  auto task = std::make_unique<Task>(Task::Kind::kNotifyError,
                                     QueuedMessage(this, Message()));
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
    // Counts the notices still queued for this endpoint.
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
  for (const auto& task : tasks_) {
    // Null messages left behind by synchronous delivery are not counted. This method reads tasks_
    // without taking the lock.
    count += task->kind == Task::Kind::kMessage && !task->message.is_null();
  }
  return count;
}

}  // namespace conduit
