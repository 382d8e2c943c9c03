#ifndef ENTERPRISE_COMPANION_INSTALLER_PATHS_INSTALLER_PATHS_H_
#define ENTERPRISE_COMPANION_INSTALLER_PATHS_INSTALLER_PATHS_H_

// Where the enterprise companion application is installed on this machine.

#include <optional>

#include "base/files/file_path.h"

namespace enterprise_companion {

// The path of the installed companion's executable, or none. This build
// installs no companion, so there is none to find.
std::optional<base::FilePath> FindExistingInstall();

}  // namespace enterprise_companion

#endif  // ENTERPRISE_COMPANION_INSTALLER_PATHS_INSTALLER_PATHS_H_
