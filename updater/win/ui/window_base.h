#ifndef UPDATER_WIN_UI_WINDOW_BASE_H_
#define UPDATER_WIN_UI_WINDOW_BASE_H_

// A small window layer: modeless dialogs from templates, windows of our own
// classes, and subclassed controls, each routing its messages to one
// virtual handler. A handler answers true when it consumed the message and
// then sets the message's result.

#include <windows.h>

namespace updater::ui {

// A modeless dialog created from a template of this program's resources.
class DialogWindow {
 public:
  DialogWindow() = default;
  DialogWindow(const DialogWindow&) = delete;
  DialogWindow& operator=(const DialogWindow&) = delete;
  virtual ~DialogWindow() = default;

  HWND hwnd() const { return hwnd_; }

 protected:
  // Null when creation fails.
  HWND CreateFromTemplate(WORD dialog_id, HWND parent);

  virtual bool OnMessage(UINT message, WPARAM wparam, LPARAM lparam,
                         LRESULT* result) = 0;

 private:
  static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wparam,
                                     LPARAM lparam);
  HWND hwnd_ = nullptr;
};

// A window of a class registered for it.
class CustomWindow {
 public:
  CustomWindow() = default;
  CustomWindow(const CustomWindow&) = delete;
  CustomWindow& operator=(const CustomWindow&) = delete;
  virtual ~CustomWindow() = default;

  HWND hwnd() const { return hwnd_; }

 protected:
  // Registers `class_name` on first use (arrow cursor, no background brush)
  // and creates the window; null on failure.
  HWND CreateCustom(const wchar_t* class_name, DWORD ex_style, DWORD style,
                    const RECT& rect, HWND parent, UINT_PTR id,
                    const wchar_t* title);

  virtual bool OnMessage(UINT message, WPARAM wparam, LPARAM lparam,
                         LRESULT* result) = 0;

 private:
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wparam,
                                     LPARAM lparam);
  HWND hwnd_ = nullptr;
};

// Replaces an existing control's window procedure; what the handler does
// not consume goes on to the control's own procedure.
class SubclassedControl {
 public:
  SubclassedControl() = default;
  SubclassedControl(const SubclassedControl&) = delete;
  SubclassedControl& operator=(const SubclassedControl&) = delete;
  virtual ~SubclassedControl();

  HWND hwnd() const { return hwnd_; }
  bool Subclass(HWND control);

 protected:
  virtual bool OnMessage(UINT message, WPARAM wparam, LPARAM lparam,
                         LRESULT* result) = 0;
  // The control's own handling of a message.
  LRESULT CallPrevious(UINT message, WPARAM wparam, LPARAM lparam);

 private:
  static LRESULT CALLBACK SubclassProc(HWND hwnd, UINT message, WPARAM wparam,
                                       LPARAM lparam, UINT_PTR id,
                                       DWORD_PTR data);
  HWND hwnd_ = nullptr;
};

// Paints `parent`'s background (its WM_ERASEBKGND) into `dc` of `child`;
// nothing without a parent.
void PaintParentBackground(HWND child, HDC dc);

// Whether Windows runs with high contrast.
bool IsHighContrastOn();

}  // namespace updater::ui

#endif  // UPDATER_WIN_UI_WINDOW_BASE_H_
