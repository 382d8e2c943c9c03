#ifndef CONDUIT_PUBLIC_CPP_BINDINGS_MULTIPLEX_ROUTER_H_
#define CONDUIT_PUBLIC_CPP_BINDINGS_MULTIPLEX_ROUTER_H_

// `MultiplexRouter` lets several interface endpoints share one message
// pipe. Every message carries an interface id; the router keeps one endpoint
// record per id, sends the traffic of all local endpoints through one
// connector, and tells the router at the other end, with pipe control
// messages, which endpoints closed (and with which reason).
//
// Ids: the primary interface is 0; a router made with the namespace flag
// (the remote's end) assigns associated ids with bit 31 set, the other end
// ids with bit 31 clear, so the two ends never collide.
//
// A record is live, closed (the local side went), peer-closed (the peer
// side went, or the pipe failed) or both (finished: it leaves the map).
// After a pipe error every record is peer-closed, and so is every record
// made later.
//
// Reference counted, shared by its handles, clients and posted tasks; the
// last reference may go on any thread. With `kMultiInterface` the router
// owns a lock and endpoints may live on other sequences; otherwise
// everything runs on the router's sequence.
//
// Delivery keeps pipe order across all endpoints: a message is handed to
// its endpoint's client at once when nothing is queued before it and the
// client runs on the current sequence; otherwise it waits in the task
// queue, which is run by a posted task on the client's sequence. One
// message that cannot be delivered yet (no client attached) holds back
// every later one. Only synchronous messages overtake the queue, from
// inside a synchronous wait of their endpoint, and peer-closure notices,
// which are acted on at arrival.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "base/task/sequenced_task_runner.h"
#include "conduit/public/cpp/bindings/connection_group.h"
#include "conduit/public/cpp/bindings/connector.h"
#include "conduit/public/cpp/bindings/disconnect_reason.h"
#include "conduit/public/cpp/bindings/endpoint_controller.h"
#include "conduit/public/cpp/bindings/endpoint_group_controller.h"
#include "conduit/public/cpp/bindings/interface_id.h"
#include "conduit/public/cpp/bindings/message.h"
#include "conduit/public/cpp/bindings/message_dispatch_chain.h"
#include "conduit/public/cpp/bindings/message_receiver.h"
#include "conduit/public/cpp/bindings/pipe_control_message_handler.h"
#include "conduit/public/cpp/bindings/pipe_control_message_proxy.h"
#include "conduit/public/cpp/bindings/scoped_interface_endpoint_handle.h"
#include "conduit/public/cpp/system/message_pipe.h"

namespace conduit {

class SimpleWatcher;

enum class RouterConfig : uint32_t {
  kSingleInterface = 0,
  kSingleInterfaceWithSyncCalls = 1,
  kMultiInterface = 2,
};

class MultiplexRouter : public MessageReceiver,
                        public EndpointGroupController,
                        public PipeControlDelegate {
 public:
  // Constructs and starts receiving at once.
  static base::RefPtr<MultiplexRouter> Create(
      ScopedMessagePipeHandle pipe, RouterConfig config, bool set_namespace_bit,
      base::RefPtr<base::SequencedTaskRunner> runner,
      const char* primary_interface_name = nullptr);

  // For creators that must attach their client before any message can
  // arrive: construct, then `StartReceiving`.
  MultiplexRouter(ScopedMessagePipeHandle pipe, RouterConfig config,
                  bool set_namespace_bit,
                  base::RefPtr<base::SequencedTaskRunner> runner,
                  const char* primary_interface_name);
  void StartReceiving();

  // The remote or receiver unbinds: the pipe closes and every endpoint is
  // told later, never from inside this call.
  void ClosePipe();
  void SetConnectionGroup(ConnectionGroupRef group);

  // MessageReceiver.
  bool Accept(Message* message) override;
  bool WantsSerializedMessages() override;

  // EndpointGroupController.
  InterfaceId AssociateOutgoingHandle(
      ScopedInterfaceEndpointHandle handle) override;
  ScopedInterfaceEndpointHandle MakeLocalEndpointHandle(
      InterfaceId id) override;
  void CloseEndpoint(InterfaceId id,
                     const std::optional<DisconnectReason>& reason) override;
  void NotifyLocalEndpointOfPeerClosure(InterfaceId id) override;
  EndpointController* AttachClient(
      const ScopedInterfaceEndpointHandle& handle, RouterClient* client,
      base::RefPtr<base::SequencedTaskRunner> runner) override;
  void DetachClient(const ScopedInterfaceEndpointHandle& handle) override;
  void RaiseError() override;

  // PipeControlDelegate.
  bool OnPeerEndpointClosed(
      InterfaceId id, const std::optional<DisconnectReason>& reason) override;
  bool WaitForFlushToComplete(ScopedMessagePipeHandle flush_pipe) override;

  // What tests look at.
  struct EndpointStateForTesting {
    bool closed = false;
    bool peer_closed = false;
    bool handle_created = false;
    std::optional<DisconnectReason> disconnect_reason;
    size_t pending_notifications = 0;
  };
  // Nothing when the router has no record for `id`.
  std::optional<EndpointStateForTesting> EndpointStateOf(InterfaceId id);
  bool paused() const { return paused_; }
  bool exclusive_wait_in_force() const { return exclusive_wait_.has_value(); }
  bool error_seen() const { return error_seen_; }
  size_t queued_messages() const;

 private:
  class Endpoint;
  class QueuedMessage;
  struct Task;
  struct ExclusiveReplyWait {
    InterfaceId interface_id;
    uint64_t request_id;
    bool finished = false;
  };
  enum class DirectCallPolicy : uint32_t {
    kNoDirectCalls = 0,
    kSyncCallsOnly = 1,
    kAllDirectCalls = 2,
  };

  ~MultiplexRouter() override;

  void OnPipeError(bool force_async);
  void OnFlushPipeClosed(SystemResult result, const SystemSignalsState& state);
  void PauseDispatch();
  void ResumeDispatch();

  // All below with the lock held (when there is one).
  InterfaceId NextInterfaceId();
  Endpoint* FindEndpoint(InterfaceId id);
  Endpoint* FindOrAddEndpoint(InterfaceId id, bool* added);
  void MarkClosed(Endpoint* endpoint);
  void MarkPeerClosed(Endpoint* endpoint);
  void RemoveIfFinished(Endpoint* endpoint);
  void QueueNotifyError(Endpoint* endpoint);

  void AcquireLock();
  void ReleaseLock();

  // Incoming messages and the task queue; all with the lock held.
  bool RegisterCarriedEndpoints(const Message& message);
  void CloseCarriedEndpoints(Message* message);
  DirectCallPolicy CurrentPolicy() const;
  bool ReleasesExternalWaiter(const Message& message);
  // True when the message is finished with (delivered or dropped).
  bool DispatchIncoming(QueuedMessage* message, DirectCallPolicy policy,
                        base::SequencedTaskRunner* current_runner);
  bool DispatchDisconnectNotice(Task* task, DirectCallPolicy policy,
                                base::SequencedTaskRunner* current_runner);
  void RunQueuedTasks(DirectCallPolicy policy,
                      base::SequencedTaskRunner* current_runner);
  void MaybePostToProcessTasks(base::RefPtr<base::SequencedTaskRunner> runner);
  void RunPostedTasks();
  // Whether more synchronous messages remain queued for `id`.
  bool DispatchFirstSyncMessage(InterfaceId id);
  void SignalSyncEvent(Endpoint* endpoint);
  void ResetSyncEvent(Endpoint* endpoint);

  // Endpoint controller operations, on the client's sequence.
  void MakeSyncWatcherIfNeeded(Endpoint* endpoint);
  void OnSyncEventSignaled(Endpoint* endpoint);
  bool WaitExclusivelyForReply(InterfaceId id, uint64_t request_id);

  const RouterConfig config_;
  const bool set_namespace_bit_;
  const base::RefPtr<base::SequencedTaskRunner> task_runner_;
  MessageDispatchChain dispatch_chain_;
  Connector connector_;
  ScopedMessagePipeHandle active_flush_pipe_;
  std::unique_ptr<SimpleWatcher> flush_watcher_;
  std::optional<base::Lock> lock_;
  PipeControlMessageHandler control_handler_;
  PipeControlMessageProxy control_proxy_;
  std::map<InterfaceId, base::RefPtr<Endpoint>> endpoints_;
  uint32_t next_id_value_ = 1;
  std::deque<std::unique_ptr<Task>> tasks_;
  std::map<InterfaceId, std::deque<Task*>> sync_tasks_;
  std::optional<ExclusiveReplyWait> exclusive_wait_;
  bool tasks_posted_ = false;
  base::RefPtr<base::SequencedTaskRunner> posted_runner_;
  bool running_tasks_ = false;
  bool error_seen_ = false;
  bool paused_ = false;
  bool being_destroyed_ = false;
};

}  // namespace conduit

#endif  // CONDUIT_PUBLIC_CPP_BINDINGS_MULTIPLEX_ROUTER_H_
