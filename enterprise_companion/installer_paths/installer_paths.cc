/*
 * Finds no install: the lookup always answers none.
 */
#include "enterprise_companion/installer_paths/installer_paths.h"

namespace enterprise_companion {

std::optional<base::FilePath> FindExistingInstall() { return std::nullopt; }

}  // namespace enterprise_companion
