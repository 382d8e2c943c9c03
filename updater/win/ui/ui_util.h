#ifndef UPDATER_WIN_UI_UI_UTIL_H_
#define UPDATER_WIN_UI_UI_UTIL_H_

// Small helpers the install windows and the setup program share.

#include <windows.h>

#include <string>

namespace updater::ui {

// Loads icon `icon_id` of this program at the large-icon size, makes it
// `window`'s big icon and hands it to `icon` (the caller destroys it).
HRESULT SetWindowIcon(HWND window, WORD icon_id, HICON* icon);

// "<bundle name> Installer" in `language`; the product name stands in for
// an empty bundle name.
std::wstring GetInstallerDisplayName(const std::wstring& bundle_name,
                                     const std::wstring& language);

}  // namespace updater::ui

#endif  // UPDATER_WIN_UI_UI_UTIL_H_
