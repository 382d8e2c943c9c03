#ifndef CONDUIT_PUBLIC_CPP_BINDINGS_INTERFACE_REMOTE_H_
#define CONDUIT_PUBLIC_CPP_BINDINGS_INTERFACE_REMOTE_H_

// The two generic ends of a typed interface, under the typed classes that
// generated code puts on top:
//
// `InterfaceRemote`, in the calling process: bound to a pending remote, it
// makes its router and endpoint client only on first use
// (`ConfigureEndpointClient`), so a remote that is never used just closes
// its pipe when reset.
//
// `InterfaceReceiver`, in the serving process: binding makes the router and
// the endpoint client at once and starts feeding requests to the stub.
//
// Both live on the sequence they were bound on; binding never fails (a
// pipe whose peer is gone reports the disconnection later).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/memory/ref_ptr.h"
#include "base/memory/weak_pointer.h"
#include "base/task/sequenced_task_runner.h"
#include "conduit/public/cpp/bindings/interface_control_message.h"
#include "conduit/public/cpp/bindings/interface_endpoint_client.h"
#include "conduit/public/cpp/bindings/multiplex_router.h"
#include "conduit/public/cpp/bindings/pending_interface_endpoints.h"

namespace conduit {

class InterfaceRemote {
 public:
  InterfaceRemote();
  InterfaceRemote(const InterfaceRemote&) = delete;
  InterfaceRemote& operator=(const InterfaceRemote&) = delete;
  ~InterfaceRemote();

  // Takes `pending`'s pipe and version; `runner` null means the current
  // sequence's default runner. Closes a pipe still held.
  void Bind(PendingInterfaceRemote pending,
            base::RefPtr<base::SequencedTaskRunner> runner);
  // Makes the router and endpoint client on the bound pipe; false (and
  // `reply_validator` destroyed) when there is no pipe waiting for that.
  bool ConfigureEndpointClient(bool multiple_interfaces,
                               bool associated_interfaces,
                               bool has_sync_methods,
                               std::unique_ptr<MessageReceiver> reply_validator,
                               const char* interface_name,
                               MethodInfoCallback method_info = nullptr,
                               MethodNameCallback method_name = nullptr);
  void Swap(InterfaceRemote& other);
  // Leaves the remote unbound: the pipe closes, the peer sees it.
  void Reset();

  bool is_bound() const { return pipe_.is_valid() || endpoint_client_; }
  uint32_t version() const { return version_; }
  InterfaceEndpointClient* endpoint_client() const {
    return endpoint_client_.get();
  }
  MultiplexRouter* router() const { return router_.get(); }

 private:
  void TearDown();

  base::RefPtr<MultiplexRouter> router_;
  std::unique_ptr<InterfaceEndpointClient> endpoint_client_;
  ScopedMessagePipeHandle pipe_;
  base::RefPtr<base::SequencedTaskRunner> runner_;
  uint32_t version_ = 0;
};

class InterfaceReceiver {
 public:
  InterfaceReceiver() = default;
  InterfaceReceiver(const InterfaceReceiver&) = delete;
  InterfaceReceiver& operator=(const InterfaceReceiver&) = delete;
  ~InterfaceReceiver();

  // `stub` dispatches into the implementation and must outlive the
  // binding. `sync_method_ordinals` must outlive it too (generated tables
  // are static).
  void Bind(PendingInterfaceReceiver pending,
            base::RefPtr<base::SequencedTaskRunner> runner,
            const char* interface_name,
            std::unique_ptr<MessageReceiver> request_validator,
            bool multiple_interfaces,
            std::span<const uint32_t> sync_method_ordinals,
            MessageReceiverWithResponder* stub, uint32_t interface_version,
            MethodInfoCallback method_info = nullptr,
            MethodNameCallback method_name = nullptr);
  void Reset();
  // Sends {custom_reason, description} to the peer, then resets.
  void ResetWithReason(uint32_t custom_reason, const std::string& description);
  void SetFilter(std::unique_ptr<MessageFilter> filter);

  bool is_bound() const { return endpoint_client_ != nullptr; }
  InterfaceEndpointClient* endpoint_client() const {
    return endpoint_client_.get();
  }
  MultiplexRouter* router() const { return router_.get(); }
  base::WeakPointer<InterfaceReceiver> GetWeakPointer() {
    return weak_factory_.GetWeakPointer();
  }

 private:
  base::RefPtr<MultiplexRouter> router_;
  std::unique_ptr<InterfaceEndpointClient> endpoint_client_;
  base::WeakPointerFactory<InterfaceReceiver> weak_factory_{this};
};

// What a stub keeps for one request that expects a reply.
struct ResponderState {
  uint64_t request_id = 0;
  uint32_t trace_nonce = 0;
  bool is_sync = false;
  std::unique_ptr<MessageReceiver> responder;
};
ResponderState MakeResponderState(const Message& request,
                                  std::unique_ptr<MessageReceiver> responder);
// A reply of method `name` for `state`'s request, with `payload_size` bytes
// of zeroed parameters to fill in.
Message MakeReplyMessage(uint32_t name, const ResponderState& state,
                         size_t payload_size);

// Sends through `receiver` between the trace events of a sent message (and,
// after a synchronous call returned, of its received reply).
bool SendMessageTraced(MessageReceiver* receiver, Message* message);
bool SendMessageWithResponderTraced(InterfaceEndpointClient* client,
                                    Message* message,
                                    std::unique_ptr<MessageReceiver> handler);

}  // namespace conduit

#endif  // CONDUIT_PUBLIC_CPP_BINDINGS_INTERFACE_REMOTE_H_
