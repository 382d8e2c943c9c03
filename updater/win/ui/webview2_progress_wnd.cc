/*
 * Hosts a built-in HTML progress page in a WebView2 child of the install window and turns progress
 * reports into calls of the page's updateUI(). WebViewHost runs the asynchronous chain: it loads
 * the loader beside the program, then environment, then controller, then view, and registers a
 * message handler. It reports the final outcome once through its creation callback. The window
 * builds the host on WM_CREATE and navigates to the page once creation succeeds. It forwards
 * reports only after the page has posted "ui_ready", and maps the page's "cancel_installation" to
 * a cancel plus a posted close. Each COM handler and window callback holds a weak pointer, so a
 * callback arriving after its owner is gone does nothing.
 */
#include "updater/win/ui/webview2_progress_wnd.h"

#include <objbase.h>

#include <atomic>
#include <utility>

#include "base/logging.h"
#include "base/utf_string_conversions.h"

namespace updater::ui {
namespace {

using Microsoft::WRL::ComPtr;

// A caption, system menu and minimize box with no sizing border or maximize box, so the user
// cannot resize the window. WS_CLIPCHILDREN keeps the parent from painting over the control's
// child window.
constexpr DWORD kWindowStyle = WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_CAPTION |
                               WS_SYSMENU | WS_MINIMIZEBOX;

// The page in English; "#" is escaped when it becomes an address. Its
// script reaches the host through the messaging object that the control
// gives every page; a browser test runs these exact bytes, taken from this
// file.
constexpr wchar_t kProgressPage[] =
    LR"html(<!DOCTYPE html>
<html lang="en">
<head>
    <meta charset="UTF-8">
    <meta name="viewport" content="width=device-width, initial-scale=1.0">
    <title>Velmoria Updater</title>
    <style>
        body {
            font-family: 'Segoe UI', Tahoma, Geneva, Verdana, sans-serif;
            background-color: #ffffff;
            color: #333333;
            display: flex;
            flex-direction: column;
            align-items: center;
            justify-content: center;
            height: 100vh;
            margin: 0;
            overflow: hidden;
        }
        .container {
            width: 80%;
            max-width: 400px;
            text-align: center;
        }
        #status-text {
            margin-bottom: 20px;
            font-size: 16px;
            font-weight: 500;
        }
        .progress-bar-container {
            width: 100%;
            height: 8px;
            background-color: #e0e0e0;
            border-radius: 4px;
            overflow: hidden;
            margin-bottom: 20px;
        }
        .progress-bar-fill {
            height: 100%;
            width: 0%;
            background-color: #1a73e8;
            transition: width 0.3s ease;
        }
        button {
            padding: 8px 16px;
            background-color: white;
            border: 1px solid #dadce0;
            border-radius: 4px;
            cursor: pointer;
            font-size: 14px;
            color: #1a73e8;
            font-weight: 500;
        }
        button:hover {
            background-color: #f8f9fa;
        }
        .marquee {
            animation: marquee 2s linear infinite;
            width: 30% !important;
        }
        @keyframes marquee {
            0% { margin-left: -30%; }
            100% { margin-left: 100%; }
        }
    </style>
</head>
<body>
    <div class="container">
        <div id="status-text">Initializing...</div>
        <div class="progress-bar-container">
            <div id="progress-bar" class="progress-bar-fill"></div>
        </div>
        <button id="cancel-btn">Cancel</button>
    </div>
    <script>
        // The control hangs its messaging object ("webview", with
        // postMessage) on one of the window's own properties.
        function hostMessaging() {
            for (const name of Object.getOwnPropertyNames(window)) {
                try {
                    const owner = window[name];
                    if (owner && owner.webview &&
                        typeof owner.webview.postMessage === 'function') {
                        return owner.webview;
                    }
                } catch (e) {
                }
            }
            return null;
        }

        document.addEventListener('DOMContentLoaded', () => {
            const messaging = hostMessaging();
            if (messaging) {
                messaging.postMessage('ui_ready');
            } else {
                console.warn('WebView2 API not found!');
            }
        });

        const cancelButton = document.getElementById('cancel-btn');
        cancelButton.addEventListener('click', () => {
            const messaging = hostMessaging();
            if (messaging) {
                messaging.postMessage('cancel_installation');
                const statusText = document.getElementById('status-text');
                statusText.innerText = 'Cancelling...';
                cancelButton.disabled = true;
            }
        });

        function updateUI(status, pos, isMarquee) {
            document.getElementById('status-text').innerText = status;
            const bar = document.getElementById('progress-bar');
            bar.style.width = pos + '%';
            if (isMarquee) {
                bar.classList.add('marquee');
            } else {
                bar.classList.remove('marquee');
            }
            if (pos >= 100) {
                cancelButton.style.display = 'none';
            }
        }
    </script>
</body>
</html>
)html";

// A COM object answering `Interface` whose Invoke runs `function`.
template <typename Interface, typename Function>
class Handler : public Interface {
 public:
  // `iid` is the one interface id, besides IUnknown, that QueryInterface answers for this object.
  Handler(const IID& iid, Function function)
      : iid_(iid), function_(std::move(function)) {}

  // Each successful query adds a reference, as COM requires of QueryInterface; any other id clears
  // `*object` and fails.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == iid_) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // Atomic because the runtime may add and drop references from other threads.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  // The object deletes itself on the last release, which is why the destructor is protected and
  // heap allocation is required.
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~Handler() = default;
  Function& function() { return function_; }

 private:
  const IID iid_;
  Function function_;
  std::atomic<ULONG> references_{1};
};

// Forwards the environment-completed callback to `function` and returns its HRESULT to the
// runtime.
template <typename Function>
class EnvironmentHandler
    : public Handler<
          webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
          Function> {
 public:
  explicit EnvironmentHandler(Function function)
      : EnvironmentHandler::Handler(
            webview2::
                IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
            std::move(function)) {}
  HRESULT STDMETHODCALLTYPE
  Invoke(HRESULT result,
         webview2::ICoreWebView2Environment* environment) override {
    return this->function()(result, environment);
  }
};

// Forwards the controller-completed callback to `function` and returns its HRESULT to the runtime.
template <typename Function>
class ControllerHandler
    : public Handler<
          webview2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
          Function> {
 public:
  explicit ControllerHandler(Function function)
      : ControllerHandler::Handler(
            webview2::
                IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
            std::move(function)) {}
  HRESULT STDMETHODCALLTYPE Invoke(
      HRESULT result, webview2::ICoreWebView2Controller* controller) override {
    return this->function()(result, controller);
  }
};

template <typename Function>
class MessageHandler
    : public Handler<webview2::ICoreWebView2WebMessageReceivedEventHandler,
                     Function> {
 public:
  explicit MessageHandler(Function function)
      : MessageHandler::Handler(
            webview2::IID_ICoreWebView2WebMessageReceivedEventHandler,
            std::move(function)) {}
  // Always reports success to the runtime; the sender is ignored because the host holds its own
  // view pointer.
  HRESULT STDMETHODCALLTYPE
  Invoke(webview2::ICoreWebView2*,
         webview2::ICoreWebView2WebMessageReceivedEventArgs* args) override {
    this->function()(args);
    return S_OK;
  }
};

// The count starts at 1, so Attach hands that first reference to the ComPtr without adding
// another. When the ComPtr leaves scope, the handler survives only through references the runtime
// took.
template <template <typename> class Kind, typename Function>
ComPtr<Kind<Function>> MakeHandler(Function function) {
  ComPtr<Kind<Function>> handler;
  handler.Attach(new Kind<Function>(std::move(function)));
  return handler;
}

// Returns null when the program path cannot be read, when the path is truncated (the call returns
// MAX_PATH), when the DLL is absent, or when the entry is not exported.
webview2::CreateEnvironmentWithOptionsFunction LoadCreateEnvironment() {
  wchar_t program[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, program, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return nullptr;
  std::wstring path(program, length);
  // Keeps the directory with its trailing backslash; with no backslash, npos + 1 wraps to 0 and
  // only the DLL name remains.
  path.resize(path.find_last_of(L'\\') + 1);
  path += webview2::kLoaderDllName;
  HMODULE loader = ::LoadLibraryW(path.c_str());
  if (!loader) return nullptr;
  return reinterpret_cast<webview2::CreateEnvironmentWithOptionsFunction>(
      reinterpret_cast<void*>(
          ::GetProcAddress(loader, webview2::kCreateEnvironmentEntry)));
}

// Writes one byte so that it is safe inside a single-quoted script literal. A tab (0x09) becomes
// "\x09": kHex[(9 >> 4) & 0xF] is '0' and kHex[9] is '9'.
void AppendEscaped(std::string* out, char c) {
  switch (c) {
    case '\\':
      *out += "\\\\";
      return;
    case '\'':
      *out += "\\'";
      return;
    case '"':
      *out += "\\\"";
      return;
    case '\n':
      *out += "\\n";
      return;
    case '\r':
      *out += "\\r";
      return;
    // Written as an escape so that a status containing "</script>" cannot close a surrounding
    // script element.
    case '<':
      *out += "\\x3c";
      return;
    default:
      // The cast keeps UTF-8 continuation and lead bytes (0x80 and above, negative as a signed
      // char) out of this branch, so multi-byte characters pass through unchanged.
      if (static_cast<unsigned char>(c) < 0x20) {
        static constexpr char kHex[] = "0123456789abcdef";
        *out += "\\x";
        *out += kHex[(c >> 4) & 0xF];
        *out += kHex[c & 0xF];
        return;
      }
      *out += c;
  }
}

}  // namespace

// Builds the call from UTF-8 text. For example, status "A", position 5 and marquee false give
// "updateUI('A', 5, false)".
std::string MakeUpdateUiScript(const std::string& status, int position,
                               bool marquee) {
  std::string script = "updateUI('";
  for (size_t i = 0; i < status.size(); ++i) {
    // U+2028 and U+2029 end a line in older script engines.
    if (status.compare(i, 3, "\xE2\x80\xA8") == 0 ||
        status.compare(i, 3, "\xE2\x80\xA9") == 0) {
      // U+2028 is E2 80 A8 in UTF-8 and U+2029 is E2 80 A9, so the third byte picks the escape.
      // Adding 2 here plus the loop's increment skips all three bytes.
      script += status[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    AppendEscaped(&script, status[i]);
  }
  script += "', " + std::to_string(position) + ", " +
            (marquee ? "true" : "false") + ")";
  return script;
}

// In a URL "#" starts the fragment, so the first "#" of the page's CSS would cut off everything
// after it; no other character is escaped. The test looks for "%23status-text".
std::wstring GetProgressPageUri() {
  std::wstring uri = L"data:text/html,";
  for (const wchar_t* c = kProgressPage; *c; ++c) {
    if (*c == L'#') {
      uri += L"%23";
    } else {
      uri += *c;
    }
  }
  return uri;
}

WebViewHost::WebViewHost() = default;

// The controller is closed first, while the view and environment are still held; the fake loader
// counts this Close.
WebViewHost::~WebViewHost() {
  if (controller_) controller_->Close();
  message_callback_ = nullptr;
  environment_.Reset();
  controller_.Reset();
  web_view_.Reset();
}

// `created_` runs only once the asynchronous chain answers. A missing loader or a synchronous
// failure of the entry is returned here without running it.
HRESULT WebViewHost::Create(HWND parent, const RECT& bounds,
                            CreatedCallback created) {
  if (!parent) return E_INVALIDARG;
  parent_ = parent;
  bounds_ = bounds;
  created_ = std::move(created);
  webview2::CreateEnvironmentWithOptionsFunction create =
      LoadCreateEnvironment();
  // Stays the result when the loader or its entry is missing, so an absent control is reported as
  // a failure.
  HRESULT hr = HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
  if (create) {
    base::WeakPointer<WebViewHost> weak = weak_factory_.GetWeakPointer();
    auto handler = MakeHandler<EnvironmentHandler>(
        [weak](HRESULT result, webview2::ICoreWebView2Environment* env) {
          // E_ABORT tells the runtime that the host no longer exists.
          return weak ? weak->OnEnvironmentCreated(result, env) : E_ABORT;
        });
    // No browser folder, user-data folder or options are given.
    hr = create(nullptr, nullptr, nullptr, handler.Get());
  }
  if (FAILED(hr)) {
    LOG(ERROR) << "Failed to create WebView2: " << std::hex
               << static_cast<uint32_t>(hr);
  }
  return hr;
}

HRESULT WebViewHost::OnEnvironmentCreated(
    HRESULT result, webview2::ICoreWebView2Environment* environment) {
  // A success code with a null environment is treated as E_POINTER, so every failure path reports
  // a failing code to `created_`.
  if (FAILED(result) || !environment) {
    const HRESULT failure = FAILED(result) ? result : E_POINTER;
    if (created_) created_(failure);
    return failure;
  }
  environment_ = environment;
  base::WeakPointer<WebViewHost> weak = weak_factory_.GetWeakPointer();
  auto handler = MakeHandler<ControllerHandler>(
      [weak](HRESULT result, webview2::ICoreWebView2Controller* controller) {
        return weak ? weak->OnControllerCreated(result, controller) : E_ABORT;
      });
  const HRESULT hr =
      environment_->CreateCoreWebView2Controller(parent_, handler.Get());
  // `created_` runs here only for a synchronous failure; otherwise it runs from
  // OnControllerCreated.
  if (FAILED(hr) && created_) created_(hr);
  return hr;
}

// The end of the chain: `created_` runs exactly once here, with the final code, on every path.
HRESULT WebViewHost::OnControllerCreated(
    HRESULT result, webview2::ICoreWebView2Controller* controller) {
  if (FAILED(result) || !controller) {
    const HRESULT failure = FAILED(result) ? result : E_POINTER;
    if (created_) created_(failure);
    return failure;
  }
  controller_ = controller;
  HRESULT hr =
      controller_->get_CoreWebView2(web_view_.ReleaseAndGetAddressOf());
  if (SUCCEEDED(hr) && web_view_) {
    base::WeakPointer<WebViewHost> weak = weak_factory_.GetWeakPointer();
    auto handler = MakeHandler<MessageHandler>(
        [weak](webview2::ICoreWebView2WebMessageReceivedEventArgs* args) {
          if (weak) weak->OnWebMessage(args);
        });
    hr = web_view_->add_WebMessageReceived(handler.Get(), &message_token_);
  } else if (SUCCEEDED(hr)) {
    hr = E_POINTER;
  }
  // Uses `bounds_`, which SetBounds may have changed while creation was pending, so a resize made
  // before the controller existed still applies.
  if (SUCCEEDED(hr)) controller_->put_Bounds(bounds_);
  if (created_) created_(hr);
  return hr;
}

// Only string messages are handled; a message posted as JSON fails TryGetWebMessageAsString and is
// dropped.
void WebViewHost::OnWebMessage(
    webview2::ICoreWebView2WebMessageReceivedEventArgs* args) {
  if (!args) return;
  LPWSTR text = nullptr;
  if (FAILED(args->TryGetWebMessageAsString(&text)) || !text) return;
  const std::wstring message(text);
  ::CoTaskMemFree(text);
  if (message_callback_) message_callback_(message);
}

void WebViewHost::SetMessageCallback(MessageCallback callback) {
  message_callback_ = std::move(callback);
}

// Bounds are stored even before a controller exists, so OnControllerCreated can apply the latest
// size.
void WebViewHost::SetBounds(const RECT& bounds) {
  bounds_ = bounds;
  if (controller_) controller_->put_Bounds(bounds);
}

// E_UNEXPECTED until OnControllerCreated has obtained the view.
HRESULT WebViewHost::Navigate(const std::wstring& uri) {
  return web_view_ ? web_view_->Navigate(uri.c_str()) : E_UNEXPECTED;
}

HRESULT WebViewHost::ExecuteScript(const std::wstring& script) {
  return web_view_ ? web_view_->ExecuteScript(script.c_str(), nullptr)
                   : E_UNEXPECTED;
}

WebView2ProgressWnd::WebView2ProgressWnd() = default;

// Destroys the window if it still exists, which also sends WM_DESTROY and releases the host.
WebView2ProgressWnd::~WebView2ProgressWnd() {
  if (hwnd() && ::IsWindow(hwnd())) ::DestroyWindow(hwnd());
}

// The client area is 500x400. AdjustWindowRect grows the rectangle by the caption and border, so
// centering uses the outer size; the test checks that the client area is exactly 500x400.
bool WebView2ProgressWnd::Create() {
  RECT rect = {0, 0, 500, 400};
  ::AdjustWindowRect(&rect, kWindowStyle, FALSE);
  const int width = rect.right - rect.left;
  const int height = rect.bottom - rect.top;
  const int left = (::GetSystemMetrics(SM_CXSCREEN) - width) / 2;
  const int top = (::GetSystemMetrics(SM_CYSCREEN) - height) / 2;
  const RECT placed = {left, top, left + width, top + height};
  if (!CreateCustom(L"UpdaterWebViewProgressWindow", 0, kWindowStyle, placed,
                    nullptr, 0, L"Pendra Installer")) {
    return false;
  }
  ::ShowWindow(hwnd(), SW_SHOW);
  ::UpdateWindow(hwnd());
  return true;
}

bool WebView2ProgressWnd::OnMessage(UINT message, WPARAM, LPARAM lparam,
                                    LRESULT* result) {
  switch (message) {
    // Creates the host inside window creation, over the client area. A failure is not acted on, so
    // the window still appears but stays empty. A result of 0 lets creation continue.
    case WM_CREATE: {
      host_ = std::make_unique<WebViewHost>();
      RECT client;
      ::GetClientRect(hwnd(), &client);
      base::WeakPointer<WebView2ProgressWnd> weak =
          weak_factory_.GetWeakPointer();
      host_->Create(hwnd(), client, [weak](HRESULT hr) {
        if (weak) weak->OnWebViewCreated(hr);
      });
      *result = 0;
      return true;
    }
    // Returns false so that default processing still runs.
    case WM_SIZE:
      if (host_) {
        RECT client;
        ::GetClientRect(hwnd(), &client);
        host_->SetBounds(client);
      }
      return false;
    // For this message, lparam points to the rectangle Windows suggests for the new DPI, and the
    // window adopts that position and size.
    case WM_DPICHANGED: {
      const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
      ::SetWindowPos(hwnd(), nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left,
                     suggested->bottom - suggested->top,
                     SWP_NOACTIVATE | SWP_NOZORDER);
      *result = 0;
      return true;
    }
    // The host is released before the window is gone, which closes the controller. The quit
    // message ends the user-interface loop, returning 0 from it.
    case WM_DESTROY:
      host_.reset();
      ::PostQuitMessage(0);
      return false;
    default:
      return false;
  }
}

// On failure there is no navigation and no message callback, so reports never reach a page.
void WebView2ProgressWnd::OnWebViewCreated(HRESULT result) {
  if (FAILED(result) || !host_) {
    LOG(ERROR) << "WebView2 creation callback reported failure.";
    return;
  }
  base::WeakPointer<WebView2ProgressWnd> weak = weak_factory_.GetWeakPointer();
  // The callback is installed before navigating, so the page's "ui_ready" cannot arrive before
  // there is a handler for it.
  host_->SetMessageCallback([weak](const std::wstring& message) {
    if (weak) weak->OnPageMessage(message);
  });
  host_->Navigate(GetProgressPageUri());
}

// Exact, case-sensitive comparison; any other message is ignored.
void WebView2ProgressWnd::OnPageMessage(const std::wstring& message) {
  if (message == L"ui_ready") {
    VLOG(2) << "HTML UI DOM is loaded and ready.";
    page_ready_ = true;
    // The first report after "ui_ready" is always "updateUI('Initializing...', 0, true)".
    UpdatePage("Initializing...", 0, true);
  } else if (message == L"cancel_installation") {
    VLOG(2) << "User clicked cancel in the HTML UI.";
    // The close is posted, not sent: destroying the window now would release `host_`, whose
    // message handler is still running this call.
    if (events_sink_) events_sink_->DoCancel();
    ::PostMessageW(hwnd(), WM_CLOSE, 0, 0);
  }
}

// Reports made before "ui_ready" are dropped, not queued, and so are reports made once the host is
// gone.
void WebView2ProgressWnd::UpdatePage(const std::string& status, int position,
                                     bool marquee) {
  if (!page_ready_ || !host_ || !host_->has_web_view()) return;
  host_->ExecuteScript(
      base::Utf8ToWide(MakeUpdateUiScript(status, position, marquee)));
}

void WebView2ProgressWnd::OnCheckingForUpdates() {
  UpdatePage("Checking for updates...", 0, true);
}

void WebView2ProgressWnd::OnDownloading(const std::string&,
                                        const std::wstring& app_name,
                                        const std::optional<base::TimeDelta>&,
                                        int position) {
  // A position of 0 or less switches the bar to marquee: 42 gives "updateUI('Downloading App...',
  // 42, false)", while 0 gives "…, 0, true)".
  UpdatePage("Downloading " + base::WideToUtf8(app_name) + "...", position,
             position <= 0);
}

void WebView2ProgressWnd::OnInstalling(const std::string&,
                                       const std::wstring& app_name,
                                       const std::optional<base::TimeDelta>&,
                                       int position) {
  UpdatePage("Installing " + base::WideToUtf8(app_name) + "...", position,
             position <= 0);
}

void WebView2ProgressWnd::OnComplete(const CompletionSummary& summary) {
  // A position of 100 makes the page hide its Cancel button.
  UpdatePage(base::WideToUtf8(summary.completion_text), 100, false);
}

}  // namespace updater::ui
