/*
 * Runs each patch call through a PatchConnection, which starts a worker process, binds a remote to
 * it and sends that worker the three files. The connection is reference-counted. Apart from the
 * local reference in each Apply method, the only references are the disconnect handler and the
 * reply callback. It therefore lives until neither can still run. Whichever of the reply and the
 * disconnect comes first runs the caller's completion through Finish and resets the remote. Any
 * later signal finds the completion gone.
 */
#include "updater/patcher.h"

#include <utility>
#include <variant>

#include "base/atomic_ref_count.h"
#include "base/check.h"
#include "base/functional/bind.h"
#include "components/services/patch/file_patcher_ipcdef.h"
#include "updater/constants.h"
#include "updater/worker_launcher.h"

namespace updater {
namespace {

// One patch request: the remote to its worker and the completion, which
// the first of the reply and the disconnect runs. Kept alive by the
// callbacks that hold it.
class PatchConnection {
 public:
  // Holds the caller's completion until Finish runs it.
  explicit PatchConnection(update_client::Patcher::PatchCompleteCallback done)
      : done_(std::move(done)) {}
  PatchConnection(const PatchConnection&) = delete;
  PatchConnection& operator=(const PatchConnection&) = delete;

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

  // Starts the worker and binds the remote to it; false (and finished)
  // when that fails.
  bool Connect(UpdaterScope scope) {
    // Yields either a launch error or a pending remote to the new worker's patch interface.
    WorkerLaunchResult launched =
        LaunchWorker(scope, kPatchWorkerSwitch, "patcher");
    if (const auto* error = std::get_if<WorkerLaunchError>(&launched)) {
      // The completion runs synchronously, before ApplyPuffdiff or ApplyZucc returns, and the
      // remote stays unbound.
      Finish(ResultOf(*error));
      return false;
    }
    remote_.Bind(
        std::get<conduit::PendingInterfaceRemote>(std::move(launched)));
    // The handler holds a reference to the connection, keeping it alive while the pipe is bound,
    // even after the Apply method has returned.
    remote_.set_disconnect_handler(base::BindOnce(
        [](base::RefPtr<PatchConnection> self) {
          self->Finish(kErrorIpcDisconnect);
        },
        base::RefPtr<PatchConnection>(this)));
    return true;
  }

  patch::ipcdef::FilePatcherRemote& remote() { return remote_; }

  // Holds another reference. If the reply comes first, the reply's result is delivered unchanged,
  // and a disconnect that follows finds nothing to run.
  base::OnceCallback<void(int32_t)> ReplyHandler() {
    return base::BindOnce([](base::RefPtr<PatchConnection> self,
                             int32_t result) { self->Finish(result); },
                          base::RefPtr<PatchConnection>(this));
  }

 private:
  ~PatchConnection() = default;

  static int32_t ResultOf(WorkerLaunchError error) {
    switch (error) {
      case WorkerLaunchError::kNoProgram:
        return kErrorNoUpdaterProgram;
      case WorkerLaunchError::kNotStarted:
        return kErrorWorkerNotStarted;
      case WorkerLaunchError::kNoConnection:
        return kErrorIpcConnect;
    }
    // Reached only for a value outside the listed enumerators.
    return kErrorIpcConnect;
  }

  // A late reply or disconnect finds the completion gone.
  void Finish(int32_t result) {
    // An empty done_ means an earlier signal has already finished this patch.
    if (!done_) return;
    std::move(done_).Run(result);
    // Closing the pipe ends the worker.
    remote_.Reset();
  }

  mutable base::AtomicRefCount ref_count_;
  update_client::Patcher::PatchCompleteCallback done_;
  patch::ipcdef::FilePatcherRemote remote_;
};

}  // namespace

OutOfProcessPatcher::OutOfProcessPatcher(UpdaterScope scope) : scope_(scope) {}

OutOfProcessPatcher::~OutOfProcessPatcher() = default;

void OutOfProcessPatcher::ApplyPuffdiff(base::File old_file,
                                        base::File patch_file,
                                        base::File output_file,
                                        PatchCompleteCallback callback) const {
  auto connection = base::MakeRefCounted<PatchConnection>(std::move(callback));
  // Returns early when the launch failed, because Connect has already run the completion. On every
  // path, the local reference is dropped when this method returns.
  if (!connection->Connect(scope_)) return;
  connection->remote()->PuffPatch(std::move(old_file), std::move(patch_file),
                                  std::move(output_file),
                                  connection->ReplyHandler());
}

void OutOfProcessPatcher::ApplyZucc(base::File old_file, base::File patch_file,
                                    base::File output_file,
                                    PatchCompleteCallback callback) const {
  auto connection = base::MakeRefCounted<PatchConnection>(std::move(callback));
  if (!connection->Connect(scope_)) return;
  connection->remote()->ZuccApply(std::move(old_file), std::move(patch_file),
                                  std::move(output_file),
                                  connection->ReplyHandler());
}

OutOfProcessPatcherFactory::OutOfProcessPatcherFactory(UpdaterScope scope)
    : scope_(scope) {}

OutOfProcessPatcherFactory::~OutOfProcessPatcherFactory() = default;

base::RefPtr<update_client::Patcher> OutOfProcessPatcherFactory::Create()
    const {
  // Each call makes a new patcher that shares only the scope.
  return base::MakeRefCounted<OutOfProcessPatcher>(scope_);
}

}  // namespace updater
