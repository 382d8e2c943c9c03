/*
 * Implements the shared base for the installer's dialog windows and the completion layer on top of
 * it. InstallerWindow creates the dialog from a template, registers with the UI message loop for
 * dialog key handling, centres and shows it, sets fonts, colours and the caption bar, and owns the
 * fonts, icon and brush it creates. CompletionWindow adds common-control setup, the hidden first
 * layout on WM_INITDIALOG, and the success or error page with Close and Help. Closing goes through
 * CloseWindow, which reports DoClose. The final WM_NCDESTROY unregisters from the loop and reports
 * DoExit once the window has completed.
 */
#include "updater/win/ui/ui.h"

#include <commctrl.h>
#include <uxtheme.h>

#include <algorithm>

#include "base/check.h"
#include "base/logging.h"
#include "updater/win/ui/l10n_util.h"
#include "updater/win/ui/ui_util.h"

namespace updater::ui {
namespace {

// These fixed colours are used unless high contrast is on, in which case system colours replace
// them.
constexpr COLORREF kTextColor = RGB(41, 41, 41);
constexpr COLORREF kBackgroundColor = RGB(251, 251, 251);

// A "Segoe UI" font of `tenths` tenths of a point at the screen's DPI.
HFONT CreatePointFont(int tenths) {
  HDC screen = ::GetDC(nullptr);
  const int pixels_per_inch = ::GetDeviceCaps(screen, LOGPIXELSY);
  ::ReleaseDC(nullptr, screen);
  LOGFONTW font = {};
  // Tenths of a point over 720 tenths per inch: 90 tenths at 96 DPI gives -MulDiv(96, 90, 720) =
  // -12 pixels. The negative height asks for character height rather than cell height.
  font.lfHeight = -::MulDiv(pixels_per_inch, tenths, 720);
  ::lstrcpynW(font.lfFaceName, L"Segoe UI", LF_FACESIZE);
  return ::CreateFontIndirectW(&font);
}

// Deletes the font already in the slot before storing the new one, so each slot holds at most one
// font it created.
void ReplaceFont(HFONT* slot, HFONT font) {
  if (*slot) ::DeleteObject(*slot);
  *slot = font;
}

// Carries the font and the redraw flag through the single LPARAM. It lives on the caller's stack,
// which is enough because EnumChildWindows returns only after the last callback.
struct FontChange {
  HFONT font;
  bool redraw;
};

// EnumChildWindows visits nested descendants as well as direct children; returning TRUE keeps it
// going.
BOOL CALLBACK SetFontProc(HWND child, LPARAM lparam) {
  const auto* change = reinterpret_cast<const FontChange*>(lparam);
  ::SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(change->font),
                 change->redraw);
  return TRUE;
}

BOOL CALLBACK HideProc(HWND child, LPARAM) {
  ::ShowWindow(child, SW_HIDE);
  return TRUE;
}

// Empty theme names turn visual styles off for flat buttons, so they draw without the theme.
BOOL CALLBACK UnthemeFlatProc(HWND child, LPARAM) {
  if (::GetWindowLongPtrW(child, GWL_STYLE) & BS_FLAT) {
    ::SetWindowTheme(child, L"", L"");
  }
  return TRUE;
}

// Every \r becomes \n, so "a\r\nb" turns into "a\n\nb", with two line breaks.
std::wstring NormalizeLineBreaks(const std::wstring& text) {
  std::wstring normalized = text;
  std::replace(normalized.begin(), normalized.end(), L'\r', L'\n');
  return normalized;
}

}  // namespace

InstallerWindow::InstallerWindow(WORD dialog_id, UiMessageLoop* message_loop,
                                 HWND parent, std::wstring language)
    : dialog_id_(dialog_id),
      message_loop_(message_loop),
      parent_(parent),
      language_(std::move(language)) {
  // Initialize and WM_NCDESTROY use the loop without checking it, so a null loop is refused up
  // front.
  CHECK(message_loop_);
}

InstallerWindow::~InstallerWindow() {
  // The window must be destroyed before the object, because WM_NCDESTROY is what removes this
  // object from the loop's filters.
  CHECK(!hwnd() || !::IsWindow(hwnd()));
  caption_bar_.reset();
  if (default_font_) ::DeleteObject(default_font_);
  if (large_font_) ::DeleteObject(large_font_);
  if (medium_font_) ::DeleteObject(medium_font_);
  if (big_icon_) ::DestroyIcon(big_icon_);
  if (background_brush_) ::DeleteObject(background_brush_);
}

HRESULT InstallerWindow::Initialize() {
  if (!CreateFromTemplate(dialog_id_, parent_)) {
    // The caller logs the answer: the system's reason names the cause.
    const DWORD error = ::GetLastError();
    // Some failures leave no last error; E_FAIL keeps the result a failure in that case.
    return error != ERROR_SUCCESS ? HRESULT_FROM_WIN32(error) : E_FAIL;
  }
  // Registered only after creation succeeds, so PreTranslateMessage always has a window to work
  // with.
  message_loop_->AddMessageFilter(this);
  return S_OK;
}

void InstallerWindow::Show() {
  // Does nothing without a live window or when the window is already visible, so a repeated Show
  // does not recentre a window the user has moved.
  if (!hwnd() || !::IsWindow(hwnd()) || ::IsWindowVisible(hwnd())) return;
  CenterOnScreen();
  ::ShowWindow(hwnd(), SW_SHOWNORMAL);
  // Windows may refuse the foreground switch. The window is shown anyway, so only a warning is
  // logged.
  if (!::SetForegroundWindow(hwnd())) {
    PLOG(WARNING) << "Show: ::SetForegroundWindow failed";
  }
}

bool InstallerWindow::PreTranslateMessage(MSG* message) {
  // IsDialogMessageW provides the dialog keys: Tab moves focus, Enter presses the default button
  // and Escape sends IDCANCEL. True means the message was consumed.
  return hwnd() && ::IsDialogMessageW(hwnd(), message);
}

void InstallerWindow::CenterOnScreen() {
  RECT window;
  ::GetWindowRect(hwnd(), &window);
  const int width = window.right - window.left;
  const int height = window.bottom - window.top;
  HWND owner = ::GetWindow(hwnd(), GW_OWNER);
  MONITORINFO monitor = {};
  monitor.cbSize = sizeof(monitor);
  ::GetMonitorInfoW(::MonitorFromWindow(hwnd(), MONITOR_DEFAULTTONEAREST),
                    &monitor);
  const RECT area = monitor.rcWork;
  RECT center = area;
  // Centres on an owner that is visible and not minimised; otherwise centres on the nearest
  // monitor's work area.
  if (owner && ::IsWindowVisible(owner) && !::IsIconic(owner)) {
    ::GetWindowRect(owner, &center);
  }
  int left = (center.left + center.right) / 2 - width / 2;
  int top = (center.top + center.bottom) / 2 - height / 2;
  // Clamps the window into the work area, and the left and top edges win when the window is bigger
  // than the area. Example: area 0..1920, width 600, centre 1900 gives left 1600, clamped to
  // 1920-600 = 1320.
  left = std::max<int>(area.left, std::min<int>(left, area.right - width));
  top = std::max<int>(area.top, std::min<int>(top, area.bottom - height));
  ::SetWindowPos(hwnd(), nullptr, left, top, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void InstallerWindow::HideAllChildren() {
  ::EnumChildWindows(hwnd(), &HideProc, 0);
}

void InstallerWindow::SetFontOnDescendants(HFONT font, bool redraw) {
  FontChange change = {font, redraw};
  ::EnumChildWindows(hwnd(), &SetFontProc, reinterpret_cast<LPARAM>(&change));
}

// Called from WM_INITDIALOG; later handlers rely on the fonts, brush and caption bar it creates.
void InstallerWindow::InitializeDialog() {
  ::SetWindowTextW(hwnd(),
                   GetInstallerDisplayName(bundle_name_, language_).c_str());
  CenterOnScreen();

  HICON icon = nullptr;
  // The previous big icon is destroyed only when a new one was obtained.
  if (SUCCEEDED(SetWindowIcon(hwnd(), kProgramIconId, &icon))) {
    if (big_icon_) ::DestroyIcon(big_icon_);
    big_icon_ = icon;
  }

  if (HMENU menu = ::GetSystemMenu(hwnd(), FALSE)) {
    ::EnableMenuItem(menu, SC_MAXIMIZE, MF_BYCOMMAND | MF_GRAYED);
  } else {
    VLOG(2) << "Failed to find system menu";
  }

  progress_bar_.Subclass(::GetDlgItem(hwnd(), kProgressBarId));

  // Every child gets the 9-point font first. The status, spare and completion texts then get 15
  // points, and the error text gets 11. The first pass skips the redraw.
  ReplaceFont(&default_font_, CreatePointFont(90));
  SetFontOnDescendants(default_font_, false);
  ReplaceFont(&large_font_, CreatePointFont(150));
  for (int id : {kStatusTextId, kSpareText1Id, kCompletionTextId}) {
    ::SendDlgItemMessageW(hwnd(), id, WM_SETFONT,
                          reinterpret_cast<WPARAM>(large_font_), TRUE);
  }
  ReplaceFont(&medium_font_, CreatePointFont(110));
  ::SendDlgItemMessageW(hwnd(), kErrorTextId, WM_SETFONT,
                        reinterpret_cast<WPARAM>(medium_font_), TRUE);

  caption_bar_ = std::make_unique<CaptionBar>();
  caption_bar_->Create(hwnd());

  // The brush is made once; a second InitializeDialog on the same object would trip this CHECK.
  CHECK(!background_brush_);
  text_color_ = kTextColor;
  background_color_ = kBackgroundColor;
  background_brush_ = ::CreateSolidBrush(background_color_);

  ::EnumChildWindows(hwnd(), &UnthemeFlatProc, 0);
}

void InstallerWindow::SetControlAttributes(
    int control_id, const ControlAttributes& attributes) {
  // An ignore entry leaves the control exactly as it was.
  if (attributes.is_ignore_entry) return;
  HWND control = ::GetDlgItem(hwnd(), control_id);
  CHECK(control);
  ::ShowWindow(control, attributes.is_visible ? SW_SHOW : SW_HIDE);
  ::EnableWindow(control, attributes.is_enabled);
  if (attributes.is_button && attributes.is_default) {
    ::SendMessageW(hwnd(), WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(control),
                   TRUE);
    // BS_DEFPUSHBUTTON is added by hand. A style that reads as zero is taken as a failed read, and
    // nothing is written.
    const LONG_PTR style = ::GetWindowLongPtrW(control, GWL_STYLE);
    if (style) {
      ::SetWindowLongPtrW(control, GWL_STYLE, style | BS_DEFPUSHBUTTON);
    }
  }
}

HRESULT InstallerWindow::CloseWindow() {
  HRESULT hr = S_OK;
  if (!::DestroyWindow(hwnd())) {
    const DWORD error = ::GetLastError();
    hr = error ? HRESULT_FROM_WIN32(error) : E_FAIL;
  }
  // DoClose is reported even when DestroyWindow fails, and the HRESULT carries the failure; a zero
  // error code maps to E_FAIL.
  if (events_sink_) events_sink_->DoClose();
  return hr;
}

bool InstallerWindow::OnComplete() {
  // A window that is already gone gets no WM_NCDESTROY, so exit is reported here and callers stop.
  // Otherwise the completion flag lets Close work and lets WM_NCDESTROY report exit later.
  if (!hwnd() || !::IsWindow(hwnd())) {
    if (events_sink_) events_sink_->DoExit();
    return false;
  }
  is_complete_ = true;
  EnableClose(true);
  return true;
}

HRESULT InstallerWindow::EnableClose(bool enable) {
  HMENU menu = ::GetSystemMenu(hwnd(), FALSE);
  if (!menu) {
    VLOG(2) << "Failed to find system menu";
    return E_FAIL;
  }
  ::EnableMenuItem(menu, SC_CLOSE,
                   MF_BYCOMMAND | (enable ? MF_ENABLED : MF_GRAYED));
  if (caption_bar_) caption_bar_->Relayout();
  return S_OK;
}

void InstallerWindow::OnDpiChanged(WPARAM wparam, LPARAM lparam) {
  // lparam points to the rectangle Windows suggests for the new DPI. The window moves there and
  // gets a 9-point font for the vertical DPI in HIWORD(wparam); for example, 144 gives -18 pixels.
  // Every descendant gets that one font.
  const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
  ::SetWindowPos(hwnd(), nullptr, suggested->left, suggested->top,
                 suggested->right - suggested->left,
                 suggested->bottom - suggested->top,
                 SWP_NOACTIVATE | SWP_NOZORDER);
  ReplaceFont(
      &default_font_,
      ::CreateFontW(-::MulDiv(9, HIWORD(wparam), 72), 0, 0, 0, FW_NORMAL, FALSE,
                    FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                    CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, 0, L"Segoe UI"));
  SetFontOnDescendants(default_font_, true);
  if (caption_bar_) caption_bar_->Relayout();
  ::RedrawWindow(hwnd(), nullptr, nullptr,
                 RDW_UPDATENOW | RDW_ALLCHILDREN | RDW_ERASE | RDW_INVALIDATE);
}

bool InstallerWindow::OnMessage(UINT message, WPARAM wparam, LPARAM lparam,
                                LRESULT* result) {
  switch (message) {
    case WM_CLOSE:
      // WM_CLOSE is always handled here, and MaybeCloseWindow decides whether the window really
      // closes.
      MaybeCloseWindow();
      *result = 0;
      return true;
    case WM_COMMAND:
      // Only IDCANCEL is handled here; any other command is returned as unhandled.
      if (LOWORD(wparam) != IDCANCEL) return false;
      MaybeCloseWindow();
      *result = 0;
      return true;
    case WM_NCDESTROY:
      message_loop_->RemoveMessageFilter(this);
      // Exit is reported only for a completed window; an earlier close reports only DoClose,
      // through CloseWindow. Returning false lets default processing finish the destruction.
      if (is_complete_ && events_sink_) events_sink_->DoExit();
      return false;
    case WM_DPICHANGED:
      OnDpiChanged(wparam, lparam);
      *result = 0;
      return true;
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORDLG: {
      HDC dc = reinterpret_cast<HDC>(wparam);
      // With high contrast on, the system window colours replace the fixed ones so the dialog
      // follows the user's colour scheme.
      const bool high_contrast = IsHighContrastOn();
      ::SetBkColor(
          dc, high_contrast ? ::GetSysColor(COLOR_WINDOW) : background_color_);
      ::SetTextColor(
          dc, high_contrast ? ::GetSysColor(COLOR_WINDOWTEXT) : text_color_);
      *result = reinterpret_cast<LRESULT>(
          high_contrast ? ::GetSysColorBrush(COLOR_WINDOW) : background_brush_);
      return true;
    }
    default:
      return false;
  }
}

CompletionWindow::CompletionWindow(WORD dialog_id, DWORD control_classes,
                                   UiMessageLoop* message_loop, HWND parent,
                                   std::wstring language)
    : InstallerWindow(dialog_id, message_loop, parent, std::move(language)),
      control_classes_(control_classes | ICC_STANDARD_CLASSES) {}

HRESULT CompletionWindow::Initialize() {
  INITCOMMONCONTROLSEX init = {};
  init.dwSize = sizeof(init);
  init.dwICC = control_classes_;
  if (!::InitCommonControlsEx(&init)) {
    const DWORD error = ::GetLastError();
    // ERROR_CLASS_ALREADY_EXISTS is accepted, because the classes are then already registered.
    if (error != ERROR_CLASS_ALREADY_EXISTS) return HRESULT_FROM_WIN32(error);
  }
  return InstallerWindow::Initialize();
}

void CompletionWindow::SetEventSink(ProgressWindowEvents* events_sink) {
  events_sink_ = events_sink;
  InstallerWindow::SetEventSink(events_sink);
}

bool CompletionWindow::MaybeCloseWindow() {
  // Closes at once, and reports the request as handled whatever CloseWindow returns.
  CloseWindow();
  return true;
}

void CompletionWindow::DisplayCompletionDialog(bool is_success,
                                               const std::wstring& text,
                                               const std::string& help_url) {
  // Returns without changes when the window is already gone; OnComplete has then reported exit.
  if (!OnComplete()) return;
  ::SetDlgItemTextW(hwnd(), kCloseButtonId,
                    GetLocalizedString(IDS_CLOSE_BASE, language()).c_str());
  // An empty text is refused, so every page shows a message.
  CHECK(!text.empty());
  const std::wstring shown = NormalizeLineBreaks(text);
  int shown_control = kCompletionTextId;
  // Success shows the completion text. Error shows the error text and the error picture instead.
  ControlAttributes shown_attributes = kVisibleTextAttributes;
  if (is_success) {
    ::SetDlgItemTextW(hwnd(), kCompletionTextId, shown.c_str());
  } else {
    ::SetDlgItemTextW(hwnd(), kErrorTextId, shown.c_str());
    // An empty address keeps any help_url_ stored earlier. The Help label is set only when a new
    // address arrives.
    if (!help_url.empty()) {
      help_url_ = help_url;
      ::SetDlgItemTextW(hwnd(), kHelpButtonId,
                        GetLocalizedString(IDS_HELP_BASE, language()).c_str());
    }
    SetControlAttributes(kErrorTextId, kVisibleTextAttributes);
    shown_control = kErrorPictureId;
    shown_attributes = kVisibleImageAttributes;
  }
  SetControlAttributes(shown_control, shown_attributes);
  // Help appears on either page once an address is stored, as a non-default button; Close stays
  // the default.
  if (!help_url_.empty()) {
    SetControlAttributes(kHelpButtonId, kNonDefaultActiveButtonAttributes);
  }
  SetControlAttributes(kCloseButtonId, kDefaultActiveButtonAttributes);
}

bool CompletionWindow::OnMessage(UINT message, WPARAM wparam, LPARAM lparam,
                                 LRESULT* result) {
  switch (message) {
    // Every child starts hidden. Close is made the default button, and the completion text, error
    // text and Help are disabled until a page is shown.
    case WM_INITDIALOG:
      HideAllChildren();
      InitializeDialog();
      SetControlAttributes(kCompletionTextId, kDisabledNonButtonAttributes);
      SetControlAttributes(kErrorTextId, kDisabledNonButtonAttributes);
      SetControlAttributes(kHelpButtonId, kDisabledButtonAttributes);
      SetControlAttributes(kCloseButtonId, kDefaultActiveButtonAttributes);
      // The focus is set: no default focus.
      *result = FALSE;
      return true;
    case WM_COMMAND:
      // The whole wparam is compared, so only a command with notification code zero and this id
      // counts as a click.
      if (wparam == static_cast<WPARAM>(kCloseButtonId)) {
        // Close can only be reached after completion; a click before that is treated as a
        // programming error.
        CHECK(is_complete());
        CloseWindow();
        *result = 0;
        return true;
      }
      if (wparam == static_cast<WPARAM>(kHelpButtonId)) {
        CHECK(events_sink_);
        events_sink_->DoLaunchBrowser(help_url_);
        *result = 1;
        return true;
      }
      break;
    default:
      break;
  }
  // Anything not handled here, including IDCANCEL and WM_CLOSE, goes to the base handler.
  return InstallerWindow::OnMessage(message, wparam, lparam, result);
}

}  // namespace updater::ui
