/*
 * Implements the three task kinds by forwarding Run to the matching UpdateEngine method. Each
 * delivers its result to the completion callback, posted on the current sequence, with a reference
 * to the task. Each completion callback is moved out the first time it is used, so later results
 * or cancellations find it empty and are dropped. TaskUpdate cancels through a closure the engine
 * returns, TaskCheckForUpdate only by reporting before Run, and TaskSendPing by reporting at once.
 */
#include "components/update_client/task.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/functional/callback_helpers.h"
#include "base/location.h"
#include "base/logging.h"
#include "components/update_client/utils.h"

namespace update_client {

// cancel_callback_ starts as a no-op, so Cancel before Run has a closure to run.
TaskUpdate::TaskUpdate(base::RefPtr<UpdateEngine> update_engine,
                       bool is_foreground, bool is_install,
                       const std::vector<std::string>& ids,
                       CrxDataCallback crx_data_callback,
                       StateChangeCallback state_callback, Callback callback)
    : update_engine_(std::move(update_engine)),
      is_foreground_(is_foreground),
      is_install_(is_install),
      ids_(ids),
      crx_data_callback_(std::move(crx_data_callback)),
      state_callback_(std::move(state_callback)),
      callback_(std::move(callback)),
      cancel_callback_(base::DoNothing()) {}

TaskUpdate::~TaskUpdate() = default;

void TaskUpdate::Run() {
  // An empty id list is rejected without contacting the engine.
  if (ids_.empty()) {
    TaskComplete(Error::INVALID_ARGUMENT);
    return;
  }
  // A Cancel that came before Run is honored here, because the no-op cancel closure could not stop
  // anything.
  if (cancelled_) {
    TaskComplete(Error::UPDATE_CANCELED);
    return;
  }
  // The engine's completion holds a reference that keeps the task alive until the engine reports.
  // The returned closure replaces the no-op, so a later Cancel reaches the engine.
  cancel_callback_ = update_engine_->Update(
      is_foreground_, is_install_, ids_, crx_data_callback_, state_callback_,
      base::BindOnce(&TaskUpdate::TaskComplete,
                     base::RefPtr<TaskUpdate>(this)));
}

void TaskUpdate::Cancel() {
  cancelled_ = true;
  cancel_callback_.Run();
}

void TaskUpdate::TaskComplete(Error error) {
  // The callback is moved into the posted task, so a second completion, such as the engine's
  // answer after a cancellation, stops here.
  if (!callback_) return;
  PostToCurrentSequence(
      FROM_HERE,
      base::BindOnce(std::move(callback_), base::RefPtr<Task>(this), error));
}

TaskCheckForUpdate::TaskCheckForUpdate(base::RefPtr<UpdateEngine> update_engine,
                                       const std::string& id,
                                       CrxDataCallback crx_data_callback,
                                       StateChangeCallback state_callback,
                                       bool is_foreground, Callback callback)
    : update_engine_(std::move(update_engine)),
      id_(id),
      crx_data_callback_(std::move(crx_data_callback)),
      state_callback_(std::move(state_callback)),
      is_foreground_(is_foreground),
      callback_(std::move(callback)) {}

TaskCheckForUpdate::~TaskCheckForUpdate() = default;

void TaskCheckForUpdate::Run() {
  // An empty callback means Cancel already reported, so the engine is not asked.
  if (!callback_) return;
  // The callback moves into the engine's completion, which posts it on. After this, Cancel finds
  // callback_ empty and does nothing.
  update_engine_->CheckForUpdate(
      is_foreground_, id_, crx_data_callback_, state_callback_,
      base::BindOnce(
          [](Callback callback, base::RefPtr<Task> task, Error error) {
            PostToCurrentSequence(
                FROM_HERE,
                base::BindOnce(std::move(callback), std::move(task), error));
          },
          std::move(callback_), base::RefPtr<Task>(this)));
}

void TaskCheckForUpdate::Cancel() {
  if (!callback_) return;
  PostToCurrentSequence(
      FROM_HERE, base::BindOnce(std::move(callback_), base::RefPtr<Task>(this),
                                Error::UPDATE_CANCELED));
}

TaskSendPing::TaskSendPing(base::RefPtr<UpdateEngine> update_engine,
                           const CrxComponent& crx_component,
                           const PingEventParams& ping_params,
                           Callback callback)
    : update_engine_(std::move(update_engine)),
      crx_component_(crx_component),
      ping_params_(ping_params),
      callback_(std::move(callback)) {}

TaskSendPing::~TaskSendPing() = default;

void TaskSendPing::Run() {
  // A ping without an app id is rejected before reaching the engine.
  if (crx_component_.app_id.empty()) {
    TaskComplete(Error::INVALID_ARGUMENT);
    return;
  }
  update_engine_->SendPing(crx_component_, ping_params_,
                           base::BindOnce(&TaskSendPing::TaskComplete,
                                          base::RefPtr<TaskSendPing>(this)));
}

// Reports UPDATE_CANCELED at once; the engine is not asked to stop.
void TaskSendPing::Cancel() { TaskComplete(Error::UPDATE_CANCELED); }

void TaskSendPing::TaskComplete(Error error) {
  VLOG(2) << "TaskComplete";
  // A ping cancelled by Stop answers at once; the engine's later answer is
  // dropped here.
  if (!callback_) return;
  PostToCurrentSequence(
      FROM_HERE,
      base::BindOnce(std::move(callback_), base::RefPtr<Task>(this), error));
}

}  // namespace update_client
