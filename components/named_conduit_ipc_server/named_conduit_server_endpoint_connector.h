#ifndef COMPONENTS_NAMED_CONDUIT_IPC_SERVER_NAMED_CONDUIT_SERVER_ENDPOINT_CONNECTOR_H_
#define COMPONENTS_NAMED_CONDUIT_IPC_SERVER_NAMED_CONDUIT_SERVER_ENDPOINT_CONNECTOR_H_

// The listening half of a named server. On a sequence of its own that may
// block, the connector keeps one pending instance of the named pipe
// "\\.\pipe\conduit.<server name>", waits for a client on it, reads who
// connected and posts the connected pipe to its delegate, then at once puts
// up the next instance. Any failure closes the pending instance (its client,
// if any, sees the pipe close) and tries again 3 seconds later; while it
// waits, clients find no pipe.

#include <windows.h>

#include "base/memory/weak_pointer.h"
#include "base/threading/sequence_bound.h"
#include "base/time/time.h"
#include "base/timer/timer.h"
#include "base/win/object_watcher.h"
#include "base/win/scoped_handle.h"
#include "components/named_conduit_ipc_server/server_endpoint_options.h"
#include "conduit/public/cpp/platform/platform_channel_endpoint.h"

namespace named_conduit {

class NamedConduitMessagePipeServer;

// Lives on the server's sequence and forwards there what the connector
// finds, while the server exists; afterwards what it is given is dropped
// (which closes the pipe).
class ConnectorDelegate {
 public:
  explicit ConnectorDelegate(
      base::WeakPointer<NamedConduitMessagePipeServer> server);
  ConnectorDelegate(const ConnectorDelegate&) = delete;
  ConnectorDelegate& operator=(const ConnectorDelegate&) = delete;
  ~ConnectorDelegate();

  void OnClientConnected(conduit::PlatformChannelEndpoint endpoint,
                         ConnectionInfo info);
  void OnServerEndpointCreated();

 private:
  base::WeakPointer<NamedConduitMessagePipeServer> server_;
};

class NamedConduitServerEndpointConnector : public base::win::SignalDelegate {
 public:
  // How long the connector waits after a failure before it tries again.
  static constexpr base::TimeDelta kRetryDelay =
      base::TimeDelta::FromSeconds(3);

  NamedConduitServerEndpointConnector(
      const ServerEndpointOptions& options,
      base::SequenceBound<ConnectorDelegate> delegate);
  NamedConduitServerEndpointConnector(
      const NamedConduitServerEndpointConnector&) = delete;
  NamedConduitServerEndpointConnector& operator=(
      const NamedConduitServerEndpointConnector&) = delete;
  // Cancels a pending wait for a client and waits for it to end.
  ~NamedConduitServerEndpointConnector() override;

  // Starts listening; when that cannot begin, tries again after the retry
  // delay.
  void Start();

 protected:
  virtual bool TryStart();

 private:
  // Puts up a new pipe instance and waits for a client on it.
  void Connect();
  // A client connected to the pending instance.
  void OnReady();
  void OnError();

  // base::win::SignalDelegate:
  void HandleSignaled(HANDLE object) override;

  const ServerEndpointOptions options_;
  base::SequenceBound<ConnectorDelegate> delegate_;
  base::win::ObjectWatcher watcher_;
  base::win::ScopedWinHandle pending_;
  base::win::ScopedWinHandle event_;
  OVERLAPPED overlapped_ = {};
  base::OneShotTaskTimer restart_timer_;
  base::WeakPointerFactory<NamedConduitServerEndpointConnector> weak_factory_{
      this};
};

}  // namespace named_conduit

#endif  // COMPONENTS_NAMED_CONDUIT_IPC_SERVER_NAMED_CONDUIT_SERVER_ENDPOINT_CONNECTOR_H_
