#ifndef BASE_WIN_MESSAGE_WINDOW_H_
#define BASE_WIN_MESSAGE_WINDOW_H_

// A message-only window (class "Quiren_MessageWindow") whose messages go to
// a callback on the thread that created it. The callback returns true when
// it handled the message and sets the result; other messages get the
// default handling. The callback may destroy the object (and so the
// window) while it runs. The object must be destroyed on the thread that
// created the window.

#include <windows.h>

#include <type_traits>
#include <utility>

#include "base/functional/bind.h"
#include "base/functional/callback.h"

namespace base::win {

class MessageOnlyWindow {
 public:
  using MessageCallback = RepeatingCallback<bool(
      UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result)>;

  MessageOnlyWindow() = default;
  MessageOnlyWindow(const MessageOnlyWindow&) = delete;
  MessageOnlyWindow& operator=(const MessageOnlyWindow&) = delete;
  ~MessageOnlyWindow();

  // False (logged, with the last error set) when the window could not be
  // made. Failing to register the window class ends the process, as does
  // running out of memory.
  bool Create(MessageCallback callback);
  bool CreateNamed(MessageCallback callback, const wchar_t* window_name);

  // Any callable with the callback's signature.
  template <typename Functor>
  requires(!std::is_same_v<std::decay_t<Functor>, MessageCallback>) bool Create(
      Functor&& functor) {
    return Create(BindRepeating(std::forward<Functor>(functor)));
  }

  HWND hwnd() const { return window_; }

 private:
  friend LRESULT CALLBACK MessageWindowProc(HWND, UINT, WPARAM, LPARAM);

  MessageCallback callback_;
  HWND window_ = nullptr;
};

// The first name of the class; existing callers use it.
using MessageWindow = MessageOnlyWindow;

}  // namespace base::win

#endif  // BASE_WIN_MESSAGE_WINDOW_H_
