/*
 * Shows a splash bitmap on a thread of its own while the caller keeps working. StartSplashScreen
 * posts ShowSplashScreen to a dedicated pool thread and blocks until it signals. ShowSplashScreen
 * keeps a SplashScreen on that thread's stack, creates the window with the object as its creation
 * parameter, and pumps messages. The returned closure sends WM_CLOSE; the window procedure
 * destroys the window, WM_DESTROY posts the quit message, the loop ends and the object frees its
 * bitmap and icon.
 */
#include "updater/win/installer/splash_screen.h"

#include <memory>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/memory/ref_ptr.h"
#include "base/task/thread_pool.h"
#include "updater/win/ui/ui_util.h"

namespace updater {
namespace {

// The class is registered at most once per process, by RegisterClassOnce.
constexpr wchar_t kSplashClassName[] = L"NorvSetupSplashScreen";

// Owned by the splash thread; the window procedure reaches it through the
// window's user data.
class SplashScreen {
 public:
  SplashScreen() {
    // If loading fails, bitmap_ stays null and the sizes stay zero, so OnCreate refuses the
    // window.
    bitmap_ = static_cast<HBITMAP>(::LoadImageW(
        ::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kSplashBitmapId),
        IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
    if (bitmap_) {
      BITMAP info = {};
      if (::GetObjectW(bitmap_, sizeof(info), &info)) {
        width_ = info.bmWidth;
        height_ = info.bmHeight;
      }
    }
  }
  SplashScreen(const SplashScreen&) = delete;
  SplashScreen& operator=(const SplashScreen&) = delete;
  // This runs on the splash thread after the loop ends, when the window that points here is
  // already gone.
  ~SplashScreen() {
    if (icon_) ::DestroyIcon(icon_);
    if (bitmap_) ::DeleteObject(bitmap_);
  }

  // Null when the window could not be made (no bitmap among them).
  HWND Create() {
    if (!RegisterClassOnce()) return nullptr;
    return ::CreateWindowExW(
        0, kSplashClassName, nullptr, WS_POPUP | WS_VISIBLE, CW_USEDEFAULT,
        CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
        ::GetModuleHandleW(nullptr), this);
  }

 private:
  static bool RegisterClassOnce() {
    // A function-local static is initialised once, even if threads race. A failed registration
    // leaves the atom at 0 for the rest of the process.
    static const ATOM atom = [] {
      WNDCLASSEXW window_class = {};
      window_class.cbSize = sizeof(window_class);
      window_class.style = CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS;
      window_class.lpfnWndProc = &SplashScreen::WindowProc;
      window_class.hInstance = ::GetModuleHandleW(nullptr);
      window_class.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
      window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
      window_class.lpszClassName = kSplashClassName;
      return ::RegisterClassExW(&window_class);
    }();
    return atom != 0;
  }

  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam,
                                     LPARAM lparam) {
    // WM_NCCREATE is the first message that carries the `this` passed to CreateWindowExW. Messages
    // sent before it find no pointer and go to DefWindowProcW.
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      ::SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<SplashScreen*>(
        ::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!self) return ::DefWindowProcW(window, message, wparam, lparam);
    switch (message) {
      case WM_CREATE:
        return self->OnCreate(window);
      case WM_PAINT:
        self->OnPaint(window);
        return 0;
      // OnPaint covers the whole client area, so skipping the erase avoids a flash of background.
      case WM_ERASEBKGND:
        return 1;
      case WM_DPICHANGED: {
        // lparam points to the rectangle the system suggests for the new DPI.
        const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
        ::SetWindowPos(window, nullptr, suggested->left, suggested->top,
                       suggested->right - suggested->left,
                       suggested->bottom - suggested->top,
                       SWP_NOACTIVATE | SWP_NOZORDER);
        ::InvalidateRect(window, nullptr, TRUE);
        return 0;
      }
      case WM_CLOSE:
        ::DestroyWindow(window);
        return 0;
      case WM_DESTROY:
        ::PostQuitMessage(0);
        return 0;
      default:
        return ::DefWindowProcW(window, message, wparam, lparam);
    }
  }

  LRESULT OnCreate(HWND window) {
    // Returning -1 makes CreateWindowExW fail, so Create answers null.
    if (!bitmap_) return -1;
    const UINT dpi = ::GetDpiForWindow(window);
    // Scaling from 96 DPI: a 400x300 bitmap at 144 DPI becomes 600x450, which is then centred on
    // the primary screen.
    const int width = ::MulDiv(width_, static_cast<int>(dpi), 96);
    const int height = ::MulDiv(height_, static_cast<int>(dpi), 96);
    ::SetWindowPos(window, HWND_TOPMOST,
                   (::GetSystemMetrics(SM_CXSCREEN) - width) / 2,
                   (::GetSystemMetrics(SM_CYSCREEN) - height) / 2, width,
                   height, SWP_SHOWWINDOW);
    HICON icon = nullptr;
    // The old icon is replaced only when the new one was set; the destructor frees whichever is
    // held at the end.
    if (SUCCEEDED(ui::SetWindowIcon(window, kSplashIconId, &icon))) {
      if (icon_) ::DestroyIcon(icon_);
      icon_ = icon;
    }
    return 0;
  }

  void OnPaint(HWND window) {
    PAINTSTRUCT paint = {};
    HDC dc = ::BeginPaint(window, &paint);
    if (bitmap_ && dc) {
      RECT client = {};
      ::GetClientRect(window, &client);
      HDC memory = ::CreateCompatibleDC(dc);
      if (memory) {
        // The previous object is selected back before DeleteDC, so the bitmap is not left in a DC
        // that is being deleted.
        HGDIOBJ previous = ::SelectObject(memory, bitmap_);
        ::SetStretchBltMode(dc, HALFTONE);
        ::SetBrushOrgEx(dc, 0, 0, nullptr);
        ::StretchBlt(dc, 0, 0, client.right - client.left,
                     client.bottom - client.top, memory, 0, 0, width_, height_,
                     SRCCOPY);
        ::SelectObject(memory, previous);
        ::DeleteDC(memory);
      }
    }
    ::EndPaint(window, &paint);
  }

  HBITMAP bitmap_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  HICON icon_ = nullptr;
};

}  // namespace

void ShowSplashScreen(base::WaitableEvent* started, HWND* window) {
  SplashScreen splash;
  *window = splash.Create();
  if (*window) {
    ::ShowWindow(*window, SW_SHOW);
    ::UpdateWindow(*window);
  }
  const bool shown = *window != nullptr;
  // The signal is sent whether or not a window exists, so the waiting thread is never left
  // blocked.
  started->Signal();
  // Without a window nothing would ever end the loop.
  if (!shown) return;
  MSG message;
  // GetMessageW answers 0 for WM_QUIT and -1 on error; both end the loop.
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

void CloseSplashScreen(HWND window) {
  if (!window) return;
  ::SendMessageW(window, WM_CLOSE, 0, 0);
}

base::OnceClosure StartSplashScreen() {
  // Shared with the splash thread, which may still be leaving Signal() when
  // this thread has stopped waiting.
  struct Start {
    base::WaitableEvent started;
    HWND window = nullptr;
  };
  // Both the posted task and this function hold the shared block, so it outlives whichever
  // finishes last.
  auto start = std::make_shared<Start>();
  base::RefPtr<base::SingleThreadTaskRunner> runner =
      base::CreatePoolSingleThreadTaskRunner(
          base::TaskTraits().WithMayBlock(),
          base::SingleThreadTaskRunnerThreadMode::kDedicated);
  // If the post were refused, the Wait() below would never return.
  CHECK(runner->PostTask(FROM_HERE, base::BindOnce(
                                        [](std::shared_ptr<Start> start) {
                                          ShowSplashScreen(&start->started,
                                                           &start->window);
                                        },
                                        start)));
  start->started.Wait();
  // The handle is read after the wait, so the closure holds its final value, which may be null.
  return base::BindOnce(&CloseSplashScreen, start->window);
}

}  // namespace updater
