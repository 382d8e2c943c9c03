#include "updater/update_service_impl_impl.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"

namespace updater {

// The periodic run is not served by this build yet.
void UpdateServiceImplImpl::RunPeriodicTasks(base::OnceClosure callback) {
  main_task_runner_->PostTask(FROM_HERE, std::move(callback));
}

}  // namespace updater
