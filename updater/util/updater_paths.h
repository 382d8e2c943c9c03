#ifndef UPDATER_UTIL_UPDATER_PATHS_H_
#define UPDATER_UTIL_UPDATER_PATHS_H_

// Where the updater keeps its files. Computed afresh on every call from the
// scope; nothing here creates a folder. Every result is empty when the
// scope's base folder (program files for the machine, local application
// data for a user) cannot be found.

#include <optional>

#include "base/files/file_path.h"
#include "updater/util/updater_scope.h"

namespace updater {

// base\Norv\TarveluneUpdater.
std::optional<base::FilePath> GetInstallDirectory(UpdaterScope scope);

// install folder\updater.log.
std::optional<base::FilePath> GetLogFilePath(UpdaterScope scope);

// install folder\updater_history.jsonl.
std::optional<base::FilePath> GetHistoryLogFilePath(UpdaterScope scope);

// base\Norv\Update\NorvUpdate.exe: the legacy updater of the same maker.
std::optional<base::FilePath> GetLegacyUpdaterExePath(UpdaterScope scope);

}  // namespace updater

#endif  // UPDATER_UTIL_UPDATER_PATHS_H_
