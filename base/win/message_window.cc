#include "base/win/message_window.h"

#include <utility>

#include "base/check.h"

namespace base::win {
namespace {

constexpr wchar_t kClassName[] = L"Quiren_MessageWindow";

}  // namespace

MessageWindow::~MessageWindow() {
  if (window_) ::DestroyWindow(window_);
}

bool MessageWindow::Create(MessageCallback callback) {
  CHECK(!window_);
  static const ATOM atom = [] {
    WNDCLASSEXW window_class = {};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = &MessageWindow::WindowProc;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.lpszClassName = kClassName;
    return ::RegisterClassExW(&window_class);
  }();
  if (!atom) return false;
  callback_ = std::move(callback);
  window_ =
      ::CreateWindowExW(0, MAKEINTATOM(atom), L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                        nullptr, ::GetModuleHandleW(nullptr), this);
  return window_ != nullptr;
}

// TODO(crash diagnostics): run the callback under an exception filter that
// asks RunWindowProcExceptionFilter what to do with the exception.
LRESULT CALLBACK MessageWindow::WindowProc(HWND hwnd, UINT message,
                                           WPARAM wparam, LPARAM lparam) {
  auto* self = reinterpret_cast<MessageWindow*>(
      ::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    self = static_cast<MessageWindow*>(create->lpCreateParams);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    self->window_ = hwnd;
  }
  if (message == WM_NCDESTROY && self) {
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    self->window_ = nullptr;
    self = nullptr;
  }
  LRESULT result = 0;
  if (self && self->callback_ &&
      self->callback_(message, wparam, lparam, &result))
    return result;
  return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace base::win
