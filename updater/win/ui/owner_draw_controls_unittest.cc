/*
 * Exercises the caption glyphs, caption bar and progress bar against real windows. Glyph regions
 * are checked by their bounding boxes and sample points. The caption bar is checked by the
 * visibility, enabled state and placement of its buttons under different system menus. The
 * progress bar is checked by the answers to its messages and the pixels it paints on screen. Each
 * control is a child of a HostWindow created on the test thread.
 */
#include "updater/win/ui/owner_draw_controls.h"

#include <windows.h>

#include <commctrl.h>

#include <vector>

#include "base/command_line.h"
#include "gtest/gtest.h"
#include "updater/win/ui/ui_test_util.h"

namespace updater::ui {
namespace {

// Returns the bounding box of a region, or an empty box when GetRgnBox fails, since the RECT
// starts zeroed.
RECT RegionBox(HRGN region) {
  RECT box = {};
  ::GetRgnBox(region, &box);
  return box;
}

TEST(CaptionGlyphTest, RegionsFitTheirBox) {
  // A side of 0 is below the accepted 1 to 32767, so both factories return null; 32768 is one past
  // the top of the range.
  EXPECT_EQ(nullptr, CreateCloseGlyphRegion(0, 0, 96));
  EXPECT_EQ(nullptr, CreateMinimizeGlyphRegion(0, 0, 96));
  EXPECT_EQ(nullptr, CreateCloseGlyphRegion(32768, 10, 96));

  // At 96 dpi a 12 x 12 cross reaches every edge of its box, so the bounding box is exactly 0,0 to
  // 12,12.
  HRGN cross = CreateCloseGlyphRegion(12, 12, 96);
  ASSERT_TRUE(cross);
  const RECT cross_box = RegionBox(cross);
  EXPECT_EQ(0, cross_box.left);
  EXPECT_EQ(0, cross_box.top);
  EXPECT_EQ(12, cross_box.right);
  EXPECT_EQ(12, cross_box.bottom);
  // The two strokes cross in the middle; the middle of an edge stays empty.
  EXPECT_TRUE(::PtInRegion(cross, 6, 6));
  // The corners lie on the diagonals; (6, 0), the middle of the top edge, falls between the two
  // strokes.
  EXPECT_TRUE(::PtInRegion(cross, 0, 0));
  EXPECT_TRUE(::PtInRegion(cross, 0, 11));
  EXPECT_FALSE(::PtInRegion(cross, 6, 0));
  ::DeleteObject(cross);

  // Going by the expected box, the bar is 4 pixels thick at 192 dpi, spans the full width and is
  // centred: top (11 - 4) / 2 = 3, bottom 3 + 4 = 7.
  HRGN bar = CreateMinimizeGlyphRegion(12, 11, 192);
  ASSERT_TRUE(bar);
  const RECT bar_box = RegionBox(bar);
  EXPECT_EQ(0, bar_box.left);
  EXPECT_EQ(12, bar_box.right);
  EXPECT_EQ(3, bar_box.top);  // (11 - 4) / 2
  EXPECT_EQ(7, bar_box.bottom);
  ::DeleteObject(bar);
}

// A top-level window standing in for a dialog, with the control whose
// height gives the caption's.
class HostWindow {
 public:
  // Builds a window with the default procedure and a hidden 1 x 40 static child with id 2001; the
  // caption bar takes its height from that control, which is why its client bottom is expected to
  // be 40.
  explicit HostWindow(DWORD style) {
    WNDCLASSEXW window_class = {};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = &::DefWindowProcW;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.hbrBackground =
        static_cast<HBRUSH>(::GetStockObject(WHITE_BRUSH));
    // Every HostWindow registers the same class name; a repeated registration fails while the
    // first stays in place, and the result is ignored.
    window_class.lpszClassName = L"OwnerDrawTestHost";
    ::RegisterClassExW(&window_class);
    hwnd_ = ::CreateWindowExW(0, L"OwnerDrawTestHost", L"host", style, 10, 10,
                              400, 200, nullptr, nullptr,
                              ::GetModuleHandleW(nullptr), nullptr);
    ::CreateWindowExW(0, L"STATIC", L"", WS_CHILD, 0, 0, 1, 40, hwnd_,
                      reinterpret_cast<HMENU>(2001), nullptr, nullptr);
  }
  ~HostWindow() { ::DestroyWindow(hwnd_); }
  HWND hwnd() const { return hwnd_; }

 private:
  HWND hwnd_;
};

TEST(CaptionBarTest, ButtonsFollowTheSystemMenu) {
  // The tooltips read the tag's language from the command line.
  base::CommandLine::InitForCurrentProcess();
  {
    // Without WS_SYSMENU there is no system menu for the buttons to follow, so both are expected
    // hidden.
    HostWindow host(WS_POPUP | WS_DLGFRAME | WS_VISIBLE);
    CaptionBar bar;
    ASSERT_TRUE(bar.Create(host.hwnd()));
    EXPECT_FALSE(::IsWindowVisible(bar.close_button()->hwnd()));
    EXPECT_FALSE(::IsWindowVisible(bar.minimize_button()->hwnd()));
  }
  {
    // WS_SYSMENU with WS_MINIMIZEBOX gives both buttons, and graying SC_CLOSE must leave the close
    // button visible but disabled.
    HostWindow host(WS_POPUP | WS_DLGFRAME | WS_SYSMENU | WS_MINIMIZEBOX |
                    WS_VISIBLE);
    ::EnableMenuItem(::GetSystemMenu(host.hwnd(), FALSE), SC_CLOSE,
                     MF_BYCOMMAND | MF_GRAYED);
    CaptionBar bar;
    ASSERT_TRUE(bar.Create(host.hwnd()));
    RECT bar_rect;
    ::GetClientRect(bar.hwnd(), &bar_rect);
    EXPECT_EQ(40, bar_rect.bottom);
    HWND close = bar.close_button()->hwnd();
    HWND minimize = bar.minimize_button()->hwnd();
    EXPECT_TRUE(::IsWindowVisible(close));
    EXPECT_FALSE(::IsWindowEnabled(close));
    EXPECT_TRUE(::IsWindowVisible(minimize));
    EXPECT_TRUE(::IsWindowEnabled(minimize));
    // The close button sits at the right end, the minimise button left of
    // it, both inset by a fifth of the height.
    RECT close_rect, minimize_rect;
    ::GetWindowRect(close, &close_rect);
    ::GetWindowRect(minimize, &minimize_rect);
    ::MapWindowPoints(nullptr, bar.hwnd(),
                      reinterpret_cast<POINT*>(&close_rect), 2);
    ::MapWindowPoints(nullptr, bar.hwnd(),
                      reinterpret_cast<POINT*>(&minimize_rect), 2);
    // The bar is 40 high, so the inset is 40 / 5 = 8 pixels: from the right end, from the top and
    // between the two buttons.
    EXPECT_EQ(bar_rect.right - 8, close_rect.right);
    EXPECT_EQ(8, close_rect.top);
    EXPECT_EQ(close_rect.left - 8, minimize_rect.right);

    ::EnableMenuItem(::GetSystemMenu(host.hwnd(), FALSE), SC_CLOSE,
                     MF_BYCOMMAND | MF_ENABLED);
    // Relayout reads the system menu again, so the re-enabled SC_CLOSE now shows as an enabled
    // close button.
    bar.Relayout();
    EXPECT_TRUE(::IsWindowEnabled(close));
  }
}

// The bar's pixels on the middle row of its client area.
std::vector<COLORREF> MiddleRow(HWND control) {
  RECT client;
  ::GetClientRect(control, &client);
  HDC dc = ::GetDC(control);
  HDC memory = ::CreateCompatibleDC(dc);
  // Copies only the row at client.bottom / 2 into a one-pixel-high bitmap that GetPixel then
  // reads; the window DC is the source, so the control must be visible and painted.
  HBITMAP bitmap = ::CreateCompatibleBitmap(dc, client.right, 1);
  HGDIOBJ old = ::SelectObject(memory, bitmap);
  ::BitBlt(memory, 0, 0, client.right, 1, dc, 0, client.bottom / 2, SRCCOPY);
  std::vector<COLORREF> row;
  for (int x = 0; x < client.right; ++x)
    row.push_back(::GetPixel(memory, x, 0));
  ::SelectObject(memory, old);
  ::DeleteObject(bitmap);
  ::DeleteDC(memory);
  ::ReleaseDC(control, dc);
  return row;
}

int CountColor(const std::vector<COLORREF>& row, COLORREF color) {
  int count = 0;
  // Counts exact matches only, so blended pixels at the supersampled edges count toward neither
  // colour.
  for (COLORREF pixel : row) count += pixel == color;
  return count;
}

TEST(OwnerDrawProgressBarTest, PositionsAndDrawnFraction) {
  INITCOMMONCONTROLSEX init = {};
  init.dwSize = sizeof(init);
  init.dwICC = ICC_PROGRESS_CLASS;
  ::InitCommonControlsEx(&init);
  HostWindow host(WS_POPUP | WS_VISIBLE);
  HWND control =
      ::CreateWindowExW(0, PROGRESS_CLASSW, L"", WS_CHILD | WS_VISIBLE, 20, 50,
                        300, 16, host.hwnd(), nullptr, nullptr, nullptr);
  OwnerDrawProgressBar bar;
  ASSERT_TRUE(bar.Subclass(control));

  const struct {
    int requested;
    int position;
  } kPositions[] = {{150, 100}, {-5, 0}, {42, 42}, {100, 100}, {50, 50}};
  for (const auto& c : kPositions) {
    ::SendMessageW(control, PBM_SETPOS, c.requested, 0);
    EXPECT_EQ(c.position, bar.position()) << c.requested;
  }
  // PBM_SETPOS answers the previous position, which is already 50 here.
  EXPECT_EQ(50, ::SendMessageW(control, PBM_SETPOS, 50, 0));

  // Half the width in the bar colour, the rest the track's.
  test::PumpFor(50);
  std::vector<COLORREF> row = MiddleRow(control);
  // Half of 300 pixels is 150; the range 140 to 150 leaves room for the rounded end, whose blended
  // edge pixels do not match.
  const int filled = CountColor(row, kProgressBarColor);
  EXPECT_GE(filled, 140);
  EXPECT_LE(filled, 150);
  EXPECT_GE(CountColor(row, kProgressBackgroundColor), 140);

  // A position of 1 on this bar is no wider than half the corner
  // diameter: nothing is filled.
  ::SendMessageW(control, PBM_SETPOS, 1, 0);
  // The fill would be 1% of 300, that is 3 pixels.
  EXPECT_EQ(0, CountColor(MiddleRow(control), kProgressBarColor));

  // PBM_SETBARCOLOR answers the previous colour, the fixed default, and the new colour is used
  // from the next paint.
  EXPECT_EQ(static_cast<LRESULT>(kProgressBarColor),
            ::SendMessageW(control, PBM_SETBARCOLOR, 0, RGB(200, 0, 0)));
  ::SendMessageW(control, PBM_SETPOS, 100, 0);
  // At 100 percent nearly the whole 300-pixel row takes the new colour; the 10-pixel slack covers
  // the rounded ends.
  EXPECT_GE(CountColor(MiddleRow(control), RGB(200, 0, 0)), 290);
}

TEST(OwnerDrawProgressBarTest, MarqueeAdvancesAndWraps) {
  HostWindow host(WS_POPUP | WS_VISIBLE);
  HWND control = ::CreateWindowExW(
      0, PROGRESS_CLASSW, L"", WS_CHILD | WS_VISIBLE | PBS_MARQUEE, 0, 0, 200,
      10, host.hwnd(), nullptr, nullptr, nullptr);
  OwnerDrawProgressBar bar;
  ASSERT_TRUE(bar.Subclass(control));
  // An interval of 1,000,000 ms keeps the timer from firing during the loop, so only the
  // PBM_SETPOS calls move the position.
  EXPECT_EQ(TRUE, ::SendMessageW(control, PBM_SETMARQUEE, TRUE, 1000000));
  EXPECT_TRUE(bar.marquee_running());
  // While the marquee runs, each PBM_SETPOS advances it one step and ignores the 77: 119 calls
  // reach 119, and the 120th wraps to 0.
  for (int i = 0; i < 119; ++i) ::SendMessageW(control, PBM_SETPOS, 77, 0);
  EXPECT_EQ(119, bar.position());
  ::SendMessageW(control, PBM_SETPOS, 77, 0);
  EXPECT_EQ(0, bar.position());

  // The timer drives it by itself.
  ::SendMessageW(control, PBM_SETMARQUEE, FALSE, 0);
  ::SendMessageW(control, PBM_SETMARQUEE, TRUE, 10);
  // With a 10 ms interval and no PBM_SETPOS sent, only timer ticks can move the position past 3.
  EXPECT_TRUE(test::PumpUntil([&] { return bar.position() > 3; }));
  ::SendMessageW(control, PBM_SETMARQUEE, FALSE, 0);
  EXPECT_FALSE(bar.marquee_running());
}

TEST(OwnerDrawProgressBarTest, EmptyBarDrawsNothing) {
  HostWindow host(WS_POPUP | WS_VISIBLE);
  // A zero-width control leaves nothing to paint; painting it must still leave the stored position
  // at 60.
  HWND control =
      ::CreateWindowExW(0, PROGRESS_CLASSW, L"", WS_CHILD | WS_VISIBLE, 0, 0, 0,
                        10, host.hwnd(), nullptr, nullptr, nullptr);
  OwnerDrawProgressBar bar;
  ASSERT_TRUE(bar.Subclass(control));
  ::SendMessageW(control, PBM_SETPOS, 60, 0);
  ::UpdateWindow(control);
  EXPECT_EQ(60, bar.position());
}

}  // namespace
}  // namespace updater::ui
