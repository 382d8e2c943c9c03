/*
 * Draws a custom caption strip for a dialog and a custom-painted progress bar. CaptionBar is a
 * child window across the top of the dialog. It hosts two owner-draw CaptionButtons, moves the
 * dialog when dragged, and posts button clicks to the dialog as WM_SYSCOMMAND. It reflects
 * WM_DRAWITEM back to each button, which paints a glyph region built by CreateCloseGlyphRegion or
 * CreateMinimizeGlyphRegion. OwnerDrawProgressBar intercepts progress bar messages, keeps its own
 * position and colors, and paints a rounded bar drawn at four times size and then scaled down.
 */
#include "updater/win/ui/owner_draw_controls.h"

#include <commctrl.h>

#include <algorithm>

#include "base/check.h"
#include "base/utf_string_conversions.h"
#include "updater/tag.h"
#include "updater/win/ui/l10n_util.h"

namespace updater::ui {
namespace {

// The notifications a parent reflects back to its controls come back as
// the same message plus this (the OCM_ range).
constexpr UINT kReflectedMessageBase = 0x2000;
// CaptionBar sends WM_DRAWITEM on to the button as this value, and CaptionButton::OnMessage draws
// the button when it receives it.
constexpr UINT kReflectedDrawItem = WM_DRAWITEM + kReflectedMessageBase;

// In the bar's WM_COMMAND handling, ids 1 and 2 both post SC_CLOSE and id 3 posts SC_MINIMIZE.
constexpr int kCaptionCloseId = 1;
constexpr int kCaptionCloseAltId = 2;
constexpr int kCaptionMinimizeId = 3;
// A dialog control whose client height sets the caption bar's height.
constexpr int kCaptionHeightControlId = 2001;

int WindowDpi(HWND hwnd) {
  const UINT dpi = ::GetDpiForWindow(hwnd);
  // GetDpiForWindow returns 0 for an invalid window; 96 is then used as the unscaled DPI.
  return dpi ? static_cast<int>(dpi) : 96;
}

bool GlyphBoxValid(int width, int height) {
  // Each side must be from 1 to 32767 pixels. Otherwise the glyph creators return null and Draw
  // leaves the glyph out.
  return width >= 1 && width <= 32767 && height >= 1 && height <= 32767;
}

void AddSquare(HRGN region, int left, int top, int right, int bottom) {
  HRGN square = ::CreateRectRgn(left, top, right, bottom);
  ::CombineRgn(region, region, square, RGN_OR);
  ::DeleteObject(square);
}

// TOOLINFOW with or without its last (reserved) field: Windows before 6.0
// refuses the longer record.
UINT ToolInfoSize() {
  OSVERSIONINFOEXW version = {};
  version.dwOSVersionInfoSize = sizeof(version);
  version.dwMajorVersion = 6;
  version.dwMinorVersion = 0;
  version.wServicePackMajor = 0;
  DWORDLONG mask = 0;
  mask = ::VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
  mask = ::VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
  mask = ::VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
  // True on 6.0 or later with any service pack, because the mask requires major, minor and service
  // pack to be at least 6, 0 and 0.
  const bool at_least_vista = ::VerifyVersionInfoW(
      &version, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR,
      mask);
  return at_least_vista ? sizeof(TOOLINFOW) : offsetof(TOOLINFOW, lpReserved);
}

}  // namespace

HRGN CreateCloseGlyphRegion(int width, int height, int dpi) {
  if (!GlyphBoxValid(width, height)) return nullptr;
  // The stroke is 2 pixels at 96 DPI, scaled and never below 1; for example, 144 DPI gives 3.
  const int stroke = std::max(1, ::MulDiv(2, dpi, 96));
  const int side = std::min(width, height);
  // The X is drawn in an even-sized square taken from the smaller side, then centered in the box.
  // Example: 12 by 12 at 96 DPI gives stroke 2, even side 12, and a center square from 4,4 to 8,8.
  const int even = side & ~1;
  HRGN region = ::CreateRectRgn(side / 2 - stroke, side / 2 - stroke,
                                side / 2 + stroke, side / 2 + stroke);
  // A square too small for one stroke keeps only the center square.
  if (even < stroke) return region;
  // Each step adds one stroke-sized square on each diagonal: one running down from the top left
  // and one running up from the bottom left. In the 12-pixel example, i runs from 0 to 10 and ends
  // with squares at 10,10 and 10,0.
  for (int i = 0; i <= (side | 1) - stroke - 1; ++i) {
    AddSquare(region, i, i, i + stroke, i + stroke);
    AddSquare(region, i, even - i - stroke, i + stroke, even - i);
  }
  ::OffsetRgn(region, (width - even) / 2, (height - even) / 2);
  return region;
}

HRGN CreateMinimizeGlyphRegion(int width, int height, int dpi) {
  if (!GlyphBoxValid(width, height)) return nullptr;
  // A horizontal bar of stroke thickness, capped at the box height, spanning the full width and
  // centered vertically. A box 12 high with stroke 2 places it 5 pixels down.
  const int stroke = std::min(std::max(1, ::MulDiv(2, dpi, 96)), height);
  HRGN region = ::CreateRectRgn(0, 0, width, stroke);
  ::OffsetRgn(region, 0, (height - stroke) / 2);
  return region;
}

CaptionButton::CaptionButton(Kind kind)
    : kind_(kind), glyph_brush_(::CreateSolidBrush(kCaptionGlyphColor)) {}

CaptionButton::~CaptionButton() {
  // Destroys the window only if it still exists, since the bar's WM_DESTROY may already have
  // destroyed it.
  if (hwnd() && ::IsWindow(hwnd())) ::DestroyWindow(hwnd());
  ::DeleteObject(glyph_brush_);
}

bool CaptionButton::Create(HWND parent, int id, int width, int height) {
  HWND button = ::CreateWindowExW(
      0, L"BUTTON", L"", WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, 0, 0, width,
      height, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
      ::GetModuleHandleW(nullptr), nullptr);
  if (!button) return false;
  // Without the subclass the button's messages would not reach OnMessage, so the button is
  // destroyed and creation fails.
  if (!Subclass(button)) {
    ::DestroyWindow(button);
    return false;
  }
  // The text is localized to the language from GetTagLanguage and kept as a member, because the
  // tool record below points into it.
  tooltip_text_ = GetLocalizedString(
      kind_ == Kind::kClose ? IDS_CLOSE_BUTTON_BASE : IDS_MINIMIZE_BUTTON_BASE,
      base::Utf8ToWide(GetTagLanguage()));
  tooltip_ =
      ::CreateWindowExW(0, TOOLTIPS_CLASSW, nullptr, 0, CW_USEDEFAULT,
                        CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, button,
                        nullptr, ::GetModuleHandleW(nullptr), nullptr);
  // A missing tooltip window or an empty localized string is fatal.
  CHECK(tooltip_);
  CHECK(!tooltip_text_.empty());
  ::SendMessageW(tooltip_, TTM_SETDELAYTIME, TTDT_AUTOMATIC, 2000);
  ::SendMessageW(tooltip_, TTM_ACTIVATE, TRUE, 0);
  TOOLINFOW tool = {};
  tool.cbSize = ToolInfoSize();
  // With TTF_IDISHWND the tool is the whole button window, identified by the handle in uId.
  tool.uFlags = TTF_IDISHWND;
  tool.hwnd = parent;
  tool.uId = reinterpret_cast<UINT_PTR>(button);
  tool.hinst = ::GetModuleHandleW(nullptr);
  tool.lpszText = tooltip_text_.data();
  ::SendMessageW(tooltip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
  return true;
}

bool CaptionButton::OnMessage(UINT message, WPARAM wparam, LPARAM lparam,
                              LRESULT* result) {
  // The tooltip is not set to subclass the button, so each mouse message is relayed to it here
  // before the normal handling below.
  if (message >= WM_MOUSEFIRST && message <= WM_MOUSELAST && tooltip_ &&
      ::IsWindow(tooltip_)) {
    MSG relayed = {};
    relayed.hwnd = hwnd();
    relayed.message = message;
    relayed.wParam = wparam;
    relayed.lParam = lparam;
    ::SendMessageW(tooltip_, TTM_RELAYEVENT, 0,
                   reinterpret_cast<LPARAM>(&relayed));
  }
  switch (message) {
    case WM_ERASEBKGND:
      *result = 1;
      return true;
    case WM_MOUSEMOVE:
      // Tracking is requested once per entry. tracking_ records whether TrackMouseEvent succeeded
      // and is cleared on WM_MOUSELEAVE. A hover time of 1 ms makes WM_MOUSEHOVER arrive almost at
      // once.
      if (!tracking_) {
        TRACKMOUSEEVENT track = {};
        track.cbSize = sizeof(track);
        track.dwFlags = TME_HOVER | TME_LEAVE;
        track.hwndTrack = hwnd();
        track.dwHoverTime = 1;
        tracking_ = ::TrackMouseEvent(&track);
      }
      // Returns false so that the button's default handling of the message still runs.
      return false;
    case WM_MOUSEHOVER:
      if (!hot_) {
        hot_ = true;
        ::InvalidateRect(hwnd(), nullptr, FALSE);
        ::UpdateWindow(hwnd());
      }
      return false;
    case WM_MOUSELEAVE: {
      TRACKMOUSEEVENT track = {};
      track.cbSize = sizeof(track);
      // Also cancels any pending hover, so the button does not turn hot again after the pointer
      // has left.
      track.dwFlags = TME_CANCEL | TME_HOVER | TME_LEAVE;
      track.hwndTrack = hwnd();
      ::TrackMouseEvent(&track);
      hot_ = false;
      tracking_ = false;
      ::InvalidateRect(hwnd(), nullptr, FALSE);
      ::UpdateWindow(hwnd());
      return false;
    }
    case kReflectedDrawItem:
      // lparam is the DRAWITEMSTRUCT the parent received, which CaptionBar forwards unchanged.
      Draw(*reinterpret_cast<const DRAWITEMSTRUCT*>(lparam));
      *result = TRUE;
      return true;
    default:
      return false;
  }
}

void CaptionButton::Draw(const DRAWITEMSTRUCT& item) {
  HDC dc = item.hDC;
  RECT client;
  ::GetClientRect(hwnd(), &client);
  const bool high_contrast = IsHighContrastOn();
  // When hot, the client is filled with the highlight color in high contrast or light gray
  // otherwise. ExtTextOutW with ETO_OPAQUE and no text only fills the rectangle.
  if (hot_) {
    ::SetBkColor(dc, high_contrast ? ::GetSysColor(COLOR_HIGHLIGHT)
                                   : RGB(233, 233, 233));
    ::ExtTextOutW(dc, 0, 0, ETO_OPAQUE, &client, nullptr, 0, nullptr);
  } else {
    PaintParentBackground(hwnd(), dc);
  }
  const int width = client.right - client.left;
  const int height = client.bottom - client.top;
  // The glyph box is 12/31 of each client dimension and is centered. A 31 by 31 button gets a 12
  // by 12 glyph, offset by 9 on each axis.
  const int glyph_width = width * 12 / 31;
  const int glyph_height = height * 12 / 31;
  const int dpi = WindowDpi(hwnd());
  HRGN glyph = kind_ == Kind::kClose
                   ? CreateCloseGlyphRegion(glyph_width, glyph_height, dpi)
                   : CreateMinimizeGlyphRegion(glyph_width, glyph_height, dpi);
  if (glyph) {
    ::OffsetRgn(glyph, (width - glyph_width) / 2, (height - glyph_height) / 2);
    HBRUSH brush = glyph_brush_;
    if (high_contrast) {
      // System color brushes belong to the system and are not deleted; only the glyph region is
      // deleted.
      brush = ::GetSysColorBrush(hot_ ? COLOR_HIGHLIGHTTEXT : COLOR_BTNTEXT);
    }
    ::FillRgn(dc, glyph, brush);
    ::DeleteObject(glyph);
  }
  // A frame is drawn only while the button is both pressed and focused. The null brush leaves its
  // inside unpainted, and the pen is 1 pixel scaled by DPI.
  if ((item.itemState & ODS_SELECTED) && (item.itemState & ODS_FOCUS)) {
    HPEN pen = ::CreatePen(
        PS_INSIDEFRAME, std::max(1, ::MulDiv(1, dpi, 96)),
        high_contrast ? ::GetSysColor(COLOR_WINDOWFRAME) : RGB(193, 193, 193));
    HGDIOBJ old_pen = ::SelectObject(dc, pen);
    HGDIOBJ old_brush = ::SelectObject(dc, ::GetStockObject(NULL_BRUSH));
    ::Rectangle(dc, client.left, client.top, client.right, client.bottom);
    ::SelectObject(dc, old_brush);
    ::SelectObject(dc, old_pen);
    ::DeleteObject(pen);
  }
}

CaptionBar::CaptionBar()
    : close_button_(CaptionButton::Kind::kClose),
      minimize_button_(CaptionButton::Kind::kMinimize) {}

CaptionBar::~CaptionBar() {
  if (hwnd() && ::IsWindow(hwnd())) ::DestroyWindow(hwnd());
}

RECT CaptionBar::BarRect() const {
  RECT dialog_client = {};
  ::GetClientRect(dialog_, &dialog_client);
  RECT strip = {};
  ::GetClientRect(::GetDlgItem(dialog_, kCaptionHeightControlId), &strip);
  return {0, 0, dialog_client.right, strip.bottom};
}

bool CaptionBar::Create(HWND dialog) {
  const LONG_PTR style = ::GetWindowLongPtrW(dialog, GWL_STYLE);
  // The dialog must have a dialog frame and neither a modal frame nor a border; any other
  // combination is fatal.
  CHECK((style & WS_DLGFRAME) == WS_DLGFRAME);
  CHECK(!(style & (DS_MODALFRAME | WS_BORDER)));
  // Set before BarRect and the bar's WM_CREATE, because both read dialog_ through BarRect and
  // LayoutButtons.
  dialog_ = dialog;
  return CreateCustom(L"UpdaterCaptionBar", 0,
                      WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN,
                      BarRect(), dialog, 0, nullptr) != nullptr;
}

void CaptionBar::Relayout() {
  // Does nothing before Create. Afterwards it resizes the bar to the dialog's current width and
  // lays out the buttons again.
  if (!hwnd()) return;
  const RECT bar = BarRect();
  ::SetWindowPos(hwnd(), nullptr, 0, 0, bar.right, bar.bottom,
                 SWP_NOMOVE | SWP_NOACTIVATE | SWP_NOZORDER);
  LayoutButtons();
}

void CaptionBar::LayoutButtons() {
  RECT client;
  ::GetClientRect(hwnd(), &client);
  // Buttons are squares inset by a fifth of the bar height and placed right to left, close first.
  // Example: a 40-pixel bar gives margin 8 and 24-pixel buttons, with each slot shifted 32 pixels
  // left of the previous one.
  const int margin = (client.bottom - client.top) / 5;
  ::InflateRect(&client, -margin, -margin);
  const int side = client.bottom - client.top;
  RECT square = {client.right - side, client.top, client.right, client.bottom};
  HMENU menu = ::GetSystemMenu(dialog_, FALSE);
  const struct {
    UINT command;
    CaptionButton* button;
  } buttons[] = {{SC_CLOSE, &close_button_}, {SC_MINIMIZE, &minimize_button_}};
  for (const auto& entry : buttons) {
    HWND button = entry.button->hwnd();
    if (!button) continue;
    // GetMenuState returns -1 when the dialog's system menu lacks the command; the button is then
    // hidden and takes no slot. A grayed or disabled command disables the button.
    const UINT state =
        menu ? ::GetMenuState(menu, entry.command, MF_BYCOMMAND) : UINT(-1);
    if (state == UINT(-1)) {
      ::ShowWindow(button, SW_HIDE);
      continue;
    }
    ::EnableWindow(button, !(state & (MF_GRAYED | MF_DISABLED)));
    ::SetWindowPos(button, nullptr, square.left, square.top,
                   square.right - square.left, square.bottom - square.top,
                   SWP_SHOWWINDOW | SWP_NOZORDER);
    ::OffsetRect(&square, -(square.right - square.left + margin), 0);
  }
}

bool CaptionBar::OnMessage(UINT message, WPARAM wparam, LPARAM lparam,
                           LRESULT* result) {
  switch (message) {
    case WM_CREATE: {
      const int dpi = WindowDpi(hwnd());
      // Buttons start at the system caption button size for the window's DPI; LayoutButtons then
      // resizes them into squares that fit the bar.
      const int width = ::GetSystemMetricsForDpi(SM_CXSIZE, dpi);
      const int height = ::GetSystemMetricsForDpi(SM_CYSIZE, dpi);
      close_button_.Create(hwnd(), kCaptionCloseId, width, height);
      minimize_button_.Create(hwnd(), kCaptionMinimizeId, width, height);
      LayoutButtons();
      *result = 0;
      return true;
    }
    case WM_SIZE:
      LayoutButtons();
      ::InvalidateRect(hwnd(), nullptr, TRUE);
      *result = 0;
      return true;
    case WM_ERASEBKGND:
      PaintParentBackground(hwnd(), reinterpret_cast<HDC>(wparam));
      *result = 1;
      return true;
    case WM_DESTROY:
      if (close_button_.hwnd()) ::DestroyWindow(close_button_.hwnd());
      if (minimize_button_.hwnd()) ::DestroyWindow(minimize_button_.hwnd());
      // Returns false so that default destruction still runs after the buttons are gone.
      return false;
    // Records the cursor's screen position and captures the mouse, so that moves outside the bar
    // still arrive during a drag.
    case WM_LBUTTONDOWN:
      ::GetCursorPos(&drag_start_);
      ::SetCapture(hwnd());
      *result = 0;
      return true;
    case WM_MOUSEMOVE:
      // Moves only while the left button alone is down and a drag is in progress; x of -1 marks no
      // drag since the last button-up. The anchor is reset after each move. Example: a cursor
      // moving from 100,50 to 110,45 moves the dialog 10 right and 5 up.
      if (wparam == MK_LBUTTON && drag_start_.x != -1) {
        POINT cursor;
        ::GetCursorPos(&cursor);
        RECT window;
        ::GetWindowRect(dialog_, &window);
        ::SetWindowPos(dialog_, nullptr, window.left + cursor.x - drag_start_.x,
                       window.top + cursor.y - drag_start_.y, 0, 0,
                       SWP_NOSIZE | SWP_NOACTIVATE | SWP_NOZORDER);
        drag_start_ = cursor;
      }
      *result = 0;
      return true;
    case WM_LBUTTONUP:
      drag_start_ = {-1, -1};
      ::ReleaseCapture();
      ::SetActiveWindow(dialog_);
      *result = 0;
      return true;
    case WM_COMMAND: {
      const int id = LOWORD(wparam);
      UINT command = 0;
      // Clicks are posted to the dialog as the matching system command, so it closes or minimizes
      // as it would from its own title bar, after this handler returns.
      if (id == kCaptionCloseId || id == kCaptionCloseAltId) {
        command = SC_CLOSE;
      } else if (id == kCaptionMinimizeId) {
        command = SC_MINIMIZE;
      } else {
        return false;
      }
      ::PostMessageW(dialog_, WM_SYSCOMMAND, command, 0);
      *result = 0;
      return true;
    }
    case WM_DRAWITEM: {
      // The item's own window receives the reflected message, and its answer is returned to the
      // sender.
      const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lparam);
      *result = ::SendMessageW(item->hwndItem, message + kReflectedMessageBase,
                               wparam, lparam);
      return true;
    }
    default:
      return false;
  }
}

bool OwnerDrawProgressBar::OnMessage(UINT message, WPARAM wparam, LPARAM lparam,
                                     LRESULT* result) {
  switch (message) {
    case WM_PAINT:
      Paint();
      *result = 0;
      return true;
    case WM_ERASEBKGND:
      *result = 1;
      return true;
    case WM_SYSCOLORCHANGE:
      ::RedrawWindow(hwnd(), nullptr, nullptr,
                     RDW_UPDATENOW | RDW_ERASE | RDW_INVALIDATE);
      return false;
    case WM_TIMER:
      // Only the marquee timer is handled. Each tick sends PBM_SETPOS, which steps the marquee
      // position.
      if (wparam != kMarqueeTimerId) return false;
      ::SendMessageW(hwnd(), PBM_SETPOS, 0, 0);
      *result = 0;
      return true;
    case PBM_SETPOS: {
      const int previous = position_;
      if (::GetWindowLongPtrW(hwnd(), GWL_STYLE) & PBS_MARQUEE) {
        // In marquee style each set advances the position by one from 0 to 119 and then wraps,
        // ignoring wparam; the 20 steps past 100 let the moving segment slide off the right end.
        // Otherwise wparam is clamped to 0..100, so 150 becomes 100.
        position_ = position_ >= 119 ? 0 : position_ + 1;
      } else {
        position_ = std::max(0, std::min(static_cast<int>(wparam), 100));
      }
      // The control keeps its own position too; the answer is ours.
      CallPrevious(message, wparam, lparam);
      Redraw();
      *result = previous;
      return true;
    }
    case PBM_SETBARCOLOR:
      *result = bar_color_;
      bar_color_ = static_cast<COLORREF>(lparam);
      Redraw();
      return true;
    case PBM_SETBKCOLOR:
      *result = background_color_;
      background_color_ = static_cast<COLORREF>(lparam);
      Redraw();
      return true;
    case PBM_SETMARQUEE:
      // Starting while already running keeps the existing timer. A fresh start resets the position
      // to 0 and ticks every lparam milliseconds.
      if (wparam) {
        if (!marquee_running_) {
          position_ = 0;
          ::SetTimer(hwnd(), kMarqueeTimerId, static_cast<UINT>(lparam),
                     nullptr);
          marquee_running_ = true;
        }
      } else if (marquee_running_) {
        ::KillTimer(hwnd(), kMarqueeTimerId);
        marquee_running_ = false;
      }
      CallPrevious(message, wparam, lparam);
      Redraw();
      *result = wparam;
      return true;
    default:
      return false;
  }
}

void OwnerDrawProgressBar::Redraw() {
  ::RedrawWindow(hwnd(), nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
}

void OwnerDrawProgressBar::Paint() {
  PAINTSTRUCT paint;
  HDC dc = ::BeginPaint(hwnd(), &paint);
  RECT client;
  ::GetClientRect(hwnd(), &client);
  const int width = client.right;
  const int height = client.bottom;
  // The bar takes the middle half of the height: a height of 20 gives margin 5 and bar height 10.
  const int margin = ((height + 1) / 2) / 2;
  const int bar_height = height - 2 * margin;

  // The whole client is composed in a memory bitmap, starting from the parent's background, and
  // copied to the screen once at the end.
  HDC image = ::CreateCompatibleDC(dc);
  HBITMAP image_bitmap = ::CreateCompatibleBitmap(dc, width, height);
  HGDIOBJ old_image_bitmap = ::SelectObject(image, image_bitmap);
  PaintParentBackground(hwnd(), image);

  // The bar is drawn at four times size and reduced with HALFTONE stretching, which smooths its
  // rounded ends. A zero width or bar height skips the bar and leaves only the background.
  if (width > 0 && bar_height > 0) {
    const int canvas_width = 4 * width;
    const int canvas_height = 4 * bar_height;
    HDC canvas = ::CreateCompatibleDC(dc);
    HBITMAP canvas_bitmap =
        ::CreateCompatibleBitmap(dc, canvas_width, canvas_height);
    HGDIOBJ old_canvas_bitmap = ::SelectObject(canvas, canvas_bitmap);
    const bool high_contrast = IsHighContrastOn();
    const COLORREF background =
        high_contrast ? ::GetSysColor(COLOR_WINDOW) : background_color_;
    const COLORREF bar =
        high_contrast ? ::GetSysColor(COLOR_HIGHLIGHT) : bar_color_;
    HBRUSH background_brush = ::CreateSolidBrush(background);
    const RECT all = {0, 0, canvas_width, canvas_height};
    ::FillRect(canvas, &all, background_brush);
    HGDIOBJ old_pen = ::SelectObject(canvas, ::GetStockObject(NULL_PEN));
    // A corner radius equal to the height makes both ends semicircles.
    HGDIOBJ old_brush = ::SelectObject(canvas, background_brush);
    ::RoundRect(canvas, 0, 0, canvas_width, canvas_height, canvas_height,
                canvas_height);
    const bool marquee = ::GetWindowLongPtrW(hwnd(), GWL_STYLE) & PBS_MARQUEE;
    // The fill ends at position percent of the canvas width; in marquee style it is a segment 20
    // percent of the width long that ends there. Example: on an 800-wide canvas, position 50 fills
    // 0 to 400, or 240 to 400 as a marquee.
    const int filled_end = canvas_width * position_ / 100;
    const int right = std::min(canvas_width, filled_end);
    const int left =
        marquee ? std::max(0, filled_end - canvas_width * 20 / 100) : 0;
    // The fill is drawn only when it is longer than half the canvas height, leaving room for its
    // rounded ends. On an 800 by 40 canvas, position 2 (16 units) shows no fill and position 3 (24
    // units) does.
    if (right > left && right - left > canvas_height / 2) {
      HBRUSH bar_brush = ::CreateSolidBrush(bar);
      ::SelectObject(canvas, bar_brush);
      ::RoundRect(canvas, left, 0, right, canvas_height, canvas_height,
                  canvas_height);
      ::SelectObject(canvas, background_brush);
      ::DeleteObject(bar_brush);
    }
    ::SelectObject(canvas, old_brush);
    ::SelectObject(canvas, old_pen);
    ::DeleteObject(background_brush);
    ::SetStretchBltMode(image, HALFTONE);
    ::SetBrushOrgEx(image, 0, 0, nullptr);
    ::StretchBlt(image, 0, margin, width, bar_height, canvas, 0, 0,
                 canvas_width, canvas_height, SRCCOPY);
    ::SelectObject(canvas, old_canvas_bitmap);
    ::DeleteObject(canvas_bitmap);
    ::DeleteDC(canvas);
  }
  ::BitBlt(dc, 0, 0, width, height, image, 0, 0, SRCCOPY);
  ::SelectObject(image, old_image_bitmap);
  ::DeleteObject(image_bitmap);
  ::DeleteDC(image);
  ::EndPaint(hwnd(), &paint);
}

}  // namespace updater::ui
