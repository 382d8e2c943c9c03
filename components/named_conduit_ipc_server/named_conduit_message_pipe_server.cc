/*
 * Accepts peers from a named-pipe connector that runs on its own may-block thread-pool sequence,
 * and turns each validated peer into a message pipe on the server's sequence. ConnectorDelegate
 * lives on the server's sequence and holds only a weak pointer, so connector events reach
 * OnClientConnected and OnServerEndpointCreated only while the server exists and has not been
 * stopped. StartServer must run before any peer can connect. StopServer destroys the connector and
 * cuts the weak link.
 */
#include "components/named_conduit_ipc_server/named_conduit_message_pipe_server.h"

#include <utility>
#include <variant>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/task/thread_pool.h"

namespace named_conduit {

ConnectorDelegate::ConnectorDelegate(
    base::WeakPointer<NamedConduitMessagePipeServer> server)
    : server_(std::move(server)) {}

ConnectorDelegate::~ConnectorDelegate() = default;

void ConnectorDelegate::OnClientConnected(
    conduit::PlatformChannelEndpoint endpoint, ConnectionInfo info) {
  // Get() yields null after destruction or after StopServer invalidated the pointer; the endpoint
  // is then destroyed here unused.
  if (NamedConduitMessagePipeServer* server = server_.Get())
    server->OnClientConnected(std::move(endpoint), std::move(info));
}

void ConnectorDelegate::OnServerEndpointCreated() {
  if (NamedConduitMessagePipeServer* server = server_.Get())
    server->OnServerEndpointCreated();
}

NamedConduitMessagePipeServer::NamedConduitMessagePipeServer(
    const ServerEndpointOptions& options, Validator validator,
    MessagePipeReadyCallback message_pipe_ready)
    : options_(options),
      validator_(std::move(validator)),
      message_pipe_ready_(std::move(message_pipe_ready)),
      connector_task_runner_(base::CreatePoolSequencedTaskRunner(
          base::TaskTraits().WithMayBlock())) {
  // A missing name makes construction fail outright, rather than failing later on the connector
  // sequence.
  CHECK(!options_.server_name.empty()) << "a named server needs a name";
}

NamedConduitMessagePipeServer::~NamedConduitMessagePipeServer() {
  CHECK(sequence_checker_.CalledOnBoundSequence());
}

void NamedConduitMessagePipeServer::StartServer() {
  CHECK(sequence_checker_.CalledOnBoundSequence());
  // Without this guard, a second start would build a second connector and replace the first.
  if (started_) return;
  // The delegate is bound to the calling sequence, so its callbacks run where sequence_checker_ is
  // bound.
  base::SequenceBound<ConnectorDelegate> delegate(
      base::GetCurrentSequencedTaskRunner(), weak_factory_.GetWeakPointer());
  connector_ = base::SequenceBound<NamedConduitServerEndpointConnector>(
      connector_task_runner_, options_, std::move(delegate));
  // Start is posted after the constructor on the same sequence, so it always runs on a fully built
  // connector.
  connector_.PostTaskWithThisObject(
      base::BindOnce([](NamedConduitServerEndpointConnector* connector) {
        connector->Start();
      }));
  started_ = true;
}

void NamedConduitMessagePipeServer::StopServer() {
  CHECK(sequence_checker_.CalledOnBoundSequence());
  if (!started_) return;
  started_ = false;
  // Reset destroys the connector on its own sequence.
  connector_.Reset();
  // A handover the connector posted before it went must not reach a
  // server that no longer listens.
  weak_factory_.InvalidateWeakPointers();
}

void NamedConduitMessagePipeServer::OnServerEndpointCreated() {
  if (endpoint_created_callback_) endpoint_created_callback_.Run();
}

void NamedConduitMessagePipeServer::OnClientConnected(
    conduit::PlatformChannelEndpoint endpoint, ConnectionInfo info) {
  const ValidationResult result = validator_.Run(info);
  // Returning here destroys the refused peer's endpoint, which closes its pipe.
  if (!result.accepted) {
    LOG(ERROR) << "Process " << info.pid
               << " is not a trusted conduit endpoint. Connection refused.";
    return;
  }
  base::Process peer = base::Process::OpenById(info.pid, PROCESS_DUP_HANDLE);
  if (!peer.HasValidHandle()) PLOG(WARNING) << "Failed to open peer process";

  // An id holding no value selects an isolated connection, whose object passes to the callback's
  // owner.
  if (std::holds_alternative<std::monostate>(options_.message_pipe_id)) {
    auto connection = std::make_unique<conduit::IsolatedPipeConnection>();
    conduit::ScopedMessagePipeHandle pipe =
        connection->ConnectToProcess(std::move(endpoint), std::move(peer));
    message_pipe_ready_.Run(std::move(pipe), std::move(info), result.context,
                            std::move(connection));
    return;
  }
  conduit::InvitationBuilder builder;
  builder.set_extra_flags(options_.extra_send_flags);
  // The monostate branch only lets the lambda compile for every alternative, because the isolated
  // case has already returned.
  conduit::ScopedMessagePipeHandle pipe = std::visit(
      [&builder](const auto& id) -> conduit::ScopedMessagePipeHandle {
        if constexpr (std::is_same_v<std::decay_t<decltype(id)>,
                                     std::monostate>) {
          return {};
        } else {
          return builder.AttachMessagePipe(id);
        }
      },
      options_.message_pipe_id);
  // The pipe is attached before Send, so the invitation delivers the peer's end along with it.
  builder.Send(peer.GetHandle(), std::move(endpoint));
  message_pipe_ready_.Run(std::move(pipe), std::move(info), result.context,
                          nullptr);
}

}  // namespace named_conduit
