/*
 * Declares the install progress window, which listens to progress callbacks and then becomes a
 * final page with close, help or restart buttons. Observer callbacks move cur_state_ to a matching
 * state and update the status text and progress bar. OnComplete picks the final state from the
 * summary's apps. The events sink receives the user's choices: cancel, restart or help. state()
 * exposes the current state so tests can check transitions.
 */
#ifndef UPDATER_WIN_UI_PROGRESS_WND_H_
#define UPDATER_WIN_UI_PROGRESS_WND_H_

// The classic install window: progress through thirteen states, each of
// which fixes the visible, enabled and default controls, and the final
// page (success, error with help, or a restart offer).

#include <string>
#include <vector>

#include "updater/win/ui/progress_observer.h"
#include "updater/win/ui/ui.h"
#include "url/url.h"

namespace updater::ui {

class ProgressWnd : public CompletionWindow, public ProgressObserver {
 public:
  // kStateInit is 0 and the others follow in order; the kStateComplete* values name the final
  // pages.
  enum States {
    kStateInit = 0,
    kStateCheckingForUpdates,
    kStateWaitingToDownload,
    kStateDownloading,
    kStateWaitingToInstall,
    kStateInstalling,
    kStatePaused,
    kStateCompleteSuccess,
    kStateCompleteError,
    kStateCompleteRestartBrowser,
    kStateCompleteRestartAllBrowsers,
    kStateCompleteReboot,
    kStateEnd,
  };

  // Texts follow the "lang" of the running program's tag.
  explicit ProgressWnd(UiMessageLoop* message_loop);
  ~ProgressWnd() override;

  void SetEventSink(ProgressWindowEvents* events_sink) override;
  bool MaybeCloseWindow() override;

  int state() const { return cur_state_; }

  // ProgressObserver:
  void OnCheckingForUpdates() override;
  void OnUpdateAvailable(const std::string& app_id,
                         const std::wstring& app_name,
                         const base::Version& version) override;
  void OnWaitingToDownload(const std::string& app_id,
                           const std::wstring& app_name) override;
  void OnDownloading(const std::string& app_id, const std::wstring& app_name,
                     const std::optional<base::TimeDelta>& time_remaining,
                     int position) override;
  void OnWaitingRetryDownload(const std::string& app_id,
                              const std::wstring& app_name,
                              base::Time next_retry_time) override;
  void OnWaitingToInstall(const std::string& app_id,
                          const std::wstring& app_name) override;
  void OnInstalling(const std::string& app_id, const std::wstring& app_name,
                    const std::optional<base::TimeDelta>& time_remaining,
                    int position) override;
  void OnPause() override;
  void OnComplete(const CompletionSummary& summary) override;

 protected:
  bool OnMessage(UINT message, WPARAM wparam, LPARAM lparam,
                 LRESULT* result) override;

 private:
  void ChangeControlState();
  void SetItemText(int id, const std::wstring& text);
  void SetMarqueeMode(bool marquee);
  void DisplayRestartPage(uint32_t message_id);
  void CollectRestartUrls(const CompletionSummary& summary);
  void PaintBackground(HDC dc);
  bool OnButton(int id);

  // Stays kStateInit when callbacks arrive after the window has been destroyed, as the unit test
  // checks.
  int cur_state_ = kStateInit;
  ProgressWindowEvents* events_sink_ = nullptr;
  // Addresses gathered from the apps' post-install URLs and passed to the sink with a browser
  // restart request.
  std::vector<url::Url> restart_urls_;
  // Set on the first cancel. Later download callbacks keep the "Canceling..." text, and a second
  // Escape reports no further cancel.
  bool is_canceled_ = false;
};

}  // namespace updater::ui

#endif  // UPDATER_WIN_UI_PROGRESS_WND_H_
