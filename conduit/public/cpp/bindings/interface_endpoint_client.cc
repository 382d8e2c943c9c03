/*
 * Sends and receives messages for one interface endpoint. Outgoing messages go through
 * PrepareToSend, which packs associated endpoints and refuses once the interface has failed, and
 * then to the router's controller. Requests get a request id and keep their responder, either in
 * `async_responders_` under `responders_lock_` or in `sync_responses_` while the call blocks.
 * Incoming messages go from HandleIncomingMessage through `dispatch_chain_` (filter and validator)
 * to IncomingThunk and then HandleValidatedMessage, which routes each one by its flags.
 * NotifyError runs once; idle tracking counts unacknowledged sends and sends acks and idle notices
 * for received ones.
 */
#include "conduit/public/cpp/bindings/interface_endpoint_client.h"

#include <algorithm>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/metrics/histogram.h"
#include "base/task/common/task_annotator.h"
#include "base/time/time.h"
#include "base/trace_event/trace_event.h"
#include "conduit/public/cpp/bindings/endpoint_group_controller.h"

namespace conduit {

namespace {

// Only about one message in a thousand carries its creation time.
void RecordEndToEndLatency(const Message& message) {
  // A creation time of zero or less means the message was never stamped, so nothing is recorded.
  const int64_t creation_ticks = message.CreationTicks();
  if (creation_ticks <= 0) return;
  // The histogram is looked up once and kept in a function-local static: 1 µs to 1 s, 100 buckets.
  static base::HistogramBase* const histogram =
      base::Histogram::FactoryGet("Conduit.EndToEndLatencyUs.Default", 1,
                                  1000000, 100, base::HistogramBase::kUmaFlag);
  histogram->AddTimeMicroseconds(
      base::TimeTicksNow() -
      base::TimeTicks::FromInternalValue(creation_ticks));
}

}  // namespace

InterfaceEndpointClient::InterfaceEndpointClient(
    ScopedInterfaceEndpointHandle handle,
    MessageReceiverWithResponder* incoming_receiver,
    std::unique_ptr<MessageReceiver> payload_validator,
    std::span<const uint32_t> sync_method_ordinals,
    base::RefPtr<base::SequencedTaskRunner> task_runner,
    uint32_t interface_version, const char* interface_name,
    MethodInfoCallback method_info_callback,
    MethodNameCallback method_name_callback)
    : sync_method_ordinals_(sync_method_ordinals),
      handle_(std::move(handle)),
      incoming_receiver_(incoming_receiver),
      task_runner_(std::move(task_runner)),
      control_handler_(this, interface_version),
      interface_name_(interface_name),
      method_info_callback_(method_info_callback),
      method_name_callback_(method_name_callback) {
  // Every posted task, responder thunk and attachment below uses this runner.
  CHECK(task_runner_);
  // The validator sits in the chain ahead of `incoming_thunk_`, so HandleValidatedMessage only
  // sees messages it passed.
  if (payload_validator)
    dispatch_chain_.SetValidator(std::move(payload_validator));
  // A handle that is already associated attaches at once; a pending one waits for its association
  // event.
  if (!handle_.IsPendingAssociation()) {
    AttachToRouterIfNeeded();
    return;
  }
  // The handle's event comes on this (the constructing) sequence; the
  // client lives on its task runner's.
  base::WeakPointer<InterfaceEndpointClient> weak =
      weak_factory_.GetWeakPointer();
  // On the client's own sequence the handler is bound directly. Otherwise the lambda posts the
  // event over to the client's runner. Either way a weak pointer drops events that arrive after
  // destruction.
  if (task_runner_->RunsTasksInCurrentSequence()) {
    handle_.SetAssociationEventHandler(
        base::BindOnce(&InterfaceEndpointClient::OnAssociationEvent, weak));
    return;
  }
  handle_.SetAssociationEventHandler(base::BindOnce(
      [](base::RefPtr<base::SequencedTaskRunner> runner,
         base::WeakPointer<InterfaceEndpointClient> client,
         AssociationEvent event) {
        runner->PostTask(
            FROM_HERE,
            base::BindOnce(&InterfaceEndpointClient::OnAssociationEvent,
                           std::move(client), event));
      },
      task_runner_, std::move(weak)));
}

void InterfaceEndpointClient::OnAssociationEvent(AssociationEvent event) {
  // Anything other than kAssociated is treated as a failure. The disconnect reason is read now,
  // and NotifyError is posted rather than called.
  CHECK(sequence_checker_.CalledOnBoundSequence());
  if (event == AssociationEvent::kAssociated) {
    AttachToRouterIfNeeded();
    return;
  }
  task_runner_->PostTask(FROM_HERE,
                         base::BindOnce(&InterfaceEndpointClient::NotifyError,
                                        weak_factory_.GetWeakPointer(),
                                        handle_.GetDisconnectReason()));
}

InterfaceEndpointClient::~InterfaceEndpointClient() {
  CHECK(sequence_checker_.CalledOnBoundSequence());
  // Only a client that actually attached has something to detach.
  if (controller_) handle_.GetRouter()->DetachClient(handle_);
}

void InterfaceEndpointClient::AttachToRouterIfNeeded() {
  // Idempotent: a client that is already attached, or a handle that is invalid or still pending,
  // is left alone.
  if (controller_ || !handle_.is_valid() || handle_.IsPendingAssociation()) {
    return;
  }
  controller_ = handle_.GetRouter()->AttachClient(handle_, this, task_runner_);
  // Sync wakeups are allowed only when the interface has sync methods and the client is on its
  // runner's sequence.
  if (!sync_method_ordinals_.empty() &&
      task_runner_->RunsTasksInCurrentSequence()) {
    controller_->AllowSyncWakeups();
  }
}

// A linear search over the generated ordinals.
bool InterfaceEndpointClient::HandlesSyncMethod(uint32_t name) const {
  return std::find(sync_method_ordinals_.begin(), sync_method_ordinals_.end(),
                   name) != sync_method_ordinals_.end();
}

bool InterfaceEndpointClient::WantsSerializedMessages() {
  base::RefPtr<EndpointGroupController> router = handle_.GetRouter();
  // Without a router this is false.
  return router && router->WantsSerializedMessages();
}

bool InterfaceEndpointClient::Accept(Message* message) {
  return SendMessage(message, /*is_control=*/false);
}

bool InterfaceEndpointClient::SendControlMessage(Message* message) {
  return SendMessage(message, /*is_control=*/true);
}

bool InterfaceEndpointClient::AcceptWithResponder(
    Message* message, std::unique_ptr<MessageReceiver> responder) {
  return SendMessageWithResponder(message, false, std::move(responder));
}

bool InterfaceEndpointClient::SendControlMessageWithResponder(
    Message* message, std::unique_ptr<MessageReceiver> responder) {
  return SendMessageWithResponder(message, true, std::move(responder));
}

void InterfaceEndpointClient::NotifyPackedEndpointsOfFailure(Message* message) {
  if (base::RefPtr<EndpointGroupController> router = handle_.GetRouter()) {
    message->NotifyPeerClosureOfPackedEndpoints(router.get());
  }
}

bool InterfaceEndpointClient::PrepareToSend(Message* message) {
  CHECK(sequence_checker_.CalledOnBoundSequence());
  if (base::RefPtr<EndpointGroupController> router = handle_.GetRouter()) {
    // Endpoints are packed before the failure check so that, on failure,
    // NotifyPackedEndpointsOfFailure has packed endpoints to tell.
    message->PackAssociatedEndpoints(router.get());
  }
  if (encountered_error_ || !handle_.is_valid()) {
    NotifyPackedEndpointsOfFailure(message);
    return false;
  }
  // Attaching lazily covers a handle that became associated after construction.
  AttachToRouterIfNeeded();
  message->set_interface_name(interface_name_);
  return true;
}

bool InterfaceEndpointClient::SendMessage(Message* message, bool is_control) {
  if (!PrepareToSend(message)) return false;
  if (!controller_->SendMessage(message)) {
    NotifyPackedEndpointsOfFailure(message);
    return false;
  }
  // Control messages never count. Only while an idle handler is set does each send wait for an ack
  // that OnMessageAckFromPeer consumes.
  if (!is_control && idle_handler_) ++unacked_messages_;
  return true;
}

bool InterfaceEndpointClient::SendMessageWithResponder(
    Message* message, bool is_control,
    std::unique_ptr<MessageReceiver> responder) {
  if (!PrepareToSend(message)) return false;

  uint64_t request_id = next_request_id_;
  // If `next_request_id_` was 2^64-1, it is used, and the +1 wraps the counter to 0. The next call
  // then takes 1 and sets the counter to 2, so id 0 is never sent.
  if (request_id == 0) {
    // The counter wrapped; 0 is never a request id.
    request_id = 1;
    next_request_id_ = 2;
  } else {
    next_request_id_ = request_id + 1;
  }
  message->set_request_id(request_id);
  // Name and flags are read before sending. The name is what a reply must match; the flags choose
  // how to wait.
  const uint32_t name = message->name();
  const bool is_sync = message->has_flag(kMessageIsSync);
  const bool exclusive = message->has_flag(kMessageNoInterrupt);

  if (!controller_->SendMessage(message)) {
    NotifyPackedEndpointsOfFailure(message);
    return false;
  }
  if (!is_control && idle_handler_) ++unacked_messages_;

  if (!is_sync) {
    // DropPendingResponder and NotifyError also take this lock to remove responders.
    base::AutoLock lock(responders_lock_);
    async_responders_.try_emplace(request_id,
                                  PendingResponse{name, std::move(responder)});
    return true;
  }

  // `received` lives on this stack frame. HandleValidatedMessage sets it through the pointer
  // stored in SyncResponse.
  bool received = false;
  sync_responses_.try_emplace(
      request_id,
      std::make_unique<SyncResponse>(SyncResponse{name, Message(), &received}));
  base::WeakPointer<InterfaceEndpointClient> weak_self =
      weak_factory_.GetWeakPointer();
  // An exclusive wait watches for this request id only. Otherwise the controller waits until
  // `received` is set.
  if (exclusive) {
    controller_->WaitForReplyExclusively(request_id);
  } else {
    controller_->WaitForSyncMessage(received);
  }
  // The client may have been destroyed or disconnected during the wait. Both cases return true
  // without a reply.
  if (!weak_self) return true;
  auto it = sync_responses_.find(request_id);
  if (it == sync_responses_.end()) return true;
  // The responder runs only if a reply arrived. The entry is erased either way.
  if (received) responder->Accept(&it->second->response);
  sync_responses_.erase(it);
  return true;
}

bool InterfaceEndpointClient::HandleIncomingMessage(Message* message) {
  CHECK(sequence_checker_.CalledOnBoundSequence());
  // A null message has no name, so 0 is logged instead.
  const uint32_t name = message->IsNull() ? 0 : message->name();
  const bool accepted = dispatch_chain_.Accept(message);
  if (!accepted) {
    LOG(ERROR) << "Message " << name << " rejected by interface "
               << (interface_name_ ? interface_name_ : "");
  }
  return accepted;
}

bool InterfaceEndpointClient::HandleValidatedMessage(Message* message) {
  base::trace_event::ScopedTraceEvent trace(
      "toplevel,ipcdef", method_name_callback_ ? method_name_callback_(*message)
                                               : "Receive conduit message");
  RecordEndToEndLatency(*message);
  // Long-task details are recorded only for non-sync messages.
  if (!message->has_flag(kMessageIsSync)) {
    if (base::LongTaskTracker* tracker = base::LongTaskTracker::GetCurrent()) {
      tracker->SetIpcDetails(
          interface_name_, message->has_flag(kMessageIsResponse),
          method_info_callback_ ? method_info_callback_(*message) : nullptr);
    }
  }
  // After a failure every incoming message is refused.
  if (encountered_error_) return false;
  base::WeakPointer<InterfaceEndpointClient> weak_self =
      weak_factory_.GetWeakPointer();
  bool result = false;
  // Requests that expect a reply get a ResponderThunk. Control requests go to `control_handler_`
  // and skip the ack and idle handling below.
  if (message->has_flag(kMessageExpectsResponse)) {
    if (IsControlMessage(*message)) {
      return control_handler_.AcceptWithResponder(
          message, std::make_unique<ResponderThunk>(weak_self, task_runner_));
    }
    // With no implementation (a remote), incoming requests are refused.
    if (!incoming_receiver_) return false;
    auto responder = std::make_unique<ResponderThunk>(
        weak_self, task_runner_,
        idle_tracking_group_ ? ConnectionGroupRef(idle_tracking_group_)
                             : ConnectionGroupRef());
    result =
        incoming_receiver_->AcceptWithResponder(message, std::move(responder));
  } else if (message->has_flag(kMessageIsResponse)) {
    const uint64_t request_id = message->request_id();
    if (message->has_flag(kMessageIsSync)) {
      // A sync reply must match a waiting request id and its method name. It is stored for the
      // blocked SendMessageWithResponder.
      auto it = sync_responses_.find(request_id);
      if (it == sync_responses_.end()) return false;
      if (it->second->name != message->name()) return false;
      it->second->response = std::move(*message);
      *it->second->received = true;
      return true;
    }
    PendingResponse pending;
    {
      // The entry is removed before the name check, so a second reply with the same id finds
      // nothing and is refused. The responder then runs outside the lock.
      base::AutoLock lock(responders_lock_);
      auto it = async_responders_.find(request_id);
      if (it == async_responders_.end()) return false;
      pending = std::move(it->second);
      async_responders_.erase(it);
    }
    if (pending.name != message->name()) return false;
    return pending.responder->Accept(message);
  } else {
    // Control messages that expect no reply are answered by the handler, with no ack.
    if (IsControlMessage(*message)) return control_handler_.Accept(message);
    if (!incoming_receiver_) return false;
    result = incoming_receiver_->Accept(message);
  }
  // Only an accepted message on a live client with idle tracking is acknowledged. The idle timer
  // is considered only for messages that expect no reply.
  if (weak_self && result && idle_tracking_group_) {
    control_proxy_.SendAck();
    if (!message->IsNull() && !message->has_flag(kMessageExpectsResponse)) {
      MaybeStartIdleTimer();
    }
  }
  return result;
}

void InterfaceEndpointClient::NotifyError(
    const std::optional<DisconnectReason>& reason) {
  CHECK(sequence_checker_.CalledOnBoundSequence());
  // Later calls return at once, so handlers run at most once.
  if (encountered_error_) return;
  encountered_error_ = true;
  std::map<uint64_t, PendingResponse> responders;
  {
    base::AutoLock lock(responders_lock_);
    // Pending responders are taken out under the lock. They are destroyed when the local map goes
    // out of scope.
    responders.swap(async_responders_);
  }
  base::WeakPointer<InterfaceEndpointClient> weak_self =
      weak_factory_.GetWeakPointer();
  // The proxy learns of the failure first. The weak pointer is checked because the client may be
  // gone afterward.
  control_proxy_.OnConnectionError();
  if (!weak_self) return;
  // At most one handler runs, and the plain handler wins. With no reason, the reason handler gets
  // 0 and an empty description.
  if (error_handler_) {
    std::move(error_handler_).Run();
  } else if (error_with_reason_handler_) {
    if (reason) {
      std::move(error_with_reason_handler_)
          .Run(reason->custom_reason, reason->description);
    } else {
      std::move(error_with_reason_handler_).Run(0, std::string());
    }
  }
  // The dropped responders go after the handlers, unrun.
}

void InterfaceEndpointClient::RaiseError() {
  CHECK(sequence_checker_.CalledOnBoundSequence());
  // A pending handle has no router to raise an error on.
  if (handle_.IsPendingAssociation()) return;
  if (base::RefPtr<EndpointGroupController> router = handle_.GetRouter()) {
    router->RaiseError();
  }
}

ScopedInterfaceEndpointHandle InterfaceEndpointClient::PassHandle() {
  CHECK(sequence_checker_.CalledOnBoundSequence());
  if (!handle_.is_valid()) return ScopedInterfaceEndpointHandle();
  // Clearing the association handler stops later events from reaching this client.
  handle_.SetAssociationEventHandler(AssociationEventCallback());
  // `controller_` is cleared before detaching, so the client counts as unattached from then on.
  if (controller_) {
    controller_ = nullptr;
    handle_.GetRouter()->DetachClient(handle_);
  }
  return std::move(handle_);
}

void InterfaceEndpointClient::CloseWithReason(uint32_t custom_reason,
                                              const std::string& description) {
  CHECK(sequence_checker_.CalledOnBoundSequence());
  // The handle is detached first, then reset with the reason.
  PassHandle().ResetWithReason(custom_reason, description);
}

void InterfaceEndpointClient::SetFilter(std::unique_ptr<MessageFilter> filter) {
  dispatch_chain_.SetFilter(std::move(filter));
}

void InterfaceEndpointClient::DropPendingResponder(uint64_t request_id) {
  // The responder is moved out under the lock and destroyed only after the lock is released, when
  // this function returns.
  std::unique_ptr<MessageReceiver> responder;
  {
    base::AutoLock lock(responders_lock_);
    auto it = async_responders_.find(request_id);
    if (it == async_responders_.end()) return;
    responder = std::move(it->second.responder);
    async_responders_.erase(it);
  }
}

bool InterfaceEndpointClient::EnableIdleTrackingFromPeer(int64_t timeout_us) {
  // The callback is moved out on first use, so the group is created at most once. Later calls only
  // update the timeout.
  if (idle_tracking_callback_) {
    // The group calls MaybeStartIdleTimer through a weak pointer.
    idle_tracking_group_ = ConnectionGroup::Create(
        base::BindRepeating(&InterfaceEndpointClient::MaybeStartIdleTimer,
                            weak_factory_.GetWeakPointer()),
        task_runner_);
    std::move(idle_tracking_callback_).Run(idle_tracking_group_.WeakCopy());
  }
  idle_timeout_ = base::TimeDelta::FromMicroseconds(timeout_us);
  return true;
}

void InterfaceEndpointClient::MaybeStartIdleTimer() {
  // The timer starts only while the group holds no refs. Otherwise it is dropped, along with any
  // pending fire.
  if (idle_tracking_group_ && idle_tracking_group_.HasZeroRefs()) {
    // `idle_timeout_` is set in EnableIdleTrackingFromPeer whenever the group is created there.
    CHECK(idle_timeout_);
    if (!idle_timer_) idle_timer_ = std::make_unique<base::OneShotTaskTimer>();
    idle_timer_->Start(
        FROM_HERE, *idle_timeout_,
        base::BindOnce(&InterfaceEndpointClient::OnIdleTimerFired,
                       weak_factory_.GetWeakPointer()));
    return;
  }
  idle_timer_.reset();
}

void InterfaceEndpointClient::OnIdleTimerFired() {
  // Refs are checked again at fire time, since some may have been taken while the timer ran.
  if (idle_tracking_group_ && idle_tracking_group_.HasZeroRefs()) {
    control_proxy_.SendIdleNotice();
  }
}

bool InterfaceEndpointClient::OnMessageAckFromPeer() {
  // With no idle handler, or a count already at 0, the ack is refused, so the counter cannot go
  // below zero.
  if (!idle_handler_ || unacked_messages_ == 0) return false;
  --unacked_messages_;
  return true;
}

bool InterfaceEndpointClient::OnIdleNoticeFromPeer() {
  if (!idle_handler_) return false;
  // While sends are still unacknowledged, the notice is accepted but ignored.
  if (unacked_messages_ > 0) return true;
  idle_handler_.Run();
  return true;
}

ResponderThunk::ResponderThunk(
    base::WeakPointer<InterfaceEndpointClient> client,
    base::RefPtr<base::SequencedTaskRunner> runner, ConnectionGroupRef group)
    : client_(std::move(client)),
      task_runner_(std::move(runner)),
      connection_group_(std::move(group)) {}

ResponderThunk::~ResponderThunk() {
  // A thunk that replied destroys quietly.
  if (reply_sent_) return;
  // A reply callback dropped unrun disconnects the interface.
  if (!task_runner_->RunsTasksInCurrentSequence()) {
    task_runner_->PostTask(
        FROM_HERE,
        base::BindOnce(&InterfaceEndpointClient::RaiseError, client_));
    return;
  }
  if (client_) client_->RaiseError();
}

bool ResponderThunk::WantsSerializedMessages() {
  return client_ && client_->WantsSerializedMessages();
}

bool ResponderThunk::Accept(Message* message) {
  // The flag is set before the client check, so replying to a client that is already gone still
  // counts as replying.
  reply_sent_ = true;
  return client_ && client_->Accept(message);
}

bool ResponderThunk::IsConnected() {
  return client_ && !client_->encountered_error();
}

void ResponderThunk::IsConnectedAsync(base::OnceCallback<void(bool)> callback) {
  // On the client's sequence the answer is immediate. Elsewhere the check runs as a posted task on
  // the client's runner.
  if (task_runner_->RunsTasksInCurrentSequence()) {
    std::move(callback).Run(IsConnected());
    return;
  }
  task_runner_->PostTask(
      FROM_HERE,
      base::BindOnce(
          [](base::WeakPointer<InterfaceEndpointClient> client,
             base::OnceCallback<void(bool)> callback) {
            std::move(callback).Run(client && !client->encountered_error());
          },
          client_, std::move(callback)));
}

}  // namespace conduit
