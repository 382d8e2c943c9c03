/*
 * Turns each progress callback into a closure posted to a UiClosureQueue, so the ProgressObserver
 * is called when the queue runs that closure rather than during the forwarder's own call. Each
 * method binds the observer pointer together with copies of its arguments, so strings, versions
 * and the summary stay valid after the caller's objects are gone. Neither the queue nor the
 * observer is owned.
 */
#include "updater/win/ui/install_observer_forwarder.h"

#include "base/functional/bind.h"

namespace updater::ui {

// Both pointers must outlive every closure posted through this forwarder.
InstallObserverForwarder::InstallObserverForwarder(UiClosureQueue* queue,
                                                   ProgressObserver* observer)
    : queue_(queue), observer_(observer) {}

void InstallObserverForwarder::OnCheckingForUpdates() {
  // Nothing is done here but posting, so the observer sees the call only once the queue runs it.
  queue_->Post(base::BindOnce(
      [](ProgressObserver* observer) { observer->OnCheckingForUpdates(); },
      observer_));
}

void InstallObserverForwarder::OnUpdateAvailable(const std::string& app_id,
                                                 const std::wstring& app_name,
                                                 const base::Version& version) {
  queue_->Post(base::BindOnce(
      [](ProgressObserver* observer, const std::string& app_id,
         const std::wstring& app_name, const base::Version& version) {
        observer->OnUpdateAvailable(app_id, app_name, version);
      },
      observer_, app_id, app_name, version));
}

// The time remaining and the position are copied as they are, so an empty optional reaches the
// observer still empty.
void InstallObserverForwarder::OnDownloading(
    const std::string& app_id, const std::wstring& app_name,
    const std::optional<base::TimeDelta>& time_remaining, int position) {
  queue_->Post(base::BindOnce(
      [](ProgressObserver* observer, const std::string& app_id,
         const std::wstring& app_name,
         const std::optional<base::TimeDelta>& time_remaining, int position) {
        observer->OnDownloading(app_id, app_name, time_remaining, position);
      },
      observer_, app_id, app_name, time_remaining, position));
}

void InstallObserverForwarder::OnWaitingToInstall(
    const std::string& app_id, const std::wstring& app_name) {
  queue_->Post(base::BindOnce(
      [](ProgressObserver* observer, const std::string& app_id,
         const std::wstring& app_name) {
        observer->OnWaitingToInstall(app_id, app_name);
      },
      observer_, app_id, app_name));
}

void InstallObserverForwarder::OnInstalling(
    const std::string& app_id, const std::wstring& app_name,
    const std::optional<base::TimeDelta>& time_remaining, int position) {
  queue_->Post(base::BindOnce(
      [](ProgressObserver* observer, const std::string& app_id,
         const std::wstring& app_name,
         const std::optional<base::TimeDelta>& time_remaining, int position) {
        observer->OnInstalling(app_id, app_name, time_remaining, position);
      },
      observer_, app_id, app_name, time_remaining, position));
}

// The summary is copied into the closure, so the caller may destroy its own copy right after this
// returns.
void InstallObserverForwarder::OnComplete(const CompletionSummary& summary) {
  queue_->Post(base::BindOnce(
      [](ProgressObserver* observer, const CompletionSummary& summary) {
        observer->OnComplete(summary);
      },
      observer_, summary));
}

}  // namespace updater::ui
