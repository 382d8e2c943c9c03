/*
 * Builds the unzip worker mode: an AppWorker that serves UnzipperImpl through an UnzipperReceiver
 * on the pipe the parent hands over.
 */
#include "base/memory/ref_ptr.h"
#include "components/services/unzip/unzipper_impl.h"
#include "components/services/unzip/unzipper_ipcdef.h"
#include "updater/app/app_worker.h"
#include "updater/app/mode_factories.h"

namespace updater {

base::RefPtr<App> MakeAppUnzipWorker() {
  return base::MakeRefCounted<
      AppWorker<unzip::UnzipperImpl, unzip::ipcdef::UnzipperReceiver>>();
}

}  // namespace updater
