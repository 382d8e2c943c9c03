/*
 * Builds the patch worker mode: an app worker that serves the file patcher implementation through
 * the file patcher's IPC receiver.
 */
#include "base/memory/ref_ptr.h"
#include "components/services/patch/file_patcher_impl.h"
#include "components/services/patch/file_patcher_ipcdef.h"
#include "updater/app/app_worker.h"
#include "updater/app/mode_factories.h"

namespace updater {

base::RefPtr<App> MakeAppPatchWorker() {
  return base::MakeRefCounted<
      AppWorker<patch::FilePatcherImpl, patch::ipcdef::FilePatcherReceiver>>();
}

}  // namespace updater
