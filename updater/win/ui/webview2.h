/*
 * Declares by hand the WebView2 COM interfaces the web-view install window talks to, so it builds
 * without the control's SDK. The flow runs through them in a fixed order: the loader's entry
 * creates an environment and reports it through the environment-completed handler, the environment
 * creates a controller for a parent window and reports it through the controller-completed
 * handler, and the controller yields the view. The view navigates, runs scripts and delivers page
 * messages to a message-received handler together with its event arguments. The caller implements
 * the handler interfaces; the runtime implements the others.
 */
#ifndef UPDATER_WIN_UI_WEBVIEW2_H_
#define UPDATER_WIN_UI_WEBVIEW2_H_

// The part of the web-view control's loader and COM interfaces that the
// web-view install window uses, with the interfaces' published ids and
// method order (the runtime's vtables follow that order; methods the window
// never calls keep their slots with untyped arguments). The loader DLL is
// found beside the program and its entry is looked up at run time: the
// control may be absent from a machine.

#include <windows.h>

#include <eventtoken.h>
#include <unknwn.h>

namespace updater::webview2 {

// Joined to the directory of the running program to form the loader's full path; the test's loader
// double is found by the same name.
inline constexpr wchar_t kLoaderDllName[] = L"WebView2Loader.dll";
// Narrow characters because GetProcAddress takes an ANSI export name.
inline constexpr char kCreateEnvironmentEntry[] =
    "CreateCoreWebView2EnvironmentWithOptions";

// Declared ahead because the handler interfaces below name these types in their Invoke arguments
// before the types are defined.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;

// {4E8A3389-C9D8-4BD2-B6B5-124FEE6CC14D}
inline constexpr IID
    IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler = {
        0x4e8a3389,
        0xc9d8,
        0x4bd2,
        {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
// Implemented by the caller and passed to the loader's entry; the runtime calls Invoke with the
// outcome of creating the environment.
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler
    : public IUnknown {
  // By COM convention the environment pointer is only lent for the call, so a caller keeping it
  // must take its own reference, as a ComPtr assignment does.
  virtual HRESULT STDMETHODCALLTYPE
  Invoke(HRESULT error_code, ICoreWebView2Environment* environment) = 0;
};

// {6C4819F3-C9B7-4260-8127-C9F5BDE7F68C}
inline constexpr IID
    IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler = {
        0x6c4819f3,
        0xc9b7,
        0x4260,
        {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
// Implemented by the caller and passed to CreateCoreWebView2Controller; Invoke delivers the
// controller or the failure code.
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler
    : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE
  Invoke(HRESULT error_code, ICoreWebView2Controller* controller) = 0;
};

// {49511172-CC67-4BCA-9923-137112F4C4CC}
inline constexpr IID IID_ICoreWebView2ExecuteScriptCompletedHandler = {
    0x49511172,
    0xcc67,
    0x4bca,
    {0x99, 0x23, 0x13, 0x71, 0x12, 0xf4, 0xc4, 0xcc}};
// Completion handler for ExecuteScript; the window passes none, so nothing here implements it.
struct ICoreWebView2ExecuteScriptCompletedHandler : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error_code,
                                           LPCWSTR result_as_json) = 0;
};

// {0F99A40C-E962-4207-9E92-E3D542EFF849}
inline constexpr IID IID_ICoreWebView2WebMessageReceivedEventArgs = {
    0x0f99a40c,
    0xe962,
    0x4207,
    {0x9e, 0x92, 0xe3, 0xd5, 0x42, 0xef, 0xf8, 0x49}};
// The three methods must stay in this order, since the runtime resolves them by vtable position.
struct ICoreWebView2WebMessageReceivedEventArgs : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) = 0;
  // The message when the page posted a string; the caller frees it with
  // CoTaskMemFree.
  virtual HRESULT STDMETHODCALLTYPE
  TryGetWebMessageAsString(LPWSTR* message) = 0;
};

// {57213F19-00E6-49FA-8E07-898EA01ECBD2}
inline constexpr IID IID_ICoreWebView2WebMessageReceivedEventHandler = {
    0x57213f19,
    0x00e6,
    0x49fa,
    {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
// Registered through add_WebMessageReceived; Invoke runs once for each message the page posts.
struct ICoreWebView2WebMessageReceivedEventHandler : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE
  Invoke(ICoreWebView2* sender,
         ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
};

// {B96D755E-0319-4E92-A296-23436F46A1FC}
inline constexpr IID IID_ICoreWebView2Environment = {
    0xb96d755e,
    0x0319,
    0x4e92,
    {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
// Only CreateCoreWebView2Controller is called; the other methods are declared solely so their
// slots keep later positions correct.
struct ICoreWebView2Environment : public IUnknown {
  // The view becomes a child of `parent_window`; the result arrives later through `handler`, not
  // through the return value.
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent_window,
      ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(
      void* content, int status_code, LPCWSTR reason_phrase, LPCWSTR headers,
      void** response) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  get_BrowserVersionString(LPWSTR* version) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(
      void* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  remove_NewBrowserVersionAvailable(EventRegistrationToken token) = 0;
};

// {4D00C0D1-9434-4EB6-8078-8697A560334F}
inline constexpr IID IID_ICoreWebView2Controller = {
    0x4d00c0d1,
    0x9434,
    0x4eb6,
    {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
// The window calls only put_Bounds, Close and get_CoreWebView2, but every slot before the last of
// them must stay in order for those calls to reach the right method.
struct ICoreWebView2Controller : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) = 0;
  // Called once when the controller arrives and again on every resize of the parent.
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* factor) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double factor) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  add_ZoomFactorChanged(void* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  remove_ZoomFactorChanged(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds,
                                                           double factor) = 0;
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(int reason) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  add_MoveFocusRequested(void* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  remove_MoveFocusRequested(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  add_GotFocus(void* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  remove_GotFocus(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  add_LostFocus(void* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  remove_LostFocus(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  add_AcceleratorKeyPressed(void* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  remove_AcceleratorKeyPressed(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) = 0;
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  // Called by the host's destructor before it drops its references.
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  // An out-parameter, so by COM convention the pointer comes back with a reference the caller owns
  // and must release.
  virtual HRESULT STDMETHODCALLTYPE
  get_CoreWebView2(ICoreWebView2** web_view) = 0;
};

// {76ECEACB-0462-4D94-AC83-423A6793775E}
inline constexpr IID IID_ICoreWebView2 = {
    0x76eceacb,
    0x0462,
    0x4d94,
    {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
// The window uses Navigate, ExecuteScript and the WebMessageReceived pair; everything before them
// is declared only to keep the positions.
struct ICoreWebView2 : public IUnknown {
// Each event expands to an add_ and a remove_ method, so every listed event occupies two
// consecutive slots in the order written.
#define WEBVIEW2_EVENT(name)                             \
  virtual HRESULT STDMETHODCALLTYPE add_##name(          \
      void* handler, EventRegistrationToken* token) = 0; \
  virtual HRESULT STDMETHODCALLTYPE remove_##name(       \
      EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Settings(void** settings) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;
  // The window passes a data: address holding the whole page.
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) = 0;
  WEBVIEW2_EVENT(NavigationStarting)
  WEBVIEW2_EVENT(ContentLoading)
  WEBVIEW2_EVENT(SourceChanged)
  WEBVIEW2_EVENT(HistoryChanged)
  WEBVIEW2_EVENT(NavigationCompleted)
  WEBVIEW2_EVENT(FrameNavigationStarting)
  WEBVIEW2_EVENT(FrameNavigationCompleted)
  WEBVIEW2_EVENT(ScriptDialogOpening)
  WEBVIEW2_EVENT(PermissionRequested)
  WEBVIEW2_EVENT(ProcessFailed)
  virtual HRESULT STDMETHODCALLTYPE
  AddScriptToExecuteOnDocumentCreated(LPCWSTR script, void* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) = 0;
  // The host passes no handler, so the script's result is never read.
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript(
      LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE CapturePreview(int format, void* stream,
                                                   void* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reload() = 0;
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) = 0;
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) = 0;
  // Typed because the host registers its handler here; `token` receives the registration token.
  virtual HRESULT STDMETHODCALLTYPE
  add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                         EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  remove_WebMessageReceived(EventRegistrationToken token) = 0;
#undef WEBVIEW2_EVENT
  // Later methods are never called through this declaration.
};

// The loader's entry.
using CreateEnvironmentWithOptionsFunction = HRESULT(STDAPICALLTYPE*)(
    PCWSTR browser_folder, PCWSTR user_data_folder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

}  // namespace updater::webview2

#endif  // UPDATER_WIN_UI_WEBVIEW2_H_
