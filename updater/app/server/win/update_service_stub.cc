#include "updater/app/server/win/update_service_stub.h"

#include <utility>

namespace updater {

UpdateServiceStub::UpdateServiceStub(base::RefPtr<UpdateService> service,
                                     UpdaterScope /*scope*/,
                                     base::RepeatingClosure task_start,
                                     base::RepeatingClosure task_end)
    : service_(std::move(service)),
      task_start_(std::move(task_start)),
      task_end_(std::move(task_end)) {}

UpdateServiceStub::~UpdateServiceStub() = default;

UpdateServiceInternalStub::UpdateServiceInternalStub(
    base::RefPtr<UpdateServiceInternal> service, UpdaterScope /*scope*/,
    base::RepeatingClosure task_start, base::RepeatingClosure task_end)
    : service_(std::move(service)),
      task_start_(std::move(task_start)),
      task_end_(std::move(task_end)) {}

UpdateServiceInternalStub::~UpdateServiceInternalStub() = default;

}  // namespace updater
