#ifndef UPDATER_WIN_INSTALLER_INSTALLER_ERROR_H_
#define UPDATER_WIN_INSTALLER_INSTALLER_ERROR_H_

// The text of the setup program's error box for a result.

#include <cstdint>
#include <string>

#include "updater/win/installer/exit_code.h"

namespace updater {

// The error's name as the message shows it ("UNPACKING_FAILED"), or null
// for a code that has none.
const char* GetMetainstallerErrorName(ExitCode exit_code);

// The localized message for `exit_code` with the system's text for
// `extra_code`, in `language` (empty: the user's preferred language);
// empty for a code without a message (success, a child's exit code).
std::wstring GetLocalizedMetainstallerErrorString(ExitCode exit_code,
                                                  uint32_t extra_code,
                                                  const std::wstring& language);

}  // namespace updater

#endif  // UPDATER_WIN_INSTALLER_INSTALLER_ERROR_H_
