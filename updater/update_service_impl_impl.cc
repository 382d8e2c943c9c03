#include "updater/update_service_impl_impl.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "updater/configurator.h"

namespace updater {

UpdateService::Result ResultFromEngineError(update_client::Error error) {
  using update_client::Error;
  switch (error) {
    case Error::NONE:
      return UpdateService::Result::kSuccess;
    case Error::UPDATE_IN_PROGRESS:
      return UpdateService::Result::kUpdateInProgress;
    case Error::UPDATE_CANCELED:
      return UpdateService::Result::kUpdateCanceled;
    case Error::RETRY_LATER:
      return UpdateService::Result::kRetryLater;
    case Error::SERVICE_FAILED:
      return UpdateService::Result::kServiceFailed;
    case Error::UPDATE_CHECK_FAILED:
      return UpdateService::Result::kUpdateCheckFailed;
    case Error::APP_NOT_FOUND:
      return UpdateService::Result::kAppNotFound;
    case Error::INVALID_ARGUMENT:
    case Error::BAD_COMPONENT_DATA:
      return UpdateService::Result::kInvalidArgument;
  }
  return UpdateService::Result::kUnknown;
}

update_client::CompletionCallback MakeEngineCallback(
    UpdateService::Callback callback) {
  return base::BindOnce(
      [](UpdateService::Callback callback, update_client::Error error) {
        std::move(callback).Run(ResultFromEngineError(error));
      },
      std::move(callback));
}

UpdateServiceImplImpl::UpdateServiceImplImpl(base::RefPtr<Configurator> config)
    : config_(std::move(config)),
      main_task_runner_(base::GetCurrentSequencedTaskRunner()),
      update_client_(update_client::CreateUpdateClient(config_)) {}

UpdateServiceImplImpl::~UpdateServiceImplImpl() = default;

void UpdateServiceImplImpl::SetUpdateClientForTesting(
    base::RefPtr<update_client::UpdateClient> update_client) {
  update_client_ = std::move(update_client);
}


// Least bodies until the operations are built.
void UpdateServiceImplImpl::GetVersion(
    base::OnceCallback<void(const base::Version&)> callback) {
  main_task_runner_->PostTask(
      FROM_HERE, base::BindOnce(std::move(callback), base::Version()));
}
void UpdateServiceImplImpl::FetchPolicies(
    int32_t /*reason*/, base::OnceCallback<void(int32_t)> callback) {
  std::move(callback).Run(0);
}
void UpdateServiceImplImpl::RegisterApp(
    const RegistrationRequest& /*request*/,
    base::OnceCallback<void(int32_t)> callback) {
  main_task_runner_->PostTask(FROM_HERE, base::BindOnce(std::move(callback), 1));
}
void UpdateServiceImplImpl::GetAppStates(
    base::OnceCallback<void(const std::vector<AppState>&)> callback) {
  main_task_runner_->PostTask(
      FROM_HERE, base::BindOnce(std::move(callback), std::vector<AppState>()));
}
void UpdateServiceImplImpl::CheckForUpdate(
    const std::string&, Priority, PolicySameVersionUpdate, const std::string&,
    StateChangeCallback, Callback callback) {
  main_task_runner_->PostTask(
      FROM_HERE, base::BindOnce(std::move(callback), Result::kServiceFailed));
}
void UpdateServiceImplImpl::Update(const std::string&, const std::string&,
                                   Priority, PolicySameVersionUpdate,
                                   const std::string&, StateChangeCallback,
                                   Callback callback) {
  main_task_runner_->PostTask(
      FROM_HERE, base::BindOnce(std::move(callback), Result::kServiceFailed));
}
void UpdateServiceImplImpl::UpdateAll(StateChangeCallback, Callback callback) {
  main_task_runner_->PostTask(
      FROM_HERE, base::BindOnce(std::move(callback), Result::kServiceFailed));
}
void UpdateServiceImplImpl::Install(const RegistrationRequest&,
                                    const std::string&, const std::string&,
                                    Priority, const std::string&,
                                    StateChangeCallback, Callback callback) {
  main_task_runner_->PostTask(
      FROM_HERE, base::BindOnce(std::move(callback), Result::kServiceFailed));
}
void UpdateServiceImplImpl::CancelInstalls(const std::string& app_id) {
  auto [begin, end] = cancellation_callbacks_.equal_range(app_id);
  for (auto it = begin; it != end; ++it) it->second.Run();
}
void UpdateServiceImplImpl::RunInstaller(
    const std::string& app_id, const base::FilePath& installer_path,
    const std::string& install_args, const std::string& install_data,
    const std::string& install_settings, const std::string& language,
    StateChangeCallback state_update, Callback callback) {
  RunInstallerImpl(app_id, installer_path, install_args, install_data,
                   install_settings, language, std::move(state_update),
                   std::move(callback));
}
void UpdateServiceImplImpl::GetUpdaterState(
    base::OnceCallback<void(const UpdaterStateSummary&)> callback) {
  main_task_runner_->PostTask(
      FROM_HERE, base::BindOnce(std::move(callback), UpdaterStateSummary()));
}
void UpdateServiceImplImpl::GetPoliciesJson(
    base::OnceCallback<void(const std::string&)> callback) {
  main_task_runner_->PostTask(
      FROM_HERE, base::BindOnce(std::move(callback), std::string("{}")));
}
void UpdateServiceImplImpl::AddPeriodicTasks(
    std::vector<base::OnceClosure> tasks) {
  const bool was_empty = tasks_.empty();
  for (base::OnceClosure& task : tasks) tasks_.push_back(std::move(task));
  if (was_empty && !tasks_.empty()) TaskStart();
}
void UpdateServiceImplImpl::TaskStart() {
  main_task_runner_->PostDelayedTask(FROM_HERE, std::move(tasks_.front()),
                                     config_->RandomizedStartDelay());
}
void UpdateServiceImplImpl::TaskDone() {
  tasks_.pop_front();
  if (!tasks_.empty()) TaskStart();
}

}  // namespace updater
