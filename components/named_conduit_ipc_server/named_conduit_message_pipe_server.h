#ifndef COMPONENTS_NAMED_CONDUIT_IPC_SERVER_NAMED_CONDUIT_MESSAGE_PIPE_SERVER_H_
#define COMPONENTS_NAMED_CONDUIT_IPC_SERVER_NAMED_CONDUIT_MESSAGE_PIPE_SERVER_H_

// `NamedConduitMessagePipeServer` waits for peers on the named pipe of its
// options and turns each accepted peer into a message pipe. The waiting
// runs on a thread-pool sequence that may block (see
// NamedConduitServerEndpointConnector); everything else, including the
// validator and the message-pipe-ready callback, runs on the sequence that
// made the server.
//
// For each peer that connects: the validator sees its ConnectionInfo and
// accepts or refuses it; a refused peer's pipe is closed. An accepted peer
// gets an invitation over the named pipe (isolated, or a plain one carrying
// the options' message pipe id), and the local end of its message pipe is
// handed to the message-pipe-ready callback with the peer's info, the
// validator's context and the isolated connection, if one was made.

#include <memory>

#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/memory/weak_pointer.h"
#include "base/sequence_checker.h"
#include "base/task/sequenced_task_runner.h"
#include "base/threading/sequence_bound.h"
#include "components/named_conduit_ipc_server/named_conduit_server_endpoint_connector.h"
#include "components/named_conduit_ipc_server/server_endpoint_options.h"
#include "conduit/public/cpp/bindings/isolated_connection.h"
#include "conduit/public/cpp/platform/platform_channel_endpoint.h"
#include "conduit/public/cpp/system/message_pipe.h"

namespace named_conduit {

class NamedConduitMessagePipeServer {
 public:
  struct ValidationResult {
    bool accepted = false;
    // Handed on with the accepted peer's pipe.
    void* context = nullptr;
  };
  using Validator =
      base::RepeatingCallback<ValidationResult(const ConnectionInfo&)>;
  // The message pipe, the peer, the validator's context and the isolated
  // connection (null for a plain invitation).
  using MessagePipeReadyCallback = base::RepeatingCallback<void(
      conduit::ScopedMessagePipeHandle, ConnectionInfo, void*,
      std::unique_ptr<conduit::IsolatedPipeConnection>)>;

  NamedConduitMessagePipeServer(const ServerEndpointOptions& options,
                                Validator validator,
                                MessagePipeReadyCallback message_pipe_ready);
  NamedConduitMessagePipeServer(const NamedConduitMessagePipeServer&) = delete;
  NamedConduitMessagePipeServer& operator=(
      const NamedConduitMessagePipeServer&) = delete;
  ~NamedConduitMessagePipeServer();

  // Starts listening; a second start does nothing.
  void StartServer();
  // Stops listening. Peers already handed on are not touched; a handover
  // still on its way is dropped.
  void StopServer();

  // Runs on this sequence each time a new pipe instance has been created,
  // that is, whenever a client can connect.
  void set_endpoint_created_callback(base::RepeatingClosure callback) {
    endpoint_created_callback_ = std::move(callback);
  }

 private:
  friend class ConnectorDelegate;

  void OnClientConnected(conduit::PlatformChannelEndpoint endpoint,
                         ConnectionInfo info);
  void OnServerEndpointCreated();

  const ServerEndpointOptions options_;
  const Validator validator_;
  const MessagePipeReadyCallback message_pipe_ready_;
  bool started_ = false;
  const base::RefPtr<base::SequencedTaskRunner> connector_task_runner_;
  base::SequenceBound<NamedConduitServerEndpointConnector> connector_;
  base::RepeatingClosure endpoint_created_callback_;
  base::SequenceBindingChecker sequence_checker_;
  base::WeakPointerFactory<NamedConduitMessagePipeServer> weak_factory_{this};
};

}  // namespace named_conduit

#endif  // COMPONENTS_NAMED_CONDUIT_IPC_SERVER_NAMED_CONDUIT_MESSAGE_PIPE_SERVER_H_
