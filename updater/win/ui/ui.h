#ifndef UPDATER_WIN_UI_UI_H_
#define UPDATER_WIN_UI_UI_H_

// The dialog base of the classic install window and its completion page,
// and the sink through which the windows hand the user's choices to the
// install mode.

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "updater/win/ui/owner_draw_controls.h"
#include "updater/win/ui/ui_message_loop.h"
#include "updater/win/ui/window_base.h"
#include "url/url.h"

namespace updater::ui {

// Dialog 2000 and its controls.
inline constexpr WORD kProgressDialogId = 2000;
inline constexpr int kCaptionStripId = 2001;
inline constexpr int kHelpButtonId = 2002;
inline constexpr int kCloseButtonId = 2003;
inline constexpr int kRestartNowButtonId = 2004;
inline constexpr int kRestartLaterButtonId = 2005;
inline constexpr int kProgressBarId = 2006;
inline constexpr int kStatusTextId = 2008;
inline constexpr int kSpareText1Id = 2009;
inline constexpr int kSpareText2Id = 2010;
inline constexpr int kCompletionTextId = 2011;
inline constexpr int kErrorTextId = 2012;
inline constexpr int kErrorPictureId = 2013;
inline constexpr int kAppLogoId = 2014;
inline constexpr WORD kProgramIconId = 101;

// Implemented by the install mode; called on the user-interface thread.
class ProgressWindowEvents {
 public:
  virtual ~ProgressWindowEvents() = default;
  // A window was closed by CloseWindow.
  virtual void DoClose() = 0;
  // Ends the user-interface loop.
  virtual void DoExit() = 0;
  virtual bool DoLaunchBrowser(const std::string& url) = 0;
  virtual bool DoRestartBrowser(bool restart_all_browsers,
                                const std::vector<url::Url>& urls) = 0;
  virtual bool DoReboot() = 0;
  virtual void DoCancel() = 0;
};

struct ControlAttributes {
  bool is_ignore_entry;
  bool is_visible;
  bool is_enabled;
  bool is_button;
  bool is_default;
};

inline constexpr ControlAttributes kVisibleTextAttributes = {false, true, true,
                                                             false, false};
inline constexpr ControlAttributes kDefaultActiveButtonAttributes = {
    false, true, true, true, true};
inline constexpr ControlAttributes kDisabledButtonAttributes = {
    false, false, false, true, false};
inline constexpr ControlAttributes kNonDefaultActiveButtonAttributes = {
    false, true, true, true, false};
inline constexpr ControlAttributes kVisibleImageAttributes = {
    false, true, false, false, false};
inline constexpr ControlAttributes kDisabledNonButtonAttributes = {
    false, false, false, false, false};

// The common dialog of the install windows: title, icon, fonts, colours,
// drawn caption and progress bar; Escape and closing go to
// MaybeCloseWindow. A filter of the message loop for keyboard navigation.
// The object must outlive its window.
class InstallerWindow : public DialogWindow, public MessageFilter {
 public:
  // `message_loop` must outlive the window.
  InstallerWindow(WORD dialog_id, UiMessageLoop* message_loop, HWND parent,
                  std::wstring language);
  ~InstallerWindow() override;

  virtual HRESULT Initialize();
  virtual void Show();
  // True when the window was closed.
  virtual bool MaybeCloseWindow() = 0;

  virtual void SetEventSink(ProgressWindowEvents* events_sink) {
    events_sink_ = events_sink;
  }
  void set_bundle_name(const std::wstring& bundle_name) {
    bundle_name_ = bundle_name;
  }
  const std::wstring& bundle_name() const { return bundle_name_; }
  const std::wstring& language() const { return language_; }
  bool is_complete() const { return is_complete_; }
  OwnerDrawProgressBar* progress_bar() { return &progress_bar_; }
  CaptionBar* caption_bar() { return caption_bar_.get(); }

  // MessageFilter:
  bool PreTranslateMessage(MSG* message) override;

 protected:
  void InitializeDialog();
  void SetControlAttributes(int control_id,
                            const ControlAttributes& attributes);
  HRESULT CloseWindow();
  // Marks the window complete and enables closing; false (after asking the
  // sink to exit) when the window is gone.
  bool OnComplete();
  HRESULT EnableClose(bool enable);
  void HideAllChildren();
  void CenterOnScreen();

  bool OnMessage(UINT message, WPARAM wparam, LPARAM lparam,
                 LRESULT* result) override;

 private:
  void SetFontOnDescendants(HFONT font, bool redraw);
  void OnDpiChanged(WPARAM wparam, LPARAM lparam);

  const WORD dialog_id_;
  UiMessageLoop* const message_loop_;
  const HWND parent_;
  const std::wstring language_;
  bool is_complete_ = false;
  ProgressWindowEvents* events_sink_ = nullptr;
  std::wstring bundle_name_;
  HICON big_icon_ = nullptr;
  HFONT default_font_ = nullptr;
  HFONT large_font_ = nullptr;
  HFONT medium_font_ = nullptr;
  COLORREF text_color_ = 0;
  COLORREF background_color_ = 0;
  HBRUSH background_brush_ = nullptr;
  std::unique_ptr<CaptionBar> caption_bar_;
  OwnerDrawProgressBar progress_bar_;
};

// Adds the last page: a success or error text with its picture, "Help"
// (which opens the help address) and "Close".
class CompletionWindow : public InstallerWindow {
 public:
  CompletionWindow(WORD dialog_id, DWORD control_classes,
                   UiMessageLoop* message_loop, HWND parent,
                   std::wstring language);

  HRESULT Initialize() override;
  bool MaybeCloseWindow() override;
  void SetEventSink(ProgressWindowEvents* events_sink) override;

  // Shows the page; `text` must not be empty.
  void DisplayCompletionDialog(bool is_success, const std::wstring& text,
                               const std::string& help_url);
  const std::string& help_url() const { return help_url_; }

 protected:
  bool OnMessage(UINT message, WPARAM wparam, LPARAM lparam,
                 LRESULT* result) override;
  ProgressWindowEvents* completion_events_sink() const { return events_sink_; }

 private:
  std::string help_url_;
  ProgressWindowEvents* events_sink_ = nullptr;
  const DWORD control_classes_;
};

}  // namespace updater::ui

#endif  // UPDATER_WIN_UI_UI_H_
