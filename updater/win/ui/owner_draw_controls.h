#ifndef UPDATER_WIN_UI_OWNER_DRAW_CONTROLS_H_
#define UPDATER_WIN_UI_OWNER_DRAW_CONTROLS_H_

// The drawn parts of the classic progress dialog: its caption strip with
// close and minimise buttons (the dialog has no title bar of its own) and
// a rounded progress bar with a marquee of its own. Under high contrast
// system colours replace the fixed ones.

#include <windows.h>

#include <memory>
#include <string>

#include "updater/win/ui/window_base.h"

namespace updater::ui {

inline constexpr COLORREF kCaptionGlyphColor = RGB(1, 88, 222);
inline constexpr COLORREF kProgressBarColor = RGB(1, 87, 222);
inline constexpr COLORREF kProgressBackgroundColor = RGB(242, 242, 239);
inline constexpr UINT_PTR kMarqueeTimerId = 111;

// The glyph regions of the caption buttons for a box of `width` x `height`
// at `dpi`; null when a side lies outside 1 to 32767.
HRGN CreateCloseGlyphRegion(int width, int height, int dpi);
HRGN CreateMinimizeGlyphRegion(int width, int height, int dpi);

// An owner-drawn caption button that sends its parent WM_COMMAND with its
// id when clicked, with a tooltip and a hover highlight.
class CaptionButton : public SubclassedControl {
 public:
  enum class Kind { kClose, kMinimize };
  explicit CaptionButton(Kind kind);
  ~CaptionButton() override;

  // Creates the button as a child of `parent`; false on failure.
  bool Create(HWND parent, int id, int width, int height);
  bool hot() const { return hot_; }

 private:
  bool OnMessage(UINT message, WPARAM wparam, LPARAM lparam,
                 LRESULT* result) override;
  void Draw(const DRAWITEMSTRUCT& item);

  const Kind kind_;
  HBRUSH glyph_brush_ = nullptr;
  HWND tooltip_ = nullptr;
  std::wstring tooltip_text_;
  bool hot_ = false;
  bool tracking_ = false;
};

// The caption strip: a child of a dialog with WS_DLGFRAME (and neither
// DS_MODALFRAME nor WS_BORDER), as tall as the dialog's control 2001.
// Dragging it moves the dialog; its buttons follow the dialog's system menu.
class CaptionBar : public CustomWindow {
 public:
  CaptionBar();
  ~CaptionBar() override;

  bool Create(HWND dialog);
  // Fits the bar to the dialog and lays the buttons out again.
  void Relayout();

  CaptionButton* close_button() { return &close_button_; }
  CaptionButton* minimize_button() { return &minimize_button_; }

 private:
  bool OnMessage(UINT message, WPARAM wparam, LPARAM lparam,
                 LRESULT* result) override;
  void LayoutButtons();
  RECT BarRect() const;

  HWND dialog_ = nullptr;
  POINT drag_start_ = {-1, -1};
  CaptionButton close_button_;
  CaptionButton minimize_button_;
};

// Paints a progress control as a rounded bar, supersampled four times.
class OwnerDrawProgressBar : public SubclassedControl {
 public:
  OwnerDrawProgressBar() = default;

  int position() const { return position_; }
  bool marquee_running() const { return marquee_running_; }

 private:
  bool OnMessage(UINT message, WPARAM wparam, LPARAM lparam,
                 LRESULT* result) override;
  void Paint();
  void Redraw();

  bool marquee_running_ = false;
  int position_ = 0;
  COLORREF bar_color_ = kProgressBarColor;
  COLORREF background_color_ = kProgressBackgroundColor;
};

}  // namespace updater::ui

#endif  // UPDATER_WIN_UI_OWNER_DRAW_CONTROLS_H_
