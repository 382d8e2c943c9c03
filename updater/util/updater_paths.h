#ifndef UPDATER_UTIL_UPDATER_PATHS_H_
#define UPDATER_UTIL_UPDATER_PATHS_H_

// Where the updater keeps its files: the only place that spells the folder
// and file names. Computed afresh on every call from the scope (and, for
// the versioned paths, a version); nothing is cached. Every result is empty
// when the scope's base folder (the 32-bit programs folder for the machine,
// local application data for a user) cannot be found. Only
// EnsureCrashDatabasePath and CreateSecureTempDir create folders. All may
// block.

#include <optional>

#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/version.h"
#include "updater/util/updater_scope.h"

namespace updater {

// The program's own version, parsed once from the build's version text;
// alone in a file of its own (running_version.cc), which the test-only
// program replaces at link time (see GetUpdaterVersion).
const base::Version& GetRunningVersion();

// base\Norv\TarveluneUpdater.
std::optional<base::FilePath> GetInstallDirectory(UpdaterScope scope);

// install folder\<version text>; an invalid version gives "invalid".
std::optional<base::FilePath> GetVersionedInstallDirectoryForVersion(
    UpdaterScope scope, const base::Version& version);
std::optional<base::FilePath> GetVersionedInstallDirectory(UpdaterScope scope);

// "updater.exe", one relative component.
base::FilePath GetUpdaterExecutableName();
std::optional<base::FilePath> GetUpdaterExecutablePathForVersion(
    UpdaterScope scope, const base::Version& version);
std::optional<base::FilePath> GetUpdaterExecutablePath(UpdaterScope scope);

// install folder\crx_cache.
std::optional<base::FilePath> GetCrxCacheDirectory(UpdaterScope scope);

// The running version's folder\Crashkit.
std::optional<base::FilePath> GetCrashDatabasePath(UpdaterScope scope);
// The same, only when the folder exists or could be created with its
// parents.
std::optional<base::FilePath> EnsureCrashDatabasePath(UpdaterScope scope);

// install folder\updater.log.
std::optional<base::FilePath> GetLogFilePath(UpdaterScope scope);

// install folder\updater_history.jsonl.
std::optional<base::FilePath> GetHistoryLogFilePath(UpdaterScope scope);

// base\Norv\Update\NorvUpdate.exe: the legacy updater of the same maker.
std::optional<base::FilePath> GetLegacyUpdaterExePath(UpdaterScope scope);

// A new private folder "Norv..." under the secure temporary folder; the
// caller owns it and deletes it.
std::optional<base::FilePath> CreateSecureTempDir();

// Calls `callback` with each folder directly under the secure temporary
// folder that an earlier run's fetcher, unpacker or BITS job left behind.
// Files are skipped. `scope` is not used.
void ForEachLeftoverTempDirectory(
    UpdaterScope scope,
    const base::RepeatingCallback<void(const base::FilePath&)>& callback);

}  // namespace updater

#endif  // UPDATER_UTIL_UPDATER_PATHS_H_
