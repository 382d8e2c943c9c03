#ifndef UPDATER_APP_APP_WORKER_H_
#define UPDATER_APP_APP_WORKER_H_

// The life of a worker mode: accept the invitation that the parent passed
// on the command line, serve one interface on its pipe, and end with 0 when
// the parent closes the pipe (or goes away). No usable endpoint, or no
// invitation on it, ends the worker with kErrorIpcConnect at once.
//
// `Impl` is the service object; `Receiver` binds it to a pipe
// (constructed from an `Impl*`, with Bind, Reset and
// set_disconnect_handler).

#include <utility>

#include "base/command_line.h"
#include "base/functional/bind.h"
#include "base/memory/ref_ptr.h"
#include "conduit/public/cpp/bindings/isolated_connection.h"
#include "conduit/public/cpp/bindings/pending_interface_endpoints.h"
#include "conduit/public/cpp/platform/platform_channel.h"
#include "updater/app/app.h"
#include "updater/constants.h"

namespace updater {

template <typename Impl, typename Receiver>
class AppWorker : public App {
 private:
  // The served object together with its binding. It deletes itself when
  // the client's pipe closes, and its end ends the worker.
  class Owned : public Impl {
   public:
    Owned(conduit::PendingInterfaceReceiver pending, base::OnceClosure on_gone)
        : receiver_(this), on_gone_(std::move(on_gone)) {
      receiver_.Bind(std::move(pending));
      receiver_.set_disconnect_handler(
          base::BindOnce([](Owned* self) { delete self; }, this));
    }
    ~Owned() override {
      receiver_.Reset();
      std::move(on_gone_).Run();
    }

   private:
    Receiver receiver_;
    base::OnceClosure on_gone_;
  };

  ~AppWorker() override = default;

  void FirstTaskRun() override {
    conduit::PlatformChannelEndpoint endpoint =
        conduit::PlatformChannel::RecoverEndpointFromCommandLine(
            *base::CommandLine::ForCurrentProcess());
    if (!endpoint.is_valid()) {
      Shutdown(kErrorIpcConnect);
      return;
    }
    conduit::ScopedMessagePipeHandle pipe =
        conduit::AcceptIsolatedInvitation(std::move(endpoint));
    if (!pipe.is_valid()) {
      Shutdown(kErrorIpcConnect);
      return;
    }
    new Owned(
        conduit::PendingInterfaceReceiver(std::move(pipe)),
        base::BindOnce([](base::RefPtr<AppWorker> app) { app->Shutdown(0); },
                       base::RefPtr<AppWorker>(this)));
  }
};

}  // namespace updater

#endif  // UPDATER_APP_APP_WORKER_H_
