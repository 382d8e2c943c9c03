#ifndef UPDATER_WIN_UI_WEBVIEW2_PROGRESS_WND_H_
#define UPDATER_WIN_UI_WEBVIEW2_PROGRESS_WND_H_

// The install window that shows a built-in HTML page in the web-view
// control instead of the classic dialog. Progress reports become calls of
// the page's updateUI(); the page's "ui_ready" and "cancel_installation"
// messages come back as actions. Without the control the window stays
// empty, and closing it still ends the user-interface loop.

#include <windows.h>

#include <wrl/client.h>

#include <functional>
#include <memory>
#include <string>

#include "base/memory/weak_pointer.h"
#include "updater/win/ui/progress_observer.h"
#include "updater/win/ui/ui.h"
#include "updater/win/ui/webview2.h"
#include "updater/win/ui/window_base.h"

namespace updater::ui {

// The web view inside a parent window: environment, controller and view.
class WebViewHost {
 public:
  using CreatedCallback = std::function<void(HRESULT)>;
  using MessageCallback = std::function<void(const std::wstring&)>;

  WebViewHost();
  ~WebViewHost();

  // Starts creating the web view over `bounds` of `parent`; `created` runs
  // once the control answers. An immediate failure is returned (and
  // `created` does not run).
  HRESULT Create(HWND parent, const RECT& bounds, CreatedCallback created);
  void SetMessageCallback(MessageCallback callback);
  void SetBounds(const RECT& bounds);
  bool has_web_view() const { return web_view_ != nullptr; }
  HRESULT Navigate(const std::wstring& uri);
  HRESULT ExecuteScript(const std::wstring& script);

 private:
  HRESULT OnEnvironmentCreated(HRESULT result,
                               webview2::ICoreWebView2Environment* environment);
  HRESULT OnControllerCreated(HRESULT result,
                              webview2::ICoreWebView2Controller* controller);
  void OnWebMessage(webview2::ICoreWebView2WebMessageReceivedEventArgs* args);

  HWND parent_ = nullptr;
  RECT bounds_ = {};
  CreatedCallback created_;
  MessageCallback message_callback_;
  Microsoft::WRL::ComPtr<webview2::ICoreWebView2Environment> environment_;
  Microsoft::WRL::ComPtr<webview2::ICoreWebView2Controller> controller_;
  Microsoft::WRL::ComPtr<webview2::ICoreWebView2> web_view_;
  EventRegistrationToken message_token_ = {};
  base::WeakPointerFactory<WebViewHost> weak_factory_{this};
};

class WebView2ProgressWnd : public CustomWindow, public ProgressObserver {
 public:
  WebView2ProgressWnd();
  ~WebView2ProgressWnd() override;

  void SetEventSink(ProgressWindowEvents* events_sink) {
    events_sink_ = events_sink;
  }
  void set_bundle_name(const std::wstring& bundle_name) {
    bundle_name_ = bundle_name;
  }
  // Creates and shows the window; false when it could not be created.
  bool Create();
  void UpdatePage(const std::string& status, int position, bool marquee);
  bool page_ready() const { return page_ready_; }

  // ProgressObserver:
  void OnCheckingForUpdates() override;
  void OnUpdateAvailable(const std::string&, const std::wstring&,
                         const base::Version&) override {}
  void OnWaitingToDownload(const std::string&, const std::wstring&) override {}
  void OnDownloading(const std::string& app_id, const std::wstring& app_name,
                     const std::optional<base::TimeDelta>& time_remaining,
                     int position) override;
  void OnWaitingRetryDownload(const std::string&, const std::wstring&,
                              base::Time) override {}
  void OnWaitingToInstall(const std::string&, const std::wstring&) override {}
  void OnInstalling(const std::string& app_id, const std::wstring& app_name,
                    const std::optional<base::TimeDelta>& time_remaining,
                    int position) override;
  void OnPause() override {}
  void OnComplete(const CompletionSummary& summary) override;

 private:
  bool OnMessage(UINT message, WPARAM wparam, LPARAM lparam,
                 LRESULT* result) override;
  void OnWebViewCreated(HRESULT result);
  void OnPageMessage(const std::wstring& message);

  std::unique_ptr<WebViewHost> host_;
  ProgressWindowEvents* events_sink_ = nullptr;
  std::wstring bundle_name_;
  bool page_ready_ = false;
  base::WeakPointerFactory<WebView2ProgressWnd> weak_factory_{this};
};

// The page's script call for a report. The status is written as a script
// string literal: an app name cannot end the literal and run code.
std::string MakeUpdateUiScript(const std::string& status, int position,
                               bool marquee);

// The built-in page as a data: address.
std::wstring GetProgressPageUri();

}  // namespace updater::ui

#endif  // UPDATER_WIN_UI_WEBVIEW2_PROGRESS_WND_H_
