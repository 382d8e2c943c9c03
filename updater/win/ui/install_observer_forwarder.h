#ifndef UPDATER_WIN_UI_INSTALL_OBSERVER_FORWARDER_H_
#define UPDATER_WIN_UI_INSTALL_OBSERVER_FORWARDER_H_

// The install mode's side of a progress window: an observer used on the
// install logic's sequence that carries each report, with copies of its
// arguments, to the window's observer on the user-interface thread.

#include "updater/win/ui/progress_observer.h"
#include "updater/win/ui/ui_closure_queue.h"

namespace updater::ui {

class InstallObserverForwarder : public ProgressObserver {
 public:
  // `queue` and `observer` must outlive every report posted; `observer` is
  // called only on the queue's thread.
  InstallObserverForwarder(UiClosureQueue* queue, ProgressObserver* observer);

  void OnCheckingForUpdates() override;
  void OnUpdateAvailable(const std::string& app_id,
                         const std::wstring& app_name,
                         const base::Version& version) override;
  // The install mode never reports these three.
  void OnWaitingToDownload(const std::string&, const std::wstring&) override {}
  void OnWaitingRetryDownload(const std::string&, const std::wstring&,
                              base::Time) override {}
  void OnPause() override {}
  void OnDownloading(const std::string& app_id, const std::wstring& app_name,
                     const std::optional<base::TimeDelta>& time_remaining,
                     int position) override;
  void OnWaitingToInstall(const std::string& app_id,
                          const std::wstring& app_name) override;
  void OnInstalling(const std::string& app_id, const std::wstring& app_name,
                    const std::optional<base::TimeDelta>& time_remaining,
                    int position) override;
  void OnComplete(const CompletionSummary& summary) override;

 private:
  UiClosureQueue* const queue_;
  ProgressObserver* const observer_;
};

}  // namespace updater::ui

#endif  // UPDATER_WIN_UI_INSTALL_OBSERVER_FORWARDER_H_
