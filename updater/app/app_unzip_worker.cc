#include <memory>
#include <utility>

#include "base/command_line.h"
#include "base/functional/bind.h"
#include "base/memory/ref_ptr.h"
#include "components/services/unzip/unzipper_impl.h"
#include "components/services/unzip/unzipper_ipcdef.h"
#include "conduit/public/cpp/bindings/isolated_connection.h"
#include "conduit/public/cpp/platform/platform_channel.h"
#include "updater/app/app.h"
#include "updater/app/mode_factories.h"
#include "updater/constants.h"

namespace updater {
namespace {

// The served unzipper together with its binding. It deletes itself when
// the client's pipe closes, and its end ends the worker.
class OwnedUnzipper : public unzip::UnzipperImpl {
 public:
  OwnedUnzipper(conduit::PendingInterfaceReceiver pending,
                base::OnceClosure on_gone)
      : receiver_(this), on_gone_(std::move(on_gone)) {
    receiver_.Bind(std::move(pending));
    receiver_.set_disconnect_handler(
        base::BindOnce([](OwnedUnzipper* self) { delete self; }, this));
  }
  ~OwnedUnzipper() override {
    receiver_.Reset();
    std::move(on_gone_).Run();
  }

 private:
  unzip::ipcdef::UnzipperReceiver receiver_;
  base::OnceClosure on_gone_;
};

class AppUnzipWorker : public App {
 private:
  ~AppUnzipWorker() override = default;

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
    new OwnedUnzipper(
        conduit::PendingInterfaceReceiver(std::move(pipe)),
        base::BindOnce(
            [](base::RefPtr<AppUnzipWorker> app) { app->Shutdown(0); },
            base::RefPtr<AppUnzipWorker>(this)));
  }
};

}  // namespace

base::RefPtr<App> MakeAppUnzipWorker() {
  return base::MakeRefCounted<AppUnzipWorker>();
}

}  // namespace updater
