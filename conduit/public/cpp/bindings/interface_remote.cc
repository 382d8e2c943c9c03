/*
 * Holds the two ends of one interface on a message pipe. InterfaceRemote::Bind only stores the
 * pipe, version and runner; ConfigureEndpointClient later builds the router and the endpoint
 * client from them. InterfaceReceiver::Bind builds both at once. Every teardown path destroys the
 * endpoint client first, then closes the router's pipe, then drops the router reference. The free
 * functions serve the sending and replying side: MakeResponderState keeps what a reply needs from
 * its request, MakeReplyMessage builds the reply from that, and the two Send helpers wrap a send
 * in trace flow events.
 */
#include "conduit/public/cpp/bindings/interface_remote.h"

#include <utility>

#include "base/trace_event/trace_event.h"

namespace conduit {
namespace {

constexpr char kFlowCategory[] = "toplevel.flow,ipcdef.flow";

// A null runner falls back to the task runner of the calling sequence.
base::RefPtr<base::SequencedTaskRunner> RunnerOrCurrent(
    base::RefPtr<base::SequencedTaskRunner> runner) {
  return runner ? std::move(runner) : base::GetCurrentSequencedTaskRunner();
}

// Multiple or associated interfaces always get the multi-interface router, whatever the sync flag;
// otherwise the flag picks the variant, e.g. (false, true) gives kSingleInterfaceWithSyncCalls.
RouterConfig ConfigFor(bool multiple_interfaces, bool has_sync_methods) {
  if (multiple_interfaces) return RouterConfig::kMultiInterface;
  return has_sync_methods ? RouterConfig::kSingleInterfaceWithSyncCalls
                          : RouterConfig::kSingleInterface;
}

// The flow id's integer value serves as the pointer-sized id that the trace event takes.
void TraceFlow(const char* name, uint64_t flow_id) {
  base::trace_event::AddFlowBeginEvent(
      kFlowCategory, name,
      reinterpret_cast<const void*>(static_cast<uintptr_t>(flow_id)));
}

}  // namespace

InterfaceRemote::InterfaceRemote() = default;

InterfaceRemote::~InterfaceRemote() { TearDown(); }

void InterfaceRemote::Bind(PendingInterfaceRemote pending,
                           base::RefPtr<base::SequencedTaskRunner> runner) {
  version_ = pending.version();
  pipe_ = pending.TakePipe();
  runner_ = RunnerOrCurrent(std::move(runner));
}

bool InterfaceRemote::ConfigureEndpointClient(
    bool multiple_interfaces, bool associated_interfaces, bool has_sync_methods,
    std::unique_ptr<MessageReceiver> reply_validator,
    const char* interface_name, MethodInfoCallback method_info,
    MethodNameCallback method_name) {
  // Returns false and changes nothing without a pipe; this includes a second call, because the
  // first one moved pipe_ into the router.
  if (!pipe_.is_valid()) return false;
  auto router = base::MakeRefCounted<MultiplexRouter>(
      std::move(pipe_),
      ConfigFor(multiple_interfaces || associated_interfaces, has_sync_methods),
      /*set_namespace_bit=*/true, runner_, interface_name);
  router_ = std::move(router);
  // A null stub, since this end handles only replies, and no sync ordinals. runner_ is moved out
  // and is null afterwards. The client exists before StartReceiving is called.
  endpoint_client_ = std::make_unique<InterfaceEndpointClient>(
      router_->MakeLocalEndpointHandle(kPrimaryInterfaceId), nullptr,
      std::move(reply_validator), std::span<const uint32_t>(),
      std::move(runner_), 0, interface_name, method_info, method_name);
  router_->StartReceiving();
  return true;
}

void InterfaceRemote::Swap(InterfaceRemote& other) {
  std::swap(router_, other.router_);
  std::swap(endpoint_client_, other.endpoint_client_);
  std::swap(pipe_, other.pipe_);
  std::swap(runner_, other.runner_);
  std::swap(version_, other.version_);
}

// Swaps this with a default-constructed remote, which tears the old state down as it leaves scope;
// this remote is left in default state.
void InterfaceRemote::Reset() {
  InterfaceRemote old;
  Swap(old);
}

void InterfaceRemote::TearDown() {
  endpoint_client_.reset();
  if (router_) router_->ClosePipe();
  runner_.reset();
  pipe_.reset();
  router_.reset();
}

// Weak pointers are invalidated first so that no callback bound to them reaches this object while
// it is torn down.
InterfaceReceiver::~InterfaceReceiver() {
  weak_factory_.InvalidateWeakPointers();
  endpoint_client_.reset();
  if (router_) router_->ClosePipe();
  router_.reset();
}

void InterfaceReceiver::Bind(
    PendingInterfaceReceiver pending,
    base::RefPtr<base::SequencedTaskRunner> runner, const char* interface_name,
    std::unique_ptr<MessageReceiver> request_validator,
    bool multiple_interfaces, std::span<const uint32_t> sync_method_ordinals,
    MessageReceiverWithResponder* stub, uint32_t interface_version,
    MethodInfoCallback method_info, MethodNameCallback method_name) {
  // Rebinding closes the previous router's pipe before the new router is created.
  runner = RunnerOrCurrent(std::move(runner));
  endpoint_client_.reset();
  if (router_) router_->ClosePipe();
  router_ = MultiplexRouter::Create(
      pending.TakePipe(),
      ConfigFor(multiple_interfaces, !sync_method_ordinals.empty()),
      /*set_namespace_bit=*/false, runner, interface_name);
  if (ConnectionGroupRef group = pending.TakeConnectionGroup()) {
    router_->SetConnectionGroup(std::move(group));
  }
  endpoint_client_ = std::make_unique<InterfaceEndpointClient>(
      router_->MakeLocalEndpointHandle(kPrimaryInterfaceId), stub,
      std::move(request_validator), sync_method_ordinals, std::move(runner),
      interface_version, interface_name, method_info, method_name);
  // When a peer turns on idle tracking, the client hands over a connection group and it is
  // installed on the router. The bound reference keeps the router alive until the callback runs or
  // is dropped.
  endpoint_client_->SetIdleTrackingCallback(base::BindOnce(
      [](base::RefPtr<MultiplexRouter> router, ConnectionGroupRef group) {
        router->SetConnectionGroup(std::move(group));
      },
      router_));
}

void InterfaceReceiver::Reset() {
  // Unbound receivers return at once, so a repeated Reset does nothing.
  if (!router_) return;
  weak_factory_.InvalidateWeakPointers();
  endpoint_client_.reset();
  router_->ClosePipe();
  router_.reset();
}

void InterfaceReceiver::ResetWithReason(uint32_t custom_reason,
                                        const std::string& description) {
  // The reason goes through the endpoint client before Reset closes the pipe; without a client
  // only the plain Reset happens.
  if (endpoint_client_) {
    endpoint_client_->CloseWithReason(custom_reason, description);
  }
  Reset();
}

// Without an endpoint client the filter is discarded.
void InterfaceReceiver::SetFilter(std::unique_ptr<MessageFilter> filter) {
  if (endpoint_client_) endpoint_client_->SetFilter(std::move(filter));
}

// Captures at request time everything a later reply needs: request id, trace nonce and sync flag,
// together with ownership of the responder.
ResponderState MakeResponderState(const Message& request,
                                  std::unique_ptr<MessageReceiver> responder) {
  ResponderState state;
  state.request_id = request.request_id();
  state.trace_nonce = request.trace_nonce();
  state.is_sync = request.has_flag(kMessageIsSync);
  state.responder = std::move(responder);
  return state;
}

Message MakeReplyMessage(uint32_t name, const ResponderState& state,
                         size_t payload_size) {
  // The reply copies the request's sync flag: a sync request with id 3 gets kMessageIsResponse |
  // kMessageIsSync and request id 3.
  Message reply(name, kMessageIsResponse | (state.is_sync ? kMessageIsSync : 0),
                payload_size, 0, nullptr, 0);
  reply.payload_buffer()->Allocate(payload_size);
  reply.set_request_id(state.request_id);
  reply.header()->trace_nonce = state.trace_nonce;
  return reply;
}

bool SendMessageTraced(MessageReceiver* receiver, Message* message) {
  // Flow id and flags are read before sending, so both trace events use the values the message had
  // before Accept ran.
  const uint64_t flow_id = message->TraceFlowId();
  const uint32_t flags = message->flags();
  TraceFlow("Send conduit message", flow_id);
  const bool sent = receiver->Accept(message);
  // Only a sync request gets the second event. It follows Accept's return, and for a sync call
  // that return comes after the reply.
  if ((flags & kMessageIsSync) && !(flags & kMessageIsResponse)) {
    TraceFlow("Receive conduit sync reply", flow_id);
  }
  return sent;
}

bool SendMessageWithResponderTraced(InterfaceEndpointClient* client,
                                    Message* message,
                                    std::unique_ptr<MessageReceiver> handler) {
  const uint64_t flow_id = message->TraceFlowId();
  const uint32_t flags = message->flags();
  TraceFlow("Send conduit message", flow_id);
  // The handler is moved into the client, which later passes it the reply.
  const bool sent = client->AcceptWithResponder(message, std::move(handler));
  if ((flags & kMessageIsSync) && !(flags & kMessageIsResponse)) {
    TraceFlow("Receive conduit sync reply", flow_id);
  }
  return sent;
}

}  // namespace conduit
