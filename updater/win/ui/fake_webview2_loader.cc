// A test double of the web-view loader DLL: it hands out an environment,
// a controller and a view that record what the window asks of them
// (Navigate, ExecuteScript, bounds, Close), lets the test post page
// messages, and fails either creation step on demand. Built as
// WebView2Loader.dll beside the window tests.

#include <windows.h>

#include <objbase.h>

#include <string>
#include <vector>

#include "updater/win/ui/webview2.h"

namespace {

using namespace updater::webview2;

// State shared by every fake object and by the exported controls. Each created view and controller
// writes into this one record, so its lists and counts add up across all of them until
// FakeWebView2Reset, and a failing_step of 0 lets both creation steps succeed.
struct Record {
  int failing_step = 0;  // 1: environment, 2: controller.
  std::vector<std::wstring> navigations;
  std::vector<std::wstring> scripts;
  int close_count = 0;
  // The last rectangle passed to put_Bounds, or all zeros until then.
  RECT bounds = {};
  // Holds the one reference taken in add_WebMessageReceived, which is released when the handler is
  // replaced or on reset.
  ICoreWebView2WebMessageReceivedEventHandler* message_handler = nullptr;
};
Record g_record;

// A minimal COM base whose reference count starts at 1 and belongs to whoever called new; it
// offers no interface lookup.
template <typename Interface>
class Object : public Interface {
 public:
  // Refuses every interface, even IUnknown, so callers can only use the pointer they were handed
  // directly.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  // Deletes the object when the count reaches zero; the protected destructor keeps outside code
  // from deleting it any other way.
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~Object() = default;

 private:
  ULONG references_ = 1;
};

// Each method the window is not expected to use reports E_NOTIMPL.
#define NOT_CALLED return E_NOTIMPL

// Event arguments that carry one page message from FakeWebView2PostMessage.
class Args : public Object<ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  explicit Args(std::wstring message) : message_(std::move(message)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR*) override { NOT_CALLED; }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR*) override {
    NOT_CALLED;
  }
  // Copies the message and its terminator into CoTaskMemAlloc memory, which the receiver frees;
  // for example, "ok" takes (2 + 1) * 2 = 6 bytes.
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
    const size_t bytes = (message_.size() + 1) * sizeof(wchar_t);
    *out = static_cast<LPWSTR>(::CoTaskMemAlloc(bytes));
    memcpy(*out, message_.c_str(), bytes);
    return S_OK;
  }

 private:
  std::wstring message_;
};

class View : public Object<ICoreWebView2> {
 public:
// Declares an add_/remove_ pair for an event the fake never raises, and both halves report
// E_NOTIMPL.
#define FAKE_EVENT(name)                                                     \
  HRESULT STDMETHODCALLTYPE add_##name(void*, EventRegistrationToken*)       \
      override {                                                             \
    NOT_CALLED;                                                              \
  }                                                                          \
  HRESULT STDMETHODCALLTYPE remove_##name(EventRegistrationToken) override { \
    NOT_CALLED;                                                              \
  }
  HRESULT STDMETHODCALLTYPE get_Settings(void**) override { NOT_CALLED; }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR*) override { NOT_CALLED; }
  // Records the address without loading anything; tests read it back through FakeWebView2Get with
  // kind 0.
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    g_record.navigations.push_back(uri);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) override { NOT_CALLED; }
  FAKE_EVENT(NavigationStarting)
  FAKE_EVENT(ContentLoading)
  FAKE_EVENT(SourceChanged)
  FAKE_EVENT(HistoryChanged)
  FAKE_EVENT(NavigationCompleted)
  FAKE_EVENT(FrameNavigationStarting)
  FAKE_EVENT(FrameNavigationCompleted)
  FAKE_EVENT(ScriptDialogOpening)
  FAKE_EVENT(PermissionRequested)
  FAKE_EVENT(ProcessFailed)
#undef FAKE_EVENT
  HRESULT STDMETHODCALLTYPE
  AddScriptToExecuteOnDocumentCreated(LPCWSTR, void*) override {
    NOT_CALLED;
  }
  HRESULT STDMETHODCALLTYPE
  RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) override {
    NOT_CALLED;
  }
  // Records the script text, but the completion handler is never invoked, so no result reaches the
  // caller.
  HRESULT STDMETHODCALLTYPE ExecuteScript(
      LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler*) override {
    g_record.scripts.push_back(script);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CapturePreview(int, void*, void*) override {
    NOT_CALLED;
  }
  HRESULT STDMETHODCALLTYPE Reload() override { NOT_CALLED; }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR) override {
    NOT_CALLED;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR) override {
    NOT_CALLED;
  }
  // Keeps only the latest handler. The new handler gets its AddRef before the old one is released,
  // so registering the same handler twice never drops it to zero; the token is always 1.
  HRESULT STDMETHODCALLTYPE
  add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                         EventRegistrationToken* token) override {
    handler->AddRef();
    if (g_record.message_handler) g_record.message_handler->Release();
    g_record.message_handler = handler;
    token->value = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  remove_WebMessageReceived(EventRegistrationToken) override {
    NOT_CALLED;
  }
};

class Controller : public Object<ICoreWebView2Controller> {
 public:
  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL*) override { NOT_CALLED; }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL) override { NOT_CALLED; }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT*) override { NOT_CALLED; }
  // Stores the rectangle for FakeWebView2Bounds.
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    g_record.bounds = bounds;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double*) override { NOT_CALLED; }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) override { NOT_CALLED; }
  HRESULT STDMETHODCALLTYPE
  add_ZoomFactorChanged(void*, EventRegistrationToken*) override {
    NOT_CALLED;
  }
  HRESULT STDMETHODCALLTYPE
  remove_ZoomFactorChanged(EventRegistrationToken) override {
    NOT_CALLED;
  }
  HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) override {
    NOT_CALLED;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(int) override { NOT_CALLED; }
  HRESULT STDMETHODCALLTYPE
  add_MoveFocusRequested(void*, EventRegistrationToken*) override {
    NOT_CALLED;
  }
  HRESULT STDMETHODCALLTYPE
  remove_MoveFocusRequested(EventRegistrationToken) override {
    NOT_CALLED;
  }
  HRESULT STDMETHODCALLTYPE add_GotFocus(void*,
                                         EventRegistrationToken*) override {
    NOT_CALLED;
  }
  HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken) override {
    NOT_CALLED;
  }
  HRESULT STDMETHODCALLTYPE add_LostFocus(void*,
                                          EventRegistrationToken*) override {
    NOT_CALLED;
  }
  HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken) override {
    NOT_CALLED;
  }
  HRESULT STDMETHODCALLTYPE
  add_AcceleratorKeyPressed(void*, EventRegistrationToken*) override {
    NOT_CALLED;
  }
  HRESULT STDMETHODCALLTYPE
  remove_AcceleratorKeyPressed(EventRegistrationToken) override {
    NOT_CALLED;
  }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND*) override { NOT_CALLED; }
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND) override { NOT_CALLED; }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    NOT_CALLED;
  }
  // Only counts the call, and the controller stays usable afterward.
  HRESULT STDMETHODCALLTYPE Close() override {
    ++g_record.close_count;
    return S_OK;
  }
  // Hands out a fresh View on every call; its one reference is owned by the caller.
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) override {
    *view = new View;
    return S_OK;
  }
};

class Environment : public Object<ICoreWebView2Environment> {
 public:
  // Invokes the handler before returning. With failing_step 2 the handler gets E_FAIL and a null
  // controller; otherwise it gets a new controller, and the creator's reference is dropped right
  // after, so the handler must AddRef it to keep it.
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler)
      override {
    if (g_record.failing_step == 2) {
      handler->Invoke(E_FAIL, nullptr);
      return S_OK;
    }
    Controller* controller = new Controller;
    handler->Invoke(S_OK, controller);
    controller->Release();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(void*, int, LPCWSTR,
                                                      LPCWSTR,
                                                      void**) override {
    NOT_CALLED;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR*) override {
    NOT_CALLED;
  }
  HRESULT STDMETHODCALLTYPE
  add_NewBrowserVersionAvailable(void*, EventRegistrationToken*) override {
    NOT_CALLED;
  }
  HRESULT STDMETHODCALLTYPE
  remove_NewBrowserVersionAvailable(EventRegistrationToken) override {
    NOT_CALLED;
  }
};

}  // namespace

extern "C" {

// Follows the same shape as the controller step: failing_step 1 hands E_FAIL and null to the
// handler, otherwise the handler gets a new environment that it must AddRef to keep. A null
// handler is the only case that returns an error.
__declspec(dllexport) HRESULT STDAPICALLTYPE
    CreateCoreWebView2EnvironmentWithOptions(
        PCWSTR, PCWSTR, IUnknown*,
        ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  if (!handler) return E_INVALIDARG;
  // Failures reach the handler; the call itself succeeds.
  if (g_record.failing_step == 1) {
    handler->Invoke(E_FAIL, nullptr);
    return S_OK;
  }
  Environment* environment = new Environment;
  handler->Invoke(S_OK, environment);
  environment->Release();
  return S_OK;
}

// The test's controls.
__declspec(dllexport) void FakeWebView2Reset(int failing_step) {
  // Drops the held handler reference first, since assigning a fresh Record would lose the pointer
  // without releasing it.
  if (g_record.message_handler) g_record.message_handler->Release();
  g_record = Record();
  g_record.failing_step = failing_step;
}

// Navigations (kind 0) or scripts (kind 1): the count, and one by index.
__declspec(dllexport) int FakeWebView2Count(int kind) {
  // Any kind other than 0 selects the scripts.
  return static_cast<int>(kind == 0 ? g_record.navigations.size()
                                    : g_record.scripts.size());
}
__declspec(dllexport) const wchar_t* FakeWebView2Get(int kind, int index) {
  // The index must be below FakeWebView2Count for that kind, and the returned pointer may change
  // once that list changes or the record is reset.
  return (kind == 0 ? g_record.navigations : g_record.scripts)[index].c_str();
}

// Counts Close calls across every controller since the last reset.
__declspec(dllexport) int FakeWebView2CloseCount() {
  return g_record.close_count;
}

__declspec(dllexport) RECT FakeWebView2Bounds() { return g_record.bounds; }

// Delivers `message` as the page would post it; false without a handler.
__declspec(dllexport) bool FakeWebView2PostMessage(const wchar_t* message) {
  // The handler receives a null sender, and the arguments are released after Invoke returns, so a
  // handler that keeps them must AddRef them.
  if (!g_record.message_handler) return false;
  Args* args = new Args(message);
  g_record.message_handler->Invoke(nullptr, args);
  args->Release();
  return true;
}

}  // extern "C"
