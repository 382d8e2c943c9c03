#ifndef COMPONENTS_NAMED_CONDUIT_IPC_SERVER_NAMED_CONDUIT_IPC_SERVER_H_
#define COMPONENTS_NAMED_CONDUIT_IPC_SERVER_NAMED_CONDUIT_IPC_SERVER_H_

// `NamedConduitIpcServer<Traits>`: a named IPC server for one interface.
// Each accepted peer's pipe becomes a receiver of the implementation the
// provider chose for it, in a `conduit::ReceiverSet` whose context is the
// peer's ConnectionInfo; inside a call, current_receiver() and
// current_context() name the peer that made it.
//
// `Traits` names the interface's generated pieces: `Interface` (with
// `kName` and `kVersion`), `Stub` (constructed from an `Interface*`),
// `RequestValidator()` and `SyncMethods()`.

#include <memory>
#include <string>
#include <utility>

#include "base/functional/bind.h"
#include "base/functional/callback.h"
#include "components/named_conduit_ipc_server/named_conduit_ipc_server_base.h"
#include "conduit/public/cpp/bindings/interface_endpoint_client.h"
#include "conduit/public/cpp/bindings/interface_remote.h"
#include "conduit/public/cpp/bindings/pending_interface_endpoints.h"
#include "conduit/public/cpp/bindings/receiver_set.h"

namespace named_conduit {

template <typename Traits>
class NamedConduitIpcServer : public NamedConduitIpcServerBase {
 public:
  using Interface = typename Traits::Interface;
  // The implementation that serves a peer, or null to refuse it.
  using ImplementationProvider =
      base::RepeatingCallback<Interface*(const ConnectionInfo&)>;

  NamedConduitIpcServer(const ServerEndpointOptions& options,
                        ImplementationProvider provider)
      : NamedConduitIpcServerBase(
            options, base::BindRepeating(&ProvideUntyped, provider)),
        provider_(std::move(provider)) {
    receivers_.set_disconnect_handler(
        base::BindRepeating(&NamedConduitIpcServer::OnIpcDisconnected, this));
  }
  ~NamedConduitIpcServer() override {
    StopServer();
    DestroyConnections();
  }

  ReceiverId current_receiver() const override {
    return receivers_.current_receiver();
  }
  const ConnectionInfo& current_context() const override {
    const ConnectionInfo* info = receivers_.current_context();
    return info ? *info : NoConnectionInfo();
  }
  size_t receiver_count_for_testing() const { return receivers_.size(); }

 protected:
  ReceiverId TrackMessagePipe(conduit::ScopedMessagePipeHandle pipe,
                              void* implementation,
                              ConnectionInfo info) override {
    return receivers_.Add(std::make_unique<PeerReceiver>(
        static_cast<Interface*>(implementation),
        conduit::PendingInterfaceReceiver(std::move(pipe)), std::move(info)));
  }
  bool UntrackMessagePipe(ReceiverId id) override {
    return receivers_.Remove(id);
  }
  void UntrackAllMessagePipes() override { receivers_.Clear(); }

 private:
  // One peer's receiver, bound on the current sequence.
  class PeerReceiver : public conduit::ReceiverSetBase::ReceiverState {
   public:
    PeerReceiver(Interface* implementation,
                 conduit::PendingInterfaceReceiver pending, ConnectionInfo info)
        : stub_(implementation), info_(std::move(info)) {
      receiver_.Bind(std::move(pending), nullptr, Interface::kName,
                     Traits::RequestValidator(), false, Traits::SyncMethods(),
                     &stub_, Interface::kVersion);
    }
    const void* GetContext() const override { return &info_; }
    void InstallDispatchHooks(
        std::unique_ptr<conduit::MessageFilter> filter,
        base::OnceCallback<void(uint32_t, const std::string&)> on_disconnect)
        override {
      receiver_.SetFilter(std::move(filter));
      receiver_.endpoint_client()->set_disconnect_with_reason_handler(
          std::move(on_disconnect));
    }
    void FlushForTesting() override {}
    void ResetWithReason(uint32_t reason,
                         const std::string& description) override {
      receiver_.ResetWithReason(reason, description);
    }

   private:
    typename Traits::Stub stub_;
    const ConnectionInfo info_;
    // Last: unbound before the stub it dispatches into goes.
    conduit::InterfaceReceiver receiver_;
  };

  static void* ProvideUntyped(const ImplementationProvider& provider,
                              const ConnectionInfo& info) {
    return provider.Run(info);
  }

  conduit::ReceiverSet<ConnectionInfo> receivers_;
  ImplementationProvider provider_;
};

}  // namespace named_conduit

#endif  // COMPONENTS_NAMED_CONDUIT_IPC_SERVER_NAMED_CONDUIT_IPC_SERVER_H_
