#ifndef COMPONENTS_NAMED_CONDUIT_IPC_SERVER_NAMED_CONDUIT_IPC_SERVER_BASE_H_
#define COMPONENTS_NAMED_CONDUIT_IPC_SERVER_NAMED_CONDUIT_IPC_SERVER_BASE_H_

// The interface-independent half of a named IPC server: it serves one
// message-pipe interface to other processes that know only the server's
// name. For each peer that connects, the implementation provider chooses
// the implementation that serves it (null refuses the peer); the typed
// layer above binds the peer's pipe to a receiver of that implementation
// with the peer's ConnectionInfo as the receiver's context. The peer's
// isolated connection is kept while its receiver lives, and both are
// forgotten when the peer disconnects.
//
// Everything runs on the sequence that made the server: the provider, the
// implementation's methods and the disconnect handler. Nothing is listened
// on until StartServer.

#include <memory>
#include <utility>
#include <vector>

#include "base/functional/callback.h"
#include "components/named_conduit_ipc_server/named_conduit_message_pipe_server.h"
#include "components/named_conduit_ipc_server/server_endpoint_options.h"
#include "conduit/public/cpp/bindings/isolated_connection.h"
#include "conduit/public/cpp/bindings/receiver_set.h"
#include "conduit/public/cpp/system/message_pipe.h"

namespace named_conduit {

using conduit::ReceiverId;

// The context current_context() gives outside any call.
const ConnectionInfo& NoConnectionInfo();

class NamedConduitIpcServerBase {
 public:
  // The implementation that serves a peer, or null to refuse it.
  using UntypedImplementationProvider =
      base::RepeatingCallback<void*(const ConnectionInfo&)>;

  NamedConduitIpcServerBase(const ServerEndpointOptions& options,
                            UntypedImplementationProvider provider);
  NamedConduitIpcServerBase(const NamedConduitIpcServerBase&) = delete;
  NamedConduitIpcServerBase& operator=(const NamedConduitIpcServerBase&) =
      delete;
  virtual ~NamedConduitIpcServerBase();

  // Starts accepting peers; a second start does nothing.
  virtual void StartServer();
  // Stops accepting peers and closes every peer's pipe; StartServer listens
  // again.
  virtual void StopServer();
  // Drops the receiver `id` and its connection; nothing for an unknown id.
  virtual void Close(ReceiverId id);

  // Runs when a peer's pipe breaks (it exited, or sent what failed
  // validation), with current_receiver() and current_context() naming it.
  void SetDisconnectHandler(base::RepeatingClosure handler) {
    disconnect_handler_ = std::move(handler);
  }
  // The peer whose call or disconnection is being handled.
  virtual ReceiverId current_receiver() const = 0;
  virtual const ConnectionInfo& current_context() const = 0;

  // Runs each time a new pipe instance is ready for a client.
  void set_endpoint_created_callback(base::RepeatingClosure callback) {
    server_.set_endpoint_created_callback(std::move(callback));
  }

  size_t active_connection_count_for_testing() const {
    return active_connections_.size();
  }

 protected:
  // Binds `pipe` to a receiver of `implementation` with `info` as its
  // context, and names it.
  virtual ReceiverId TrackMessagePipe(conduit::ScopedMessagePipeHandle pipe,
                                      void* implementation,
                                      ConnectionInfo info) = 0;
  // Whether a receiver was removed.
  virtual bool UntrackMessagePipe(ReceiverId id) = 0;
  virtual void UntrackAllMessagePipes() = 0;

  // The typed layer's disconnect handler: its receiver is already gone and
  // it still names it as current.
  void OnIpcDisconnected();

  // For the typed layer's destructor: the base part must not call into it
  // once it is gone.
  void DestroyConnections() { active_connections_.clear(); }

 private:
  void OnMessagePipeReady(
      conduit::ScopedMessagePipeHandle pipe, ConnectionInfo info,
      void* implementation,
      std::unique_ptr<conduit::IsolatedPipeConnection> connection);

  base::RepeatingClosure disconnect_handler_;
  NamedConduitMessagePipeServer server_;
  // Sorted by id, at most one entry per id.
  std::vector<
      std::pair<ReceiverId, std::unique_ptr<conduit::IsolatedPipeConnection>>>
      active_connections_;
};

}  // namespace named_conduit

#endif  // COMPONENTS_NAMED_CONDUIT_IPC_SERVER_NAMED_CONDUIT_IPC_SERVER_BASE_H_
