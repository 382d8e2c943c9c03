/*
 * Starts a program through the shell's own desktop window, so that the shell starts it. The path
 * goes from the shell window list to the desktop window's dispatch object, then to its top-level
 * browser, then to its active view. From there it goes to the view's background object and on to
 * the shell's automation object, whose ShellExecute does the launch. Each step returns the first
 * failing HRESULT, and ShellExecute's result is returned unchanged.
 */
#include "base/win/desktop_shell.h"

#include <exdisp.h>
#include <servprov.h>
#include <shldisp.h>
#include <shlobj.h>
#include <wrl/client.h>

#include "base/files/file_path.h"
#include "base/win/scoped_bstr.h"
#include "base/win/scoped_variant.h"

namespace base::win {
namespace {

using Microsoft::WRL::ComPtr;

// The service id of a shell window's top-level browser (it equals the
// IShellBrowser interface id).
constexpr GUID kTopLevelBrowserService = {
    0x4c96be40,
    0x915c,
    0x11cf,
    {0x99, 0xd3, 0x00, 0xaa, 0x00, 0x4a, 0xe8, 0x37}};

// The desktop window's view, from the shell's window list.
HRESULT GetDesktopShellView(ComPtr<IShellView>& view) {
  ComPtr<IShellWindows> windows;
  HRESULT hr = ::CoCreateInstance(CLSID_ShellWindows, nullptr,
                                  CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(&windows));
  if (FAILED(hr)) return hr;

  // CSIDL_DESKTOP as the location, together with SWC_DESKTOP, selects the desktop window.
  // SWFO_NEEDDISPATCH asks for its dispatch object; the window handle is not used.
  VARIANT desktop_location;
  ::VariantInit(&desktop_location);
  V_VT(&desktop_location) = VT_I4;
  V_I4(&desktop_location) = CSIDL_DESKTOP;
  VARIANT empty;
  ::VariantInit(&empty);
  long hwnd = 0;
  ComPtr<IDispatch> dispatch;
  hr = windows->FindWindowSW(&desktop_location, &empty, SWC_DESKTOP, &hwnd,
                             SWFO_NEEDDISPATCH, &dispatch);
  // S_FALSE means there is no desktop window.
  if (hr != S_OK || !dispatch) return E_FAIL;

  ComPtr<IServiceProvider> provider;
  hr = dispatch.As(&provider);
  if (FAILED(hr)) return hr;
  ComPtr<IShellBrowser> browser;
  hr = provider->QueryService(kTopLevelBrowserService, IID_PPV_ARGS(&browser));
  if (FAILED(hr)) return hr;
  return browser->QueryActiveShellView(&view);
}

HRESULT GetShellDispatch(IShellView* view, ComPtr<IShellDispatch2>& shell) {
  ComPtr<IDispatch> background;
  // The view's background object implements IShellFolderViewDual, whose Application property is
  // the shell's automation object.
  HRESULT hr = view->GetItemObject(SVGIO_BACKGROUND, IID_PPV_ARGS(&background));
  if (FAILED(hr)) return hr;
  ComPtr<IShellFolderViewDual> folder_view;
  hr = background.As(&folder_view);
  if (FAILED(hr)) return hr;
  ComPtr<IDispatch> application;
  hr = folder_view->get_Application(&application);
  if (FAILED(hr)) return hr;
  return application.As(&shell);
}

// The VARIANT only borrows the BSTR; the caller's OwnedBstr keeps owning it and must outlive the
// call that uses the VARIANT.
VARIANT StringVariant(BSTR value) {
  VARIANT variant;
  ::VariantInit(&variant);
  V_VT(&variant) = VT_BSTR;
  V_BSTR(&variant) = value;
  return variant;
}

VARIANT EmptyVariant() {
  VARIANT variant;
  ::VariantInit(&variant);
  return variant;
}

}  // namespace

HRESULT RunThroughDesktopShell(const FilePath& program,
                               const std::wstring& parameters,
                               const DesktopShellLaunchOptions& options) {
  ComPtr<IShellView> view;
  HRESULT hr = GetDesktopShellView(view);
  if (FAILED(hr)) return hr;
  // A view can be missing even when the query succeeded.
  if (!view) return E_FAIL;
  ComPtr<IShellDispatch2> shell;
  hr = GetShellDispatch(view.Get(), shell);
  if (FAILED(hr)) return hr;

  // The shell starts the program; without this the new window would open
  // behind the caller's.
  ::AllowSetForegroundWindow(ASFW_ANY);

  // The four strings live until the function returns, so they are still valid while ShellExecute
  // reads them through the borrowing VARIANTs.
  OwnedBstr file(program.value());
  OwnedBstr arguments(parameters);
  OwnedBstr folder(options.start_folder);
  OwnedBstr operation(options.verb);
  VARIANT show;
  ::VariantInit(&show);
  V_VT(&show) = VT_I4;
  V_I4(&show) = options.hidden ? SW_HIDE : SW_SHOWDEFAULT;
  // An empty verb is passed as an empty VARIANT, which leaves the choice of verb to the shell.
  // Empty arguments and an empty folder still go as (empty) strings.
  return shell->ShellExecute(
      file.Get(), StringVariant(arguments.Get()), StringVariant(folder.Get()),
      options.verb.empty() ? EmptyVariant() : StringVariant(operation.Get()),
      show);
}

// Uses the default verb and passes the folder only when one is given.
HRESULT LaunchDeElevatedViaShell(const FilePath& program,
                                 const std::wstring& parameters,
                                 const std::optional<FilePath>& start_folder,
                                 bool hidden) {
  DesktopShellLaunchOptions options;
  if (start_folder) options.start_folder = start_folder->value();
  options.hidden = hidden;
  return RunThroughDesktopShell(program, parameters, options);
}

}  // namespace base::win
