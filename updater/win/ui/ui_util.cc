/*
 * Loads the program icon onto a window and builds the localized installer title from a bundle
 * name.
 */
#include "updater/win/ui/ui_util.h"

#include "base/check.h"
#include "base/logging.h"
#include "updater/win/ui/l10n_util.h"

namespace updater::ui {

HRESULT SetWindowIcon(HWND window, WORD icon_id, HICON* icon) {
  CHECK(window);
  CHECK(icon);
  *icon = nullptr;
  HICON loaded = static_cast<HICON>(
      ::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(icon_id),
                   IMAGE_ICON, ::GetSystemMetrics(SM_CXICON),
                   ::GetSystemMetrics(SM_CYICON), LR_DEFAULTCOLOR));
  if (!loaded) {
    const DWORD error = ::GetLastError();
    // HRESULT_FROM_WIN32(0) is S_OK, so a failure with no last error reports E_FAIL instead.
    const HRESULT hr = error ? HRESULT_FROM_WIN32(error) : E_FAIL;
    VLOG(1) << "SetWindowIcon - LoadImage failed" << static_cast<int32_t>(hr);
    return hr;
  }
  ::SendMessageW(window, WM_SETICON, ICON_BIG,
                 reinterpret_cast<LPARAM>(loaded));
  *icon = loaded;
  return S_OK;
}

std::wstring GetInstallerDisplayName(const std::wstring& bundle_name,
                                     const std::wstring& language) {
  // An empty bundle name falls back to the localized company name before it is put into the
  // display-name string.
  const std::wstring name =
      bundle_name.empty()
          ? GetLocalizedString(IDS_FRIENDLY_COMPANY_NAME_BASE, language)
          : bundle_name;
  return GetLocalizedStringWithReplacement(IDS_INSTALLER_DISPLAY_NAME_BASE,
                                           name, language);
}

}  // namespace updater::ui
