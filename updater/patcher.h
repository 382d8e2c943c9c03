#ifndef UPDATER_PATCHER_H_
#define UPDATER_PATCHER_H_

// The updater's patcher: applies puffdiff and zucc patches for the update
// engine in a fresh updater process started in the "patch-worker" mode for
// each patch, so that a hostile patch never runs in the calling process.
// The completion gets the worker's result unchanged, or one of
// kErrorNoUpdaterProgram, kErrorWorkerNotStarted, kErrorIpcConnect (before
// the call returns) or kErrorIpcDisconnect (the worker went away before it
// answered). It runs once, on the calling sequence. The worker is never
// killed or timed: one that hangs holds the patch until it ends.

#include "base/memory/ref_ptr.h"
#include "components/update_client/patcher.h"
#include "updater/util/updater_scope.h"

namespace updater {

class OutOfProcessPatcher : public update_client::Patcher {
 public:
  explicit OutOfProcessPatcher(UpdaterScope scope);

  void ApplyPuffdiff(base::File old_file, base::File patch_file,
                     base::File output_file,
                     PatchCompleteCallback callback) const override;
  void ApplyZucc(base::File old_file, base::File patch_file,
                 base::File output_file,
                 PatchCompleteCallback callback) const override;

 private:
  ~OutOfProcessPatcher() override;

  const UpdaterScope scope_;
};

class OutOfProcessPatcherFactory : public update_client::PatcherFactory {
 public:
  explicit OutOfProcessPatcherFactory(UpdaterScope scope);

  base::RefPtr<update_client::Patcher> Create() const override;

 private:
  ~OutOfProcessPatcherFactory() override;

  const UpdaterScope scope_;
};

}  // namespace updater

#endif  // UPDATER_PATCHER_H_
