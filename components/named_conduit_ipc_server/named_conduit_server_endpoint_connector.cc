/*
 * Keeps one instance of a named pipe listening for a client, hands each connected pipe to a
 * delegate on the delegate's own sequence, and then listens again. Connect creates the instance
 * through the named platform channel and starts an overlapped ConnectNamedPipe whose completion
 * signals event_. watcher_ watches that event once, and HandleSignaled then calls OnReady. OnReady
 * reads the client's pid and session, posts the endpoint to the delegate and calls Connect again.
 * pending_, overlapped_ and event_ are reused on every round, so each round must reset the event
 * and stop the watch before the next one starts.
 */
#include "components/named_conduit_ipc_server/named_conduit_server_endpoint_connector.h"

#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "conduit/public/cpp/platform/named_platform_channel.h"
#include "conduit/public/cpp/platform/platform_handle.h"

namespace named_conduit {

NamedConduitServerEndpointConnector::NamedConduitServerEndpointConnector(
    const ServerEndpointOptions& options,
    base::SequenceBound<ConnectorDelegate> delegate)
    : options_(options),
      delegate_(std::move(delegate)),
      event_(::CreateEventW(nullptr, /*bManualReset=*/TRUE,
                            /*bInitialState=*/FALSE, nullptr)) {
  // PCHECK stops the process with the last error if the event cannot be made, since every round
  // waits on it.
  PCHECK(event_.IsValid()) << "CreateEventW";
}

NamedConduitServerEndpointConnector::~NamedConduitServerEndpointConnector() {
  if (pending_.IsValid()) {
    // The overlapped record is ours: the cancelled connect must be over
    // before it goes.
    if (::CancelIoEx(pending_.Get(), &overlapped_) ||
        ::GetLastError() != ERROR_NOT_FOUND) {
      DWORD ignored = 0;
      ::GetOverlappedResult(pending_.Get(), &overlapped_, &ignored, TRUE);
    }
  }
  // Members are destroyed in reverse order of declaration, so event_ is closed before watcher_ is
  // destroyed; stopping the watch here means nothing still watches the closed event.
  restart_timer_.Stop();
  watcher_.StopWatching();
}

void NamedConduitServerEndpointConnector::Start() {
  // TryStart here calls Connect and returns true, so the timer below is reached only through an
  // override that returns false.
  if (TryStart()) return;
  restart_timer_.Start(
      FROM_HERE, kRetryDelay,
      base::BindOnce(&NamedConduitServerEndpointConnector::Start,
                     weak_factory_.GetWeakPointer()));
}

bool NamedConduitServerEndpointConnector::TryStart() {
  Connect();
  return true;
}

void NamedConduitServerEndpointConnector::Connect() {
  conduit::NamedPlatformChannelOptions channel_options;
  channel_options.server_name = options_.server_name;
  channel_options.security_descriptor = options_.security_descriptor;
  // A new instance of the same name is made on each round while earlier connected instances are
  // still open, so uniqueness is off and the instance count is unlimited.
  channel_options.enforce_uniqueness = false;
  channel_options.max_instances = PIPE_UNLIMITED_INSTANCES;
  std::wstring name_used;
  conduit::PlatformChannelEndpoint endpoint =
      conduit::NamedPlatformChannel::CreateServerEndpoint(channel_options,
                                                          &name_used);
  if (!endpoint.is_valid()) {
    PLOG(ERROR) << "Failed to create the server pipe";
    OnError();
    return;
  }
  delegate_.PostTaskWithThisObject(
      base::BindOnce([](ConnectorDelegate* delegate) {
        delegate->OnServerEndpointCreated();
      }));

  // pending_ takes the raw handle out of the endpoint; it stays valid only while a connect is
  // waiting or being finished.
  pending_ = endpoint.TakePlatformHandle().TakeHandle();
  // Cleared each round so no state from the previous operation is reused; hEvent makes completion
  // signal event_.
  overlapped_ = {};
  overlapped_.hEvent = event_.Get();
  if (::ConnectNamedPipe(pending_.Get(), &overlapped_)) {
    PLOG(ERROR) << "Unexpected success while waiting for pipe connection";
    OnError();
    return;
  }
  const DWORD error = ::GetLastError();
  switch (error) {
    case ERROR_IO_PENDING:
      // WatchOnce calls HandleSignaled a single time when event_ is signaled.
      if (!watcher_.WatchOnce(event_.Get(), this)) {
        PLOG(ERROR) << "Failed to watch for a pipe connection";
        OnError();
      }
      return;
    // The client connected before ConnectNamedPipe was called, so there is no pending operation to
    // wait for and the connection is handled at once.
    case ERROR_PIPE_CONNECTED:
      OnReady();
      return;
    default:
      PLOG(ERROR) << "Unexpected error: " << error;
      OnError();
      return;
  }
}

void NamedConduitServerEndpointConnector::HandleSignaled(HANDLE) { OnReady(); }

void NamedConduitServerEndpointConnector::OnReady() {
  ConnectionInfo info;
  ULONG pid = 0;
  if (!::GetNamedPipeClientProcessId(pending_.Get(), &pid)) {
    PLOG(ERROR) << "Failed to get peer PID";
    OnError();
    return;
  }
  info.pid = pid;
  ULONG session_id = 0;
  if (!::GetNamedPipeClientSessionId(pending_.Get(), &session_id)) {
    PLOG(ERROR) << "Failed to get peer session ID";
    OnError();
    return;
  }
  info.session_id = session_id;
  if (options_.open_peer_process) {
    info.process =
        base::Process::OpenById(pid, PROCESS_QUERY_LIMITED_INFORMATION);
    if (!info.process.HasValidHandle()) {
      PLOG(ERROR) << "Failed to open peer process " << pid;
      OnError();
      return;
    }
  }
  // Moving pending_ leaves it invalid, so the destructor will not try to cancel a pipe that has
  // been handed on.
  conduit::PlatformChannelEndpoint endpoint(
      conduit::PlatformHandle(std::move(pending_)));
  if (!endpoint.is_valid()) {
    LOG(ERROR) << "Endpoint is invalid.";
    OnError();
    return;
  }
  // The event is manual-reset and would stay signaled; without the reset, the next watch would
  // fire at once.
  watcher_.StopWatching();
  ::ResetEvent(event_.Get());
  delegate_.PostTaskWithThisObject(base::BindOnce(
      [](conduit::PlatformChannelEndpoint endpoint, ConnectionInfo info,
         ConnectorDelegate* delegate) {
        delegate->OnClientConnected(std::move(endpoint), std::move(info));
      },
      std::move(endpoint), std::move(info)));
  // The next instance goes up at once, so a new client finds the pipe.
  Connect();
}

void NamedConduitServerEndpointConnector::OnError() {
  watcher_.StopWatching();
  ::ResetEvent(event_.Get());
  // Closing the pending handle drops any client that had already connected to it.
  pending_.Close();
  restart_timer_.Start(
      FROM_HERE, kRetryDelay,
      base::BindOnce(&NamedConduitServerEndpointConnector::Connect,
                     weak_factory_.GetWeakPointer()));
}

}  // namespace named_conduit
