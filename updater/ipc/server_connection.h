#ifndef UPDATER_IPC_SERVER_CONNECTION_H_
#define UPDATER_IPC_SERVER_CONNECTION_H_

// `ServerConnection<Traits>`: the connection of a message-pipe client to
// its server's named endpoint, made lazily. The first use binds the remote
// to one end of a local pipe, so that calls queue at once, and posts the
// dialer; when the dialer answers with an endpoint, the kept end is fused
// with the pipe of an isolated connection over it and the queued calls
// flow in call order. Without an endpoint, on a failed fuse, and when the
// server's pipe breaks, the remote is reset: each pending reply handler is
// destroyed (the clients' handlers then report the loss) and the next use
// dials again. The server object the dialer created is kept from one
// successful connection to the next, and released at the end.
//
// Lives on the sequence that uses it.

#include <memory>
#include <optional>
#include <utility>

#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/memory/weak_pointer.h"
#include "base/task/bind_post_task.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/thread_pool.h"
#include "base/time/time.h"
#include "conduit/public/cpp/bindings/isolated_connection.h"
#include "conduit/public/cpp/bindings/pending_interface_endpoints.h"
#include "conduit/public/cpp/system/message_pipe.h"
#include "updater/ipc/server_dialer.h"
#include "updater/ipc/update_service_ipcdef.h"
#include "updater/util/updater_scope.h"

namespace updater {

template <typename Traits>
class ServerConnection {
 public:
  ServerConnection(UpdaterScope scope, bool is_internal,
                   base::TimeDelta dial_time)
      : scope_(scope), is_internal_(is_internal), dial_time_(dial_time) {}
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;
  ~ServerConnection() {
    weak_factory_.InvalidateWeakPointers();
    server_object_.Reset();
    ResetRemote();
    connection_.reset();
  }

  // The proxy of the remote, after starting a dial when it is unbound.
  typename Traits::Proxy* EnsureConnecting() {
    VLOG(1) << "EnsureConnecting";
    if (!remote_->is_bound()) {
      conduit::MessagePipe pipe;
      remote_->Bind(
          conduit::PendingInterfaceRemote(std::move(pipe.handle0), 0));
      ConnectConduitReply reply = base::BindPostTaskResultCallback(
          base::GetCurrentSequencedTaskRunner(),
          base::BindOnce(
              [](base::WeakPointer<ServerConnection> self,
                 conduit::PendingInterfaceReceiver pending,
                 std::optional<conduit::PlatformChannelEndpoint> endpoint,
                 ServerObjectReference server) {
                if (self) {
                  self->OnConnected(std::move(pending), std::move(endpoint),
                                    std::move(server));
                }
              },
              weak_factory_.GetWeakPointer(),
              conduit::PendingInterfaceReceiver(std::move(pipe.handle1))));
      base::PostPoolTask(
          FROM_HERE, base::TaskTraits().WithMayBlock(),
          base::BindOnce(&ConnectConduit, scope_, is_internal_,
                         base::TimeNow() + dial_time_, std::move(reply)));
    }
    return remote_->get();
  }

  // Drops the connection; pending replies are lost.
  void OnDisconnected() {
    VLOG(1) << "OnDisconnected";
    connection_.reset();
    ResetRemote();
  }

  // OnDisconnected while this connection lives.
  base::OnceClosure DisconnectClosure() {
    return base::BindOnce(&ServerConnection::OnDisconnected,
                          weak_factory_.GetWeakPointer());
  }

  const ServerObjectReference& server_object() const { return server_object_; }

 private:
  using Remote = ipcdef::IpcRemote<Traits>;

  void OnConnected(conduit::PendingInterfaceReceiver pending,
                   std::optional<conduit::PlatformChannelEndpoint> endpoint,
                   ServerObjectReference server) {
    VLOG(1) << "OnConnected";
    if (!endpoint || !endpoint->is_valid()) {
      VLOG(2) << "No endpoint received.";
      ResetRemote();
      return;
    }
    auto connection = std::make_unique<conduit::IsolatedPipeConnection>();
    conduit::ScopedMessagePipeHandle server_pipe =
        connection->Connect(std::move(*endpoint));
    if (conduit::FuseMessagePipes(std::move(server_pipe), pending.TakePipe()) !=
        0) {
      LOG(ERROR) << "Failed to fuse Conduit pipes for RPC.";
      ResetRemote();
      return;
    }
    connection_ = std::move(connection);
    server_object_ = std::move(server);
    remote_->set_disconnect_handler(DisconnectClosure());
  }

  // An unbound remote takes the old one's place before the old one's
  // reply handlers go, so that a caller calling again from one of them
  // starts a new dial.
  void ResetRemote() {
    std::unique_ptr<Remote> old = std::move(remote_);
    remote_ = std::make_unique<Remote>();
    old->Reset();
  }

  const UpdaterScope scope_;
  const bool is_internal_;
  const base::TimeDelta dial_time_;
  std::unique_ptr<conduit::IsolatedPipeConnection> connection_;
  std::unique_ptr<Remote> remote_ = std::make_unique<Remote>();
  ServerObjectReference server_object_;
  base::WeakPointerFactory<ServerConnection> weak_factory_{this};
};

}  // namespace updater

#endif  // UPDATER_IPC_SERVER_CONNECTION_H_
