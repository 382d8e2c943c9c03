#ifndef BASE_WIN_MESSAGE_WINDOW_H_
#define BASE_WIN_MESSAGE_WINDOW_H_

// A message-only window (class "Quiren_MessageWindow") whose messages go to
// a callback on the thread that created it. The callback returns true when
// it handled the message and sets the result; other messages get the
// default handling. The window is destroyed with the object, on the same
// thread.

#include <windows.h>

#include <functional>

namespace base::win {

class MessageWindow {
 public:
  using MessageCallback = std::function<bool(UINT message, WPARAM wparam,
                                             LPARAM lparam, LRESULT* result)>;

  MessageWindow() = default;
  MessageWindow(const MessageWindow&) = delete;
  MessageWindow& operator=(const MessageWindow&) = delete;
  ~MessageWindow();

  // False (with the last error set) when the window could not be made.
  bool Create(MessageCallback callback);

  HWND hwnd() const { return window_; }

 private:
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wparam,
                                     LPARAM lparam);

  MessageCallback callback_;
  HWND window_ = nullptr;
};

}  // namespace base::win

#endif  // BASE_WIN_MESSAGE_WINDOW_H_
