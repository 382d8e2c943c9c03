#include <memory>
#include <utility>

#include "base/command_line.h"
#include "base/functional/bind.h"
#include "base/memory/ref_ptr.h"
#include "components/services/patch/file_patcher_impl.h"
#include "components/services/patch/file_patcher_ipcdef.h"
#include "conduit/public/cpp/bindings/isolated_connection.h"
#include "conduit/public/cpp/platform/platform_channel.h"
#include "updater/app/app.h"
#include "updater/app/mode_factories.h"
#include "updater/constants.h"

namespace updater {
namespace {

// The served patcher together with its binding. It deletes itself when
// the client's pipe closes, and its end ends the worker.
class OwnedPatcher : public patch::FilePatcherImpl {
 public:
  OwnedPatcher(conduit::PendingInterfaceReceiver pending,
               base::OnceClosure on_gone)
      : receiver_(this), on_gone_(std::move(on_gone)) {
    receiver_.Bind(std::move(pending));
    receiver_.set_disconnect_handler(
        base::BindOnce([](OwnedPatcher* self) { delete self; }, this));
  }
  ~OwnedPatcher() override {
    receiver_.Reset();
    std::move(on_gone_).Run();
  }

 private:
  patch::ipcdef::FilePatcherReceiver receiver_;
  base::OnceClosure on_gone_;
};

class AppPatchWorker : public App {
 private:
  ~AppPatchWorker() override = default;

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
    new OwnedPatcher(
        conduit::PendingInterfaceReceiver(std::move(pipe)),
        base::BindOnce(
            [](base::RefPtr<AppPatchWorker> app) { app->Shutdown(0); },
            base::RefPtr<AppPatchWorker>(this)));
  }
};

}  // namespace

base::RefPtr<App> MakeAppPatchWorker() {
  return base::MakeRefCounted<AppPatchWorker>();
}

}  // namespace updater
