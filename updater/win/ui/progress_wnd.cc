/*
 * Drives the install progress dialog from ProgressObserver reports. Each report sets cur_state_,
 * updates the status text and the progress bar's marquee or position, and then ChangeControlState
 * applies that state's column of kControlTable, which shows, hides, enables or makes default each
 * control. OnComplete chooses the final state from the summary and either closes the window or
 * shows a completion, error or restart page. The buttons on those pages call the event sink and
 * then close the window. Reports that arrive after the window is gone are dropped, and the
 * background is a gradient band unless high contrast is on.
 */
#include "updater/win/ui/progress_wnd.h"

#include <commctrl.h>

#include <algorithm>
#include <limits>

#include "base/check.h"
#include "base/debug/dump_without_crashing.h"
#include "base/location.h"
#include "base/utf_string_conversions.h"
#include "updater/tag.h"
#include "updater/win/ui/l10n_util.h"

namespace updater::ui {
namespace {

// A cell of the control table.
enum Cell : uint8_t { kHidden, kShown, kEnabled, kShownEnabled, kDefault };

// One control's id, whether it is a button, and its cell for each state, indexed by the state
// value.
struct ControlRow {
  int id;
  bool is_button;
  // Holds one cell per state from 0 to kStateEnd; a row that lists fewer cells gets zero, which is
  // kHidden, for the rest.
  Cell cells[ProgressWnd::kStateEnd + 1];
};

// Short aliases keep each table row on one line: H hides, V shows but disables, E enables but
// hides, VE shows and enables, and VED also makes the control the default.
constexpr Cell H = kHidden, V = kShown, E = kEnabled, VE = kShownEnabled,
               VED = kDefault;

// The controls in the order they are applied, by state 0 to 12.
constexpr ControlRow kControlTable[] = {
    {kProgressBarId, false, {V, V, V, V, V, V, H, H, H, H, H, H, H}},
    {kSpareText2Id, false, {H, H, H, E, H, H, E, H, H, H, H, H, H}},
    {kSpareText1Id, false, {H, H, H, E, H, H, H, H, H, H, H, H, H}},
    {kStatusTextId, false, {VE, VE, VE, VE, VE, VE, VE, H, H, H, H, H, H}},
    {kCompletionTextId, false, {H, H, H, H, H, H, H, VE, H, VE, VE, VE, H}},
    {kErrorTextId, false, {H, H, H, H, H, H, H, H, VE, H, H, H, H}},
    {kErrorPictureId, false, {H, H, H, H, H, H, H, H, VE, H, H, H, H}},
    {kHelpButtonId, true, {H, H, H, H, H, H, H, H, VE, H, H, H, H}},
    {kRestartNowButtonId, true, {H, H, H, H, H, H, H, H, H, VED, VED, VED, H}},
    {kRestartLaterButtonId, true, {H, H, H, H, H, H, H, H, H, VE, VE, VE, H}},
    {kCloseButtonId, true, {H, H, H, H, H, H, H, VED, VED, H, H, H, H}},
    {kAppLogoId, false, {V, V, V, V, V, V, V, V, H, V, V, V, V}},
};

// The first flag is always false, the second is set for every cell that shows the control, the
// third for every cell that enables it, the button flag is passed through, and the last is set
// only for kDefault. For example kEnabled gives a hidden but enabled control, as the spare text
// rows use in states 3 and 6.
ControlAttributes AttributesOf(Cell cell, bool is_button) {
  return {false, cell == kShown || cell == kShownEnabled || cell == kDefault,
          cell == kEnabled || cell == kShownEnabled || cell == kDefault,
          is_button, cell == kDefault};
}

// Clamps before narrowing, so a huge count of hours or minutes saturates at the int32 limits
// instead of wrapping.
int32_t ClampToInt32(int64_t value) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                          std::numeric_limits<int32_t>::max()));
}

std::wstring DownloadStatusText(
    const std::optional<base::TimeDelta>& time_remaining,
    const std::wstring& language) {
  if (!time_remaining) {
    return GetLocalizedString(IDS_DOWNLOADING_BASE, language);
  }
  constexpr int64_t kMicrosecondsPerSecond = 1000 * 1000;
  const int64_t microseconds = time_remaining->InMicroseconds();
  // Division truncates toward zero, so anything under one second, either way, counts as 0 and
  // gives the completed text.
  const int64_t seconds = microseconds / kMicrosecondsPerSecond;
  if (seconds == 0) {
    return GetLocalizedString(IDS_DOWNLOADING_COMPLETED_BASE, language);
  }
  // Under a minute either way shows seconds; for example, 45 s shows as 45.
  if (seconds > -60 && seconds < 60) {
    return GetLocalizedStringWithReplacement(
        IDS_DOWNLOADING_SHORT_BASE, std::to_wstring(seconds), language);
  }
  // An hour or more either way shows whole hours: 7300 s gives 7300 / 3600 = 2.
  if (seconds >= 3600 || seconds <= -3600) {
    return GetLocalizedStringWithReplacement(
        IDS_DOWNLOADING_VERY_LONG_BASE,
        std::to_wstring(ClampToInt32(seconds / 3600)), language);
  }
  // From 60 to 3599 seconds shows whole minutes: 125 s gives 125 / 60 = 2.
  return GetLocalizedStringWithReplacement(
      IDS_DOWNLOADING_LONG_BASE, std::to_wstring(ClampToInt32(seconds / 60)),
      language);
}

}  // namespace

// The tag's language is converted to a wide string once and used for all localized text.
ProgressWnd::ProgressWnd(UiMessageLoop* message_loop)
    : CompletionWindow(kProgressDialogId,
                       ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS, message_loop,
                       nullptr, base::Utf8ToWide(GetTagLanguage())) {}

// If the dialog window still exists at destruction, a dump is recorded and the process goes on.
ProgressWnd::~ProgressWnd() {
  if (hwnd() && ::IsWindow(hwnd())) {
    base::debug::DumpWithoutCrashing(FROM_HERE, base::TimeDelta::FromDays(1));
  }
}

// Keeps its own pointer for the restart, reboot and cancel calls, and hands the same sink to the
// base.
void ProgressWnd::SetEventSink(ProgressWindowEvents* events_sink) {
  events_sink_ = events_sink;
  CompletionWindow::SetEventSink(events_sink);
}

void ProgressWnd::SetItemText(int id, const std::wstring& text) {
  HWND control = ::GetDlgItem(hwnd(), id);
  if (!control) return;
  // Reads the text with room for the terminator, then trims to the count actually copied, so the
  // terminating null does not enter the comparison.
  const int length = ::GetWindowTextLengthW(control);
  std::wstring current(static_cast<size_t>(length) + 1, L'\0');
  current.resize(::GetWindowTextW(control, current.data(), length + 1));
  // When the text is unchanged, the repaint is skipped, which avoids flicker on repeated reports.
  if (current == text) return;
  // Statics are drawn transparent over the painted background, so the area under the control is
  // invalidated in dialog coordinates and erased; otherwise the old text would still show beneath
  // the new.
  RECT rect;
  ::GetWindowRect(control, &rect);
  ::MapWindowPoints(nullptr, hwnd(), reinterpret_cast<POINT*>(&rect), 2);
  ::InvalidateRect(hwnd(), &rect, TRUE);
  ::SetWindowTextW(control, text.c_str());
}

void ProgressWnd::ChangeControlState() {
  // cur_state_ indexes each row's cells, so it must lie from kStateInit to kStateEnd.
  CHECK(cur_state_ >= kStateInit && cur_state_ <= kStateEnd);
  for (const ControlRow& row : kControlTable) {
    SetControlAttributes(row.id,
                         AttributesOf(row.cells[cur_state_], row.is_button));
  }
}

void ProgressWnd::SetMarqueeMode(bool marquee) {
  HWND bar = ::GetDlgItem(hwnd(), kProgressBarId);
  if (!bar) return;
  // Switches the PBS_MARQUEE style as well as sending PBM_SETMARQUEE, so the style matches the
  // mode; if the bar is missing, nothing happens.
  const LONG_PTR style = ::GetWindowLongPtrW(bar, GWL_STYLE);
  ::SetWindowLongPtrW(bar, GWL_STYLE,
                      marquee ? (style | PBS_MARQUEE) : (style & ~PBS_MARQUEE));
  ::SendMessageW(bar, PBM_SETMARQUEE, marquee, 0);
}

bool ProgressWnd::OnMessage(UINT message, WPARAM wparam, LPARAM lparam,
                            LRESULT* result) {
  switch (message) {
    // Every child is hidden first, and the table for the current state is applied last, so only
    // that state's controls reappear.
    case WM_INITDIALOG:
      HideAllChildren();
      InitializeDialog();
      SetMarqueeMode(true);
      SetItemText(kStatusTextId,
                  GetLocalizedString(IDS_INITIALIZING_BASE, language()));
      ChangeControlState();
      *result = FALSE;
      return true;
    case WM_ERASEBKGND:
      // A result of 1 tells the system the background is already erased, so the gradient is not
      // painted over.
      PaintBackground(reinterpret_cast<HDC>(wparam));
      *result = 1;
      return true;
    case WM_CTLCOLORSTATIC: {
      // The null brush and transparent mode let static controls show the painted background
      // beneath them; under high contrast, system text and window colours are used as well.
      HDC dc = reinterpret_cast<HDC>(wparam);
      if (IsHighContrastOn()) {
        ::SetTextColor(dc, ::GetSysColor(COLOR_WINDOWTEXT));
        ::SetBkColor(dc, ::GetSysColor(COLOR_WINDOW));
      }
      ::SetBkMode(dc, TRANSPARENT);
      *result = reinterpret_cast<LRESULT>(::GetStockObject(NULL_BRUSH));
      return true;
    }
    // Repaints the dialog and all its children at once so the new system colours show; the message
    // then goes on to the base.
    case WM_SYSCOLORCHANGE:
      ::RedrawWindow(
          hwnd(), nullptr, nullptr,
          RDW_UPDATENOW | RDW_ALLCHILDREN | RDW_ERASE | RDW_INVALIDATE);
      break;
    case WM_COMMAND:
      // The whole wparam is compared, so a match needs a zero high word, the notification code
      // that button clicks and menu commands carry; other commands go to the base.
      if (wparam == static_cast<WPARAM>(kCloseButtonId) ||
          wparam == static_cast<WPARAM>(kRestartNowButtonId) ||
          wparam == static_cast<WPARAM>(kRestartLaterButtonId)) {
        *result = 0;
        return OnButton(static_cast<int>(wparam));
      }
      break;
    default:
      break;
  }
  return CompletionWindow::OnMessage(message, wparam, lparam, result);
}

bool ProgressWnd::OnButton(int id) {
  // A sink must be set before any button can be pressed.
  CHECK(events_sink_);
  switch (id) {
    case kCloseButtonId:
      // Close appears only on finished pages, so the state must be in range and the window
      // complete.
      CHECK(cur_state_ >= kStateCheckingForUpdates &&
            cur_state_ <= kStateCompleteError && is_complete());
      break;
    case kRestartNowButtonId:
      // Restart now acts on the page shown: one browser or all browsers, each with the collected
      // URLs, and otherwise a reboot, which only the reboot page allows.
      if (cur_state_ == kStateCompleteRestartBrowser) {
        events_sink_->DoRestartBrowser(false, restart_urls_);
      } else if (cur_state_ == kStateCompleteRestartAllBrowsers) {
        events_sink_->DoRestartBrowser(true, restart_urls_);
      } else {
        CHECK(cur_state_ == kStateCompleteReboot);
        events_sink_->DoReboot();
      }
      break;
    case kRestartLaterButtonId:
      CHECK(cur_state_ >= kStateCompleteRestartBrowser &&
            cur_state_ <= kStateCompleteReboot);
      break;
  }
  // Every button path closes the window after its action.
  CloseWindow();
  return true;
}

bool ProgressWnd::MaybeCloseWindow() {
  // In the finished states from kStateCompleteSuccess through kStateCompleteReboot, the window
  // closes at once and true is returned.
  if (cur_state_ >= kStateCompleteSuccess &&
      cur_state_ <= kStateCompleteReboot) {
    CloseWindow();
    return true;
  }
  // Otherwise the window stays open and shows the canceling text, and false tells the caller it
  // did not close; is_canceled_ makes DoCancel fire only once, however often closing is tried.
  SetItemText(kStatusTextId,
              GetLocalizedString(IDS_CANCELING_BASE, language()));
  if (!is_canceled_) {
    is_canceled_ = true;
    if (events_sink_) events_sink_->DoCancel();
  }
  return false;
}

void ProgressWnd::OnCheckingForUpdates() {
  // Reports that arrive after the window is destroyed are dropped.
  if (!::IsWindow(hwnd())) return;
  cur_state_ = kStateCheckingForUpdates;
  SetItemText(kStatusTextId,
              GetLocalizedString(IDS_CONNECTING_BASE, language()));
  ChangeControlState();
}

// An available update changes nothing on screen.
void ProgressWnd::OnUpdateAvailable(const std::string&, const std::wstring&,
                                    const base::Version&) {}

void ProgressWnd::OnWaitingToDownload(const std::string&, const std::wstring&) {
  if (!::IsWindow(hwnd())) return;
  cur_state_ = kStateWaitingToDownload;
  SetMarqueeMode(true);
  SetItemText(kStatusTextId, std::wstring());
  ChangeControlState();
}

void ProgressWnd::OnWaitingRetryDownload(const std::string& app_id,
                                         const std::wstring& app_name,
                                         base::Time) {
  // A retry shows the same page as waiting to download; the retry time is not used.
  OnWaitingToDownload(app_id, app_name);
}

void ProgressWnd::OnDownloading(
    const std::string&, const std::wstring&,
    const std::optional<base::TimeDelta>& time_remaining, int position) {
  if (!::IsWindow(hwnd())) return;
  CHECK(position >= 0 && position <= 100);
  cur_state_ = kStateDownloading;
  // After a cancel, the canceling text stays, so later progress reports do not replace it.
  SetItemText(kStatusTextId,
              is_canceled_ ? GetLocalizedString(IDS_CANCELING_BASE, language())
                           : DownloadStatusText(time_remaining, language()));
  // Position 0 means no progress is known yet, so the marquee runs; otherwise the marquee is
  // switched off before the position is set.
  if (position == 0) {
    SetMarqueeMode(true);
  } else {
    SetMarqueeMode(false);
    ::SendDlgItemMessageW(hwnd(), kProgressBarId, PBM_SETPOS, position, 0);
  }
  ChangeControlState();
}

void ProgressWnd::OnWaitingToInstall(const std::string&, const std::wstring&) {
  if (!::IsWindow(hwnd())) return;
  // Repeated waiting reports return early, so the marquee and the text are not reset each time.
  if (cur_state_ == kStateWaitingToInstall) return;
  cur_state_ = kStateWaitingToInstall;
  SetMarqueeMode(true);
  SetItemText(kStatusTextId,
              GetLocalizedString(IDS_WAITING_TO_INSTALL_BASE, language()));
  ChangeControlState();
}

void ProgressWnd::OnInstalling(const std::string&, const std::wstring&,
                               const std::optional<base::TimeDelta>&,
                               int position) {
  if (!::IsWindow(hwnd())) return;
  // State, text and controls change only on entering the install state; later calls only move the
  // bar.
  if (cur_state_ != kStateInstalling) {
    cur_state_ = kStateInstalling;
    SetItemText(kStatusTextId,
                GetLocalizedString(IDS_INSTALLING_BASE, language()));
    ChangeControlState();
  }
  // Any position below 1, negative ones included, runs the marquee.
  if (position < 1) {
    SetMarqueeMode(true);
  } else {
    SetMarqueeMode(false);
    ::SendDlgItemMessageW(hwnd(), kProgressBarId, PBM_SETPOS, position, 0);
  }
}

void ProgressWnd::OnPause() {
  if (!::IsWindow(hwnd())) return;
  // The status text is left as it was; only the controls change.
  cur_state_ = kStatePaused;
  ChangeControlState();
}

// Sets both button captions and the completion text, with the bundle name put into the string for
// message_id.
void ProgressWnd::DisplayRestartPage(uint32_t message_id) {
  SetItemText(kRestartNowButtonId,
              GetLocalizedString(IDS_RESTART_NOW_BASE, language()));
  SetItemText(kRestartLaterButtonId,
              GetLocalizedString(IDS_RESTART_LATER_BASE, language()));
  SetItemText(kCompletionTextId, GetLocalizedStringWithReplacement(
                                     message_id, bundle_name(), language()));
}

void ProgressWnd::CollectRestartUrls(const CompletionSummary& summary) {
  // May run only once per window, and the final CHECK needs at least one app with a
  // browser-restart code and a non-empty post-install URL, or the process stops.
  CHECK(restart_urls_.empty());
  for (const AppCompletionEntry& app : summary.apps_info) {
    if ((app.completion_code == kCompletionCodeRestartAllBrowsers ||
         app.completion_code == kCompletionCodeRestartBrowser) &&
        !app.post_install_url.GetSpec().empty()) {
      restart_urls_.push_back(app.post_install_url);
    }
  }
  CHECK(!restart_urls_.empty());
}

void ProgressWnd::OnComplete(const CompletionSummary& summary) {
  // Stops here when the base's OnComplete returns false.
  if (!CompletionWindow::OnComplete()) return;
  // Launch commands run before any page is chosen, whatever the outcome; the result matters only
  // for the exit-silently-on-launch case.
  const bool launch_succeeded = LaunchCmdLines(summary);
  const std::string help_url = summary.help_url.GetSpec();

  uint32_t code = summary.completion_code;
  CHECK(code == kCompletionCodeSuccess || code == kCompletionCodeError ||
        code == kCompletionCodeInstallFinishedBeforeCancel);
  // Only a success summary is refined: the highest-ranked app code replaces it, so apps reporting
  // restart browser (rank 6) and reboot (rank 9) give reboot. With no apps, the window closes at
  // once, and an error summary stays an error.
  if (code == kCompletionCodeSuccess) {
    if (summary.apps_info.empty()) {
      cur_state_ = kStateCompleteSuccess;
      CloseWindow();
      return;
    }
    code = summary.apps_info.front().completion_code;
    for (const AppCompletionEntry& app : summary.apps_info) {
      // The strict comparison keeps the earlier code when ranks are equal.
      if (GetCompletionCodePriority(app.completion_code) >
          GetCompletionCodePriority(code)) {
        code = app.completion_code;
      }
    }
  }

  auto show_success = [&](const std::wstring& text) {
    cur_state_ = kStateCompleteSuccess;
    DisplayCompletionDialog(true, text, help_url);
  };
  switch (code) {
    case kCompletionCodeExitSilently:
      cur_state_ = kStateCompleteSuccess;
      CloseWindow();
      return;
    case kCompletionCodeError: {
      const bool all_canceled = std::all_of(
          summary.apps_info.begin(), summary.apps_info.end(),
          [](const AppCompletionEntry& app) { return app.is_canceled; });
      // With no apps, or with every app canceled, the window closes without an error page.
      if (summary.apps_info.empty() || all_canceled) {
        CloseWindow();
        return;
      }
      cur_state_ = kStateCompleteError;
      std::wstring text;
      // Joins the non-empty app messages with line breaks; the summary text is used only when
      // there are none.
      for (const AppCompletionEntry& app : summary.apps_info) {
        if (app.completion_message.empty()) continue;
        if (!text.empty()) text += L"\n";
        text += app.completion_message;
      }
      if (text.empty()) text = summary.completion_text;
      DisplayCompletionDialog(false, text, help_url);
      break;
    }
    case kCompletionCodeRestartAllBrowsers:
      cur_state_ = kStateCompleteRestartAllBrowsers;
      DisplayRestartPage(IDS_TEXT_RESTART_ALL_BROWSERS_BASE);
      // The URLs are collected for the restart-now button, which passes them to the sink.
      CollectRestartUrls(summary);
      break;
    case kCompletionCodeReboot:
      cur_state_ = kStateCompleteReboot;
      DisplayRestartPage(IDS_TEXT_RESTART_COMPUTER_BASE);
      break;
    case kCompletionCodeRestartBrowser:
      cur_state_ = kStateCompleteRestartBrowser;
      DisplayRestartPage(IDS_TEXT_RESTART_BROWSER_BASE);
      CollectRestartUrls(summary);
      break;
    // Notice-only codes show the restart message on a success page, with no restart buttons.
    case kCompletionCodeRestartAllBrowsersNoticeOnly:
      show_success(GetLocalizedStringWithReplacement(
          IDS_TEXT_RESTART_ALL_BROWSERS_BASE, bundle_name(), language()));
      break;
    case kCompletionCodeRebootNoticeOnly:
      show_success(GetLocalizedStringWithReplacement(
          IDS_TEXT_RESTART_COMPUTER_BASE, bundle_name(), language()));
      break;
    case kCompletionCodeRestartBrowserNoticeOnly:
      show_success(GetLocalizedStringWithReplacement(
          IDS_TEXT_RESTART_BROWSER_BASE, bundle_name(), language()));
      break;
    case kCompletionCodeExitSilentlyOnLaunchCommand:
      // Closes silently only when every launch succeeded; otherwise a success page with the
      // summary text is shown.
      if (launch_succeeded) {
        cur_state_ = kStateCompleteSuccess;
        CloseWindow();
        return;
      }
      show_success(summary.completion_text);
      break;
    default:  // Success, launch command, finished.
      show_success(summary.completion_text);
      break;
  }
  // Applies the table for the chosen state; the paths that close the window return before this.
  ChangeControlState();
}

void ProgressWnd::PaintBackground(HDC dc) {
  RECT client;
  ::GetClientRect(hwnd(), &client);
  // Under high contrast, a flat system window colour replaces the gradient.
  if (IsHighContrastOn()) {
    ::FillRect(dc, &client, ::GetSysColorBrush(COLOR_WINDOW));
    return;
  }
  ::FillRect(dc, &client, static_cast<HBRUSH>(::GetStockObject(WHITE_BRUSH)));
  const int width = client.right;
  const int height = client.bottom;
  // The band's top edge lies at 0.69 of the height at both sides and dips to 0.98 at the centre:
  // with a height of 200, band_bottom is 196 and band is 58, so the edge runs from y = 138 at the
  // sides to 196 in the middle.
  const int band_bottom = static_cast<int>(0.98 * height);
  const int band = band_bottom - static_cast<int>(0.69 * height);
  constexpr double kFractions[7] = {0, 0.17, 0.32, 0.5, 0.66, 0.81, 1};
  constexpr COLOR16 kColors[7][3] = {
      {0xFF00, 0xFF00, 0xDC00}, {0xFF00, 0xF000, 0xD200},
      {0xFF00, 0xE100, 0xE100}, {0xFF00, 0xEB00, 0xF500},
      {0xFA00, 0xE600, 0xFF00}, {0xF000, 0xE600, 0xFF00},
      {0xDC00, 0xFF00, 0xFF00}};
  TRIVERTEX vertices[14];
  for (int k = 0; k < 7; ++k) {
    const double f = kFractions[k];
    // The last column is set to the full width, so the band reaches the right edge.
    const int x = k == 6 ? width : static_cast<int>(f * width);
    // curve is -1 at f = 0 and f = 1 and 0 at f = 0.5, which gives the dipping parabola.
    const double curve = -(1 - 2 * f) * (1 - 2 * f);
    vertices[k] = {x,      static_cast<LONG>(band_bottom + curve * band),
                   0xFF00, 0xFF00,
                   0xFF00, 0};
    // Lower vertices sit on the bottom edge and carry the table colour of their column.
    vertices[k + 7] = {x, height, kColors[k][0], kColors[k][1], kColors[k][2],
                       0};
  }
  GRADIENT_TRIANGLE triangles[12];
  // Each of the six columns, between upper vertices k and k + 1 and lower vertices k + 7 and k +
  // 8, is split into two triangles.
  for (ULONG k = 0; k < 6; ++k) {
    triangles[2 * k] = {k, k + 1, k + 7};
    triangles[2 * k + 1] = {k + 1, k + 8, k + 7};
  }
  ::GradientFill(dc, vertices, 14, triangles, 12, GRADIENT_FILL_TRIANGLE);
}

}  // namespace updater::ui
