#include "components/update_client/pipeline.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/functional/callback_helpers.h"
#include "base/location.h"
#include "base/task/sequenced_task_runner.h"
#include "components/update_client/configurator.h"
#include "components/update_client/crx_cache.h"

namespace update_client {

Cancellation::Cancellation() = default;
Cancellation::~Cancellation() = default;

void Cancellation::Cancel() {
  cancelled_ = true;
  if (base::OnceClosure cancel = std::move(cancel_)) std::move(cancel).Run();
}

void Cancellation::OnCancel(base::OnceClosure callback) {
  if (cancelled_) {
    if (callback) std::move(callback).Run();
    return;
  }
  cancel_ = std::move(callback);
}

void Cancellation::Clear() { cancel_.Reset(); }

// Until the operations exist, an app with an update gets a chain whose only
// step fails as an operation the engine does not know.
void MakePipeline(base::RefPtr<Configurator> /*config*/,
                  AvailableSpaceCallback /*get_available_space*/,
                  bool /*is_foreground*/, const std::string& /*session_id*/,
                  base::RefPtr<CrxCache> /*crx_cache*/, int32_t /*crx_format*/,
                  const std::string& /*app_id*/,
                  const std::vector<uint8_t>& /*pk_hash*/,
                  const std::string& /*install_data_index*/,
                  base::RefPtr<CrxInstaller> /*installer*/,
                  PipelineStateCallback /*state_callback*/,
                  PipelineEventCallback event_callback,
                  DownloadProgressCallback /*download_progress_callback*/,
                  InstallProgressCallback /*install_progress_callback*/,
                  InstallerResultCallback /*installer_result_callback*/,
                  base::RefPtr<ActionHandler> /*action_handler*/,
                  const UpdateResponse::App& app,
                  base::OnceCallback<void(PipelineResult)> callback) {
  PipelineResult result;
  if (app.status == "noupdate") {
    result = CategorizedError();
  } else if (app.status != "ok") {
    result = CategorizedError{ErrorCategory::kUpdateCheck, 0, 0};
  } else {
    result = base::BindOnce(
        [](PipelineEventCallback event_callback,
           base::OnceCallback<void(const CategorizedError&)> final_callback)
            -> base::OnceClosure {
          const CategorizedError error{
              ErrorCategory::kUpdateCheck,
              static_cast<int32_t>(ProtocolError::UNKNOWN_OPERATION), 0};
          event_callback.Run(MakeOperationEvent(error, 64));
          base::GetCurrentSequencedTaskRunner()->PostTask(
              FROM_HERE, base::BindOnce(std::move(final_callback), error));
          return base::OnceClosure(base::DoNothing());
        },
        std::move(event_callback));
  }
  base::GetCurrentSequencedTaskRunner()->PostTask(
      FROM_HERE, base::BindOnce(std::move(callback), std::move(result)));
}

base::ValueDict MakeOperationEvent(const CategorizedError& error,
                                   int32_t event_type) {
  base::ValueDict event;
  event.SetInt("eventtype", event_type);
  event.SetInt("eventresult", error.category == ErrorCategory::kNone ? 1 : 0);
  if (error.category != ErrorCategory::kNone) {
    event.SetInt("errorcat", static_cast<int32_t>(error.category));
  }
  if (error.code != 0) event.SetInt("errorcode", error.code);
  if (error.extra != 0) event.SetInt("extracode1", error.extra);
  return event;
}

base::ValueDict MakeOperationResultEvent(const OperationResult& result,
                                         int32_t event_type) {
  const CategorizedError* error = std::get_if<CategorizedError>(&result);
  return MakeOperationEvent(error ? *error : CategorizedError(), event_type);
}

}  // namespace update_client
