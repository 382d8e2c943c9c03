#include "base/win/message_window.h"

#include <map>

#include "base/check.h"
#include "base/logging.h"
#include "base/process/memory.h"
#include "base/threading/thread_local_storage.h"
#include "base/win/resource_exhaustion.h"

namespace base::win {

LRESULT CALLBACK MessageWindowProc(HWND hwnd, UINT message, WPARAM wparam,
                                   LPARAM lparam);

namespace {

constexpr wchar_t kClassName[] = L"Quiren_MessageWindow";

// The process's window class, registered on first use.
class MessageWindowClass {
 public:
  MessageWindowClass() : instance_(::GetModuleHandleW(nullptr)) {
    WNDCLASSEXW window_class = {};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = &MessageWindowProc;
    window_class.hInstance = instance_;
    window_class.lpszClassName = kClassName;
    atom_ = ::RegisterClassExW(&window_class);
    if (!atom_) {
      PLOG(ERROR)
          << "Failed to register the window class for a message-only window";
      OnResourceExhausted();
    }
  }
  MessageWindowClass(const MessageWindowClass&) = delete;
  MessageWindowClass& operator=(const MessageWindowClass&) = delete;

  // Registered for the life of the process: the system drops the class
  // with the process, and a tear-down at exit would tie every process that
  // makes a window to having an exit-callback registry.
  static const MessageWindowClass& Get() {
    static const MessageWindowClass* const instance = new MessageWindowClass();
    return *instance;
  }

  ATOM atom() const { return atom_; }
  HINSTANCE instance() const { return instance_; }

 private:
  ATOM atom_ = 0;
  HINSTANCE instance_;
};

// The windows of one thread; messages are dispatched on the creating
// thread, so no lock is needed.
using ThreadWindowMap = std::map<HWND, MessageOnlyWindow*>;

ThreadLocalStorage::Slot& WindowMapSlot() {
  static ThreadLocalStorage::Slot slot(
      [](void* map) { delete static_cast<ThreadWindowMap*>(map); });
  return slot;
}

ThreadWindowMap& CurrentThreadWindowMap() {
  ThreadLocalStorage::Slot& slot = WindowMapSlot();
  auto* map = static_cast<ThreadWindowMap*>(slot.Get());
  if (!map) {
    map = new ThreadWindowMap();
    slot.Set(map);
  }
  return *map;
}

}  // namespace

LRESULT CALLBACK MessageWindowProc(HWND hwnd, UINT message, WPARAM wparam,
                                   LPARAM lparam) {
  ThreadWindowMap& windows = CurrentThreadWindowMap();
  auto it = windows.find(hwnd);
  MessageOnlyWindow* self = nullptr;
  if (it != windows.end()) {
    self = it->second;
  } else if (message == WM_CREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    self = static_cast<MessageOnlyWindow*>(create->lpCreateParams);
    self->window_ = hwnd;
    CHECK(windows.emplace(hwnd, self).second);
  } else {
    return ::DefWindowProcW(hwnd, message, wparam, lparam);
  }

  // The copy keeps the bound state alive if the callback destroys `self`.
  MessageOnlyWindow::MessageCallback callback = self->callback_;
  CHECK(callback);
  LRESULT result = 0;
  if (!callback.Run(message, wparam, lparam, &result))
    result = ::DefWindowProcW(hwnd, message, wparam, lparam);

  if (message == WM_DESTROY) {
    // Looked up again: the callback may have destroyed the object, whose
    // destructor already took the window out of the map.
    auto entry = windows.find(hwnd);
    if (entry != windows.end()) {
      entry->second->window_ = nullptr;
      windows.erase(entry);
    }
  }
  return result;
}

MessageOnlyWindow::~MessageOnlyWindow() {
  if (!window_) return;
  const HWND hwnd = window_;
  ::DestroyWindow(hwnd);
  // Destroyed from inside its own WM_DESTROY, the window is not destroyed
  // again and stays in the map: take it out, or the message's end would
  // reach this object after it is gone.
  ThreadWindowMap& windows = CurrentThreadWindowMap();
  auto it = windows.find(hwnd);
  if (it != windows.end() && it->second == this) windows.erase(it);
}

bool MessageOnlyWindow::Create(MessageCallback callback) {
  return CreateNamed(std::move(callback), nullptr);
}

bool MessageOnlyWindow::CreateNamed(MessageCallback callback,
                                    const wchar_t* window_name) {
  CHECK(!window_);
  callback_ = std::move(callback);
  const MessageWindowClass& window_class = MessageWindowClass::Get();
  window_ = ::CreateWindowExW(0, MAKEINTATOM(window_class.atom()), window_name,
                              0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              window_class.instance(), this);
  if (!window_) {
    if (::GetLastError() == ERROR_NOT_ENOUGH_MEMORY) TerminateForOutOfMemory(0);
    PLOG(ERROR) << "Failed to create a message-only window";
  }
  return window_ != nullptr;
}

}  // namespace base::win
