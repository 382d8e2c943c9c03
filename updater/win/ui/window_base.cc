/*
 * Binds each native window to its C++ object and sends every message to that object's OnMessage. A
 * dialog gets the object pointer as its creation parameter and keeps it in DWLP_USER. A custom
 * window gets it through CREATESTRUCT and keeps it in GWLP_USERDATA. A subclassed control receives
 * it as the subclass reference data. At WM_NCDESTROY the stored pointer and hwnd_ are dropped, so
 * hwnd() becomes null once the window is gone. Two helpers paint a parent's background into a
 * child's device context and report whether high contrast is on.
 */
#include "updater/win/ui/window_base.h"

#include <commctrl.h>

namespace updater::ui {

HWND DialogWindow::CreateFromTemplate(WORD dialog_id, HWND parent) {
  // The template is read from the executable's own module. `this` travels as the WM_INITDIALOG
  // lparam, which DialogProc uses to bind the new window to this object.
  return ::CreateDialogParamW(::GetModuleHandleW(nullptr),
                              MAKEINTRESOURCEW(dialog_id), parent, &DialogProc,
                              reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK DialogWindow::DialogProc(HWND hwnd, UINT message,
                                          WPARAM wparam, LPARAM lparam) {
  DialogWindow* self;
  // WM_INITDIALOG is the first message whose lparam carries the object. Storing it in DWLP_USER
  // lets every later message find the object again.
  if (message == WM_INITDIALOG) {
    self = reinterpret_cast<DialogWindow*>(lparam);
    self->hwnd_ = hwnd;
    ::SetWindowLongPtrW(hwnd, DWLP_USER, lparam);
  } else {
    self =
        reinterpret_cast<DialogWindow*>(::GetWindowLongPtrW(hwnd, DWLP_USER));
  }
  // Messages before WM_INITDIALOG (WM_SETFONT) take the default handling.
  if (!self) return FALSE;
  LRESULT result = 0;
  // OnMessage runs before the unbinding below, so a handler still sees hwnd_ while handling
  // WM_NCDESTROY.
  const bool handled = self->OnMessage(message, wparam, lparam, &result);
  if (message == WM_NCDESTROY) {
    ::SetWindowLongPtrW(hwnd, DWLP_USER, 0);
    self->hwnd_ = nullptr;
  }
  // Returning FALSE tells the dialog manager to apply its default processing.
  if (!handled) return FALSE;
  switch (message) {
    // These answer through the procedure's result itself.
    case WM_INITDIALOG:
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
    case WM_COMPAREITEM:
    case WM_VKEYTOITEM:
    case WM_CHARTOITEM:
    case WM_QUERYDRAGICON:
      return static_cast<INT_PTR>(result);
    // For every other message the return value only says "handled", so the handler's actual result
    // must be stored in DWLP_MSGRESULT.
    default:
      ::SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, result);
      return TRUE;
  }
}

HWND CustomWindow::CreateCustom(const wchar_t* class_name, DWORD ex_style,
                                DWORD style, const RECT& rect, HWND parent,
                                UINT_PTR id, const wchar_t* title) {
  HINSTANCE module = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW existing = {};
  existing.cbSize = sizeof(existing);
  // Registration happens only when this module has no class of that name yet. A class that is
  // already registered keeps the window procedure it was registered with.
  if (!::GetClassInfoExW(module, class_name, &existing)) {
    // The zeroed struct leaves no background brush, so default erasing paints nothing.
    WNDCLASSEXW window_class = {};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = &WindowProc;
    window_class.hInstance = module;
    window_class.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    window_class.lpszClassName = class_name;
    if (!::RegisterClassExW(&window_class)) return nullptr;
  }
  // The RECT becomes a position and size: {10,20,110,70} gives a 100x50 window at (10,20). The id
  // goes in the HMENU slot, and `this` reaches WM_NCCREATE as lpCreateParams.
  return ::CreateWindowExW(ex_style, class_name, title, style, rect.left,
                           rect.top, rect.right - rect.left,
                           rect.bottom - rect.top, parent,
                           reinterpret_cast<HMENU>(id), module, this);
}

LRESULT CALLBACK CustomWindow::WindowProc(HWND hwnd, UINT message,
                                          WPARAM wparam, LPARAM lparam) {
  CustomWindow* self;
  if (message == WM_NCCREATE) {
    self = static_cast<CustomWindow*>(
        reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    self->hwnd_ = hwnd;
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  } else {
    self = reinterpret_cast<CustomWindow*>(
        ::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  }
  // Messages that arrive before WM_NCCREATE, or after WM_NCDESTROY cleared the slot, go straight
  // to DefWindowProcW.
  if (!self) return ::DefWindowProcW(hwnd, message, wparam, lparam);
  LRESULT result = 0;
  const bool handled = self->OnMessage(message, wparam, lparam, &result);
  // Unlike a dialog, an unconsumed message gets DefWindowProcW's result here, and that includes
  // WM_NCDESTROY before the unbinding.
  if (!handled) result = ::DefWindowProcW(hwnd, message, wparam, lparam);
  if (message == WM_NCDESTROY) {
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    self->hwnd_ = nullptr;
  }
  return result;
}

// The subclass is detached only while the control still exists, so later messages no longer carry
// a pointer to this object.
SubclassedControl::~SubclassedControl() {
  if (hwnd_ && ::IsWindow(hwnd_)) {
    ::RemoveWindowSubclass(hwnd_, &SubclassProc,
                           reinterpret_cast<UINT_PTR>(this));
  }
}

bool SubclassedControl::Subclass(HWND control) {
  // `this` serves both as the subclass id and as the reference data, so several objects can
  // subclass one control and each removes only its own. A null control or a failed call leaves
  // hwnd_ unchanged.
  if (!control || !::SetWindowSubclass(control, &SubclassProc,
                                       reinterpret_cast<UINT_PTR>(this),
                                       reinterpret_cast<DWORD_PTR>(this))) {
    return false;
  }
  hwnd_ = control;
  return true;
}

LRESULT SubclassedControl::CallPrevious(UINT message, WPARAM wparam,
                                        LPARAM lparam) {
  return ::DefSubclassProc(hwnd_, message, wparam, lparam);
}

LRESULT CALLBACK SubclassedControl::SubclassProc(HWND hwnd, UINT message,
                                                 WPARAM wparam, LPARAM lparam,
                                                 UINT_PTR id, DWORD_PTR data) {
  auto* self = reinterpret_cast<SubclassedControl*>(data);
  LRESULT result = 0;
  // A consumed message returns at once, so the cleanup below runs only when the handler lets
  // WM_NCDESTROY through.
  if (self->OnMessage(message, wparam, lparam, &result)) return result;
  result = ::DefSubclassProc(hwnd, message, wparam, lparam);
  // The subclass is removed after the control has processed WM_NCDESTROY. Clearing hwnd_ stops the
  // destructor from removing it again.
  if (message == WM_NCDESTROY) {
    ::RemoveWindowSubclass(hwnd, &SubclassProc, id);
    self->hwnd_ = nullptr;
  }
  return result;
}

void PaintParentBackground(HWND child, HDC dc) {
  HWND parent = ::GetParent(child);
  if (!parent) return;
  // Shifting the window origin by the child's position in the parent makes the parent paint under
  // the child. For a child at (30,40), the parent's point (30,40) lands on the child's (0,0). The
  // old origin is restored afterwards.
  POINT origin = {0, 0};
  ::MapWindowPoints(child, parent, &origin, 1);
  POINT previous;
  ::OffsetWindowOrgEx(dc, origin.x, origin.y, &previous);
  ::SendMessageW(parent, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  ::SetWindowOrgEx(dc, previous.x, previous.y, nullptr);
}

bool IsHighContrastOn() {
  HIGHCONTRASTW high_contrast = {};
  // cbSize must be set for the query. A failed query counts as high contrast being off.
  high_contrast.cbSize = sizeof(high_contrast);
  return ::SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof(high_contrast),
                                 &high_contrast, 0) &&
         (high_contrast.dwFlags & HCF_HIGHCONTRASTON);
}

}  // namespace updater::ui
