/*
 * Connects the message-pipe server to the typed layer. For each peer the server asks
 * ChooseImplementation, then hands each accepted pipe to OnMessagePipeReady. That method has the
 * typed layer bind the pipe and keeps the peer's isolated connection in a vector sorted by
 * receiver id. Close, OnIpcDisconnected and StopServer undo both the binding and the kept
 * connection.
 */
#include "components/named_conduit_ipc_server/named_conduit_ipc_server_base.h"

#include <algorithm>

#include "base/functional/bind.h"

namespace named_conduit {
namespace {

NamedConduitMessagePipeServer::ValidationResult ChooseImplementation(
    const NamedConduitIpcServerBase::UntypedImplementationProvider& provider,
    const ConnectionInfo& info) {
  void* implementation = provider.Run(info);
  // The flag is false exactly when the provider returned null, which refuses the peer; the pointer
  // is passed on with the result.
  return {implementation != nullptr, implementation};
}

}  // namespace

NamedConduitIpcServerBase::NamedConduitIpcServerBase(
    const ServerEndpointOptions& options,
    UntypedImplementationProvider provider)
    // The message-pipe server is a member, so it never calls into a server
    // that is gone.
    : server_(options,
              base::BindRepeating(&ChooseImplementation, std::move(provider)),
              base::BindRepeating(
                  &NamedConduitIpcServerBase::OnMessagePipeReady, this)) {}

NamedConduitIpcServerBase::~NamedConduitIpcServerBase() = default;

void NamedConduitIpcServerBase::StartServer() { server_.StartServer(); }

void NamedConduitIpcServerBase::StopServer() {
  server_.StopServer();
  // The typed layer's receivers go first, then the connections kept for them.
  UntrackAllMessagePipes();
  active_connections_.clear();
}

void NamedConduitIpcServerBase::Close(ReceiverId id) {
  UntrackMessagePipe(id);
  // Binary search over the id-sorted vector; an unknown id finds no match and changes nothing.
  auto it = std::lower_bound(
      active_connections_.begin(), active_connections_.end(), id,
      [](const auto& entry, ReceiverId id) { return entry.first < id; });
  if (it != active_connections_.end() && it->first == id)
    active_connections_.erase(it);
}

void NamedConduitIpcServerBase::OnIpcDisconnected() {
  // The handler runs before Close, so current_receiver() still names the leaving peer while it
  // runs.
  if (disconnect_handler_) disconnect_handler_.Run();
  Close(current_receiver());
}

void NamedConduitIpcServerBase::OnMessagePipeReady(
    conduit::ScopedMessagePipeHandle pipe, ConnectionInfo info,
    void* implementation,
    std::unique_ptr<conduit::IsolatedPipeConnection> connection) {
  const ReceiverId id =
      TrackMessagePipe(std::move(pipe), implementation, std::move(info));
  // A pipe handed over with no isolated connection, as with an invitation that names its pipe, is
  // only tracked as a receiver.
  if (!connection) return;
  auto it = std::lower_bound(
      active_connections_.begin(), active_connections_.end(), id,
      [](const auto& entry, ReceiverId id) { return entry.first < id; });
  // An id already present gets its connection replaced, keeping one entry per id; otherwise the
  // new entry goes in at its sorted place.
  if (it != active_connections_.end() && it->first == id) {
    it->second = std::move(connection);
    return;
  }
  active_connections_.emplace(it, id, std::move(connection));
}

const ConnectionInfo& NoConnectionInfo() {
  // Allocated once and never freed, so the returned reference stays valid for the life of the
  // process.
  static const ConnectionInfo* const none = new ConnectionInfo();
  return *none;
}

}  // namespace named_conduit
