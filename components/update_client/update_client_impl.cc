/*
 * Schedules update-client work as ref-counted tasks in front of a shared UpdateEngine. Update and
 * CheckForUpdate go through RunOrQueue, which starts a task only when tasks_ is empty and
 * otherwise appends it to task_queue_. Install and SendPing start at once through RunTask but
 * still enter tasks_, so queued work waits for them. Every task ends through the callback from
 * MakeTaskCallback: OnTaskComplete posts the caller's result, drops the task, and starts the queue
 * head once nothing runs and Stop has not been called. Engine state changes reach observers
 * through NotifyObservers.
 */
#include "components/update_client/update_client_impl.h"

#include <algorithm>
#include <utility>

#include "base/check.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/functional/callback_helpers.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/string_util.h"
#include "base/task/thread_pool.h"
#include "base/utf_string_conversions.h"
#include "components/update_client/configurator.h"
#include "components/update_client/task_traits.h"
#include "components/update_client/utils.h"

namespace update_client {
namespace {

// Exact, case-sensitive match by linear scan, so "B" does not match "b".
bool Contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

// The member initializers run before the body, so config_ and ping_manager_ keep their copies even
// though the body then moves the parameters into the engine. The engine reports state changes
// through a weak pointer, which the destructor invalidates so that later reports are dropped.
UpdateClientImpl::UpdateClientImpl(
    base::RefPtr<Configurator> config, base::RefPtr<PingManager> ping_manager,
    UpdateChecker::Factory update_checker_factory)
    : config_(config), ping_manager_(ping_manager) {
  update_engine_ = base::MakeRefCounted<UpdateEngine>(
      std::move(config), std::move(update_checker_factory),
      std::move(ping_manager),
      base::BindRepeating(&UpdateClientImpl::NotifyObservers,
                          weak_factory_.GetWeakPointer()));
}

UpdateClientImpl::~UpdateClientImpl() {
  // Each task callback holds a reference to this client. The queue must already be drained, either
  // by completion or by Stop. Tasks still running are only logged.
  CHECK(task_queue_.empty());
  if (!tasks_.empty()) {
    VLOG(2) << "~UpdateClientImpl"
            << ": found tasks running";
    for (const base::RefPtr<Task>& task : tasks_) {
      VLOG(2) << "task: " << task->GetType()
              << ", id: " << base::JoinStrings(task->GetIds(), ",");
    }
  }
  config_.reset();
  // Invalidating here stops the engine's bound NotifyObservers from reaching this object while it
  // is torn down.
  weak_factory_.InvalidateWeakPointers();
}

void UpdateClientImpl::AddObserver(Observer* observer) {
  observers_.AddObserver(observer);
}

void UpdateClientImpl::RemoveObserver(Observer* observer) {
  observers_.RemoveObserver(observer);
}

void UpdateClientImpl::NotifyObservers(const ComponentSnapshot& snapshot) {
  for (Observer& observer : observers_) observer.OnComponentChange(snapshot);
}

Task::Callback UpdateClientImpl::MakeTaskCallback(Callback callback) {
  // Binds a strong reference to this client and the caller's callback. The task later supplies
  // itself and its Error, which lets OnTaskComplete find it in tasks_ and remove it.
  return base::BindOnce(&UpdateClientImpl::OnTaskComplete,
                        base::RefPtr<UpdateClientImpl>(this),
                        std::move(callback));
}

base::RepeatingClosure UpdateClientImpl::Install(
    const std::string& id, CrxDataCallback crx_data_callback,
    CrxStateChangeCallback crx_state_change_callback, Callback callback) {
  // An install is refused when the id is in any running or queued task. The refusal is posted
  // rather than run, so the caller always hears back asynchronously, and the returned closure does
  // nothing.
  if (IsUpdating(id)) {
    PostToCurrentSequence(FROM_HERE, base::BindOnce(std::move(callback),
                                                    Error::UPDATE_IN_PROGRESS));
    return base::DoNothing();
  }
  base::RefPtr<Task> task = base::MakeRefCounted<TaskUpdate>(
      update_engine_, /*is_foreground=*/true, /*is_install=*/true,
      std::vector<std::string>{id}, std::move(crx_data_callback),
      std::move(crx_state_change_callback),
      MakeTaskCallback(std::move(callback)));
  // Installs skip the queue and start even while other tasks run; because they are in tasks_,
  // later updates and checks still wait for them.
  RunTask(task);
  // The closure keeps the task alive and may be run any number of times.
  return base::BindRepeating([](base::RefPtr<Task> task) { task->Cancel(); },
                             task);
}

void UpdateClientImpl::CheckForUpdate(
    const std::string& id, CrxDataCallback crx_data_callback,
    CrxStateChangeCallback crx_state_change_callback, bool is_foreground,
    Callback callback) {
  // Checks wait in the queue behind any running task, including installs and pings.
  RunOrQueue(base::MakeRefCounted<TaskCheckForUpdate>(
      update_engine_, id, std::move(crx_data_callback),
      std::move(crx_state_change_callback), is_foreground,
      MakeTaskCallback(std::move(callback))));
}

void UpdateClientImpl::Update(const std::vector<std::string>& ids,
                              CrxDataCallback crx_data_callback,
                              CrxStateChangeCallback crx_state_change_callback,
                              bool is_foreground, Callback callback) {
  // Updates are queued like checks; unlike Install, an id already running or queued is not
  // refused.
  RunOrQueue(base::MakeRefCounted<TaskUpdate>(
      update_engine_, is_foreground, /*is_install=*/false, ids,
      std::move(crx_data_callback), std::move(crx_state_change_callback),
      MakeTaskCallback(std::move(callback))));
}

void UpdateClientImpl::SendPing(const CrxComponent& crx_component,
                                const PingEventParams& ping_params,
                                Callback callback) {
  VLOG(2) << "SendPing";
  // Pings start at once like installs and count as running work.
  RunTask(base::MakeRefCounted<TaskSendPing>(
      update_engine_, crx_component, ping_params,
      MakeTaskCallback(std::move(callback))));
}

bool UpdateClientImpl::GetComponentSnapshot(const std::string& id,
                                            ComponentSnapshot& snapshot) const {
  // Delegates to the engine, which answers only while a session holding the id is registered
  // there.
  return update_engine_->GetUpdateState(id, snapshot);
}

bool UpdateClientImpl::IsUpdating(const std::string& id) const {
  // Looks in both running and queued tasks, so an id is reported from the moment it is submitted
  // until its task completes.
  for (const base::RefPtr<Task>& task : tasks_) {
    if (Contains(task->GetIds(), id)) return true;
  }
  for (const base::RefPtr<Task>& task : task_queue_) {
    if (Contains(task->GetIds(), id)) return true;
  }
  return false;
}

void UpdateClientImpl::Stop() {
  // The flag only stops OnTaskComplete from starting queued work. RunOrQueue does not read it, so
  // a task submitted while idle still runs.
  is_stopped_ = true;
  while (!task_queue_.empty()) {
    // Each queued task is removed before it is cancelled, so the queue no longer holds it while
    // its cancellation runs.
    base::RefPtr<Task> task = std::move(task_queue_.front());
    task_queue_.pop_front();
    task->Cancel();
  }
  // Cancelling may complete a task at once; walk a copy.
  const std::vector<base::RefPtr<Task>> running = tasks_;
  for (const base::RefPtr<Task>& task : running) task->Cancel();
}

void UpdateClientImpl::CleanupStaleDownloads(base::Time cutoff,
                                             base::OnceClosure callback) {
  // With any task running or queued no sweep happens, but the callback is still posted, so callers
  // always get their completion.
  if (!task_queue_.empty() || !tasks_.empty()) {
    VLOG(2) << "CleanupStaleDownloads"
            << ": skipping cleanup, tasks_: " << tasks_.size()
            << ", task_queue_: " << task_queue_.size();
    PostToCurrentSequence(FROM_HERE, std::move(callback));
    return;
  }
  // The folder pattern is the product id followed by a fixed suffix and a wildcard.
  const std::wstring pattern =
      base::Utf8ToWide(config_->GetProdId()) + L"_quiren_url_fetcher_*";
  // The sweep runs on a pool thread with blocking traits, and the callback is the reply on this
  // sequence. It runs even when no temp directory is found and the worker returns early. The sweep
  // is given the age TimeNow() minus cutoff.
  base::PostPoolTaskAndReply(FROM_HERE, kBlockingTaskTraits,
                             base::BindOnce(
                                 [](std::wstring pattern, base::Time cutoff) {
                                   base::FilePath temp;
                                   if (!base::GetSecureTempDirectory(&temp))
                                     return;
                                   SweepStaleFolders(temp, pattern,
                                                     base::TimeNow() - cutoff);
                                 },
                                 pattern, cutoff),
                             std::move(callback));
}

void UpdateClientImpl::RunOrQueue(base::RefPtr<Task> task) {
  // Only running tasks decide. With tasks_ empty the task starts even if the queue still holds
  // work left behind by Stop.
  if (!tasks_.empty()) {
    task_queue_.push_back(std::move(task));
  } else {
    RunTask(std::move(task));
  }
}

void UpdateClientImpl::RunTask(base::RefPtr<Task> task) {
  VLOG(2) << "RunTask";
  // Run is posted, not called, and the task joins tasks_ before the posted Run executes, so
  // IsUpdating sees it before it can run or complete.
  PostToCurrentSequence(
      FROM_HERE,
      base::BindOnce([](base::RefPtr<Task> task) { task->Run(); }, task));
  tasks_.push_back(std::move(task));
}

void UpdateClientImpl::OnTaskComplete(Callback callback,
                                      base::RefPtr<Task> task, Error error) {
  // The caller's callback is posted before the queue advances, so it runs before the next task's
  // posted Run.
  PostToCurrentSequence(FROM_HERE, base::BindOnce(std::move(callback), error));
  std::erase(tasks_, task);
  VLOG(2) << "OnTaskComplete"
          << ": tasks_.empty(): " << tasks_.empty()
          << ", task_queue_.empty(): " << task_queue_.empty()
          << ", error: " << static_cast<int32_t>(error);
  // At most one queued task starts here, and it then blocks the rest. Example: a runs with b and c
  // queued; a completes, b starts, and c waits for b.
  if (!is_stopped_ && tasks_.empty() && !task_queue_.empty()) {
    base::RefPtr<Task> next = std::move(task_queue_.front());
    task_queue_.pop_front();
    RunTask(std::move(next));
  }
}

base::RefPtr<UpdateClient> CreateUpdateClient(
    base::RefPtr<Configurator> config) {
  // The ping manager is built from the same configurator, and the engine creates its update
  // checkers with UpdateChecker::Create.
  auto ping_manager = base::MakeRefCounted<PingManager>(config);
  return base::MakeRefCounted<UpdateClientImpl>(
      std::move(config), std::move(ping_manager),
      base::BindRepeating(&UpdateChecker::Create));
}

}  // namespace update_client
