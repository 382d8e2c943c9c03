/*
 * Builds every updater path from one scope-dependent base folder: the 32-bit programs folder for
 * the machine, or local application data for a user. Norv\TarveluneUpdater goes on that base, then
 * either a fixed name or a version folder. Versioned paths chain through
 * GetVersionedInstallDirectoryForVersion, and the running-version forms pass GetRunningVersion. A
 * failed base lookup therefore comes out as an empty result from every path built on it. The
 * temporary-folder helpers stand apart and use the secure temporary folder instead.
 */
#include "updater/util/updater_paths.h"

#include <windows.h>

#include <string>

#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/path_service.h"
#include "base/utf_string_conversions.h"

namespace updater {
namespace {

// Company and product folder names. The product name has a narrow copy so the leftover-folder
// patterns can be built in UTF-8.
constexpr wchar_t kCompanyFolder[] = L"Norv";
constexpr wchar_t kProductFolder[] = L"TarveluneUpdater";
constexpr char kProductFolder8[] = "TarveluneUpdater";
constexpr wchar_t kExecutableName[] = L"updater.exe";
// Prefix of each new secure temporary folder.
constexpr wchar_t kTempPrefix[] = L"Norv";

// What an earlier run's temporary folders are named after.
constexpr const char* kLeftoverInfixes[] = {
    "_quiren_url_fetcher_",
    "_quiren_Unpacker_BeginUnzipping",
    "_quiren_BITS_",
};

// For kSystem the machine's native architecture decides. On a 32-bit x86 machine the plain
// programs folder is the 32-bit one; on any other machine the x86 folder is. A user scope uses
// local application data.
std::optional<base::FilePath> GetBaseDirectory(UpdaterScope scope) {
  base::PathKey key = base::PathKey::LocalAppDataDir;
  if (scope == UpdaterScope::kSystem) {
    SYSTEM_INFO info = {};
    ::GetNativeSystemInfo(&info);
    key = info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_INTEL
              ? base::PathKey::ProgramFilesDir
              : base::PathKey::ProgramFilesX86Dir;
  }
  base::FilePath path;
  if (!base::PathService::Get(key, &path)) return std::nullopt;
  return path;
}

// Shared by the unversioned files, which therefore stay in one place across versions.
std::optional<base::FilePath> AppendToInstallDirectory(UpdaterScope scope,
                                                       const wchar_t* name) {
  std::optional<base::FilePath> path = GetInstallDirectory(scope);
  if (!path) return std::nullopt;
  return path->AppendComponent(name);
}

}  // namespace

std::optional<base::FilePath> GetInstallDirectory(UpdaterScope scope) {
  std::optional<base::FilePath> path = GetBaseDirectory(scope);
  if (!path) {
    LOG(ERROR) << "Can't retrieve app data directory.";
    return std::nullopt;
  }
  return path->AppendComponent(kCompanyFolder).AppendComponent(kProductFolder);
}

std::optional<base::FilePath> GetVersionedInstallDirectoryForVersion(
    UpdaterScope scope, const base::Version& version) {
  std::optional<base::FilePath> path = GetInstallDirectory(scope);
  if (!path) return std::nullopt;
  // Version text such as "1.2.3" becomes a single component.
  return path->AppendComponent(base::Utf8ToWide(version.GetString()));
}

std::optional<base::FilePath> GetVersionedInstallDirectory(UpdaterScope scope) {
  return GetVersionedInstallDirectoryForVersion(scope, GetRunningVersion());
}

base::FilePath GetUpdaterExecutableName() {
  return base::FilePath(kExecutableName);
}

std::optional<base::FilePath> GetUpdaterExecutablePathForVersion(
    UpdaterScope scope, const base::Version& version) {
  std::optional<base::FilePath> path =
      GetVersionedInstallDirectoryForVersion(scope, version);
  if (!path) return std::nullopt;
  return path->AppendComponent(kExecutableName);
}

std::optional<base::FilePath> GetUpdaterExecutablePath(UpdaterScope scope) {
  return GetUpdaterExecutablePathForVersion(scope, GetRunningVersion());
}

std::optional<base::FilePath> GetCrxCacheDirectory(UpdaterScope scope) {
  return AppendToInstallDirectory(scope, L"crx_cache");
}

std::optional<base::FilePath> GetCrashDatabasePath(UpdaterScope scope) {
  // Crash data is kept per running version, unlike the logs and the cache.
  std::optional<base::FilePath> path = GetVersionedInstallDirectory(scope);
  if (!path) return std::nullopt;
  return path->AppendComponent(L"Crashkit");
}

std::optional<base::FilePath> EnsureCrashDatabasePath(UpdaterScope scope) {
  std::optional<base::FilePath> path = GetCrashDatabasePath(scope);
  // Creates missing parents too. A failure to create gives an empty result instead of a path that
  // does not exist.
  if (!path || !base::CreateDirectoryWithParents(*path)) return std::nullopt;
  return path;
}

std::optional<base::FilePath> GetLogFilePath(UpdaterScope scope) {
  return AppendToInstallDirectory(scope, L"updater.log");
}

std::optional<base::FilePath> GetHistoryLogFilePath(UpdaterScope scope) {
  return AppendToInstallDirectory(scope, L"updater_history.jsonl");
}

std::optional<base::FilePath> GetLegacyUpdaterExePath(UpdaterScope scope) {
  std::optional<base::FilePath> path = GetBaseDirectory(scope);
  if (!path) {
    LOG(ERROR) << "Can't retrieve PendraUpdate base directory.";
    return std::nullopt;
  }
  // Uses the same base folder as the current updater, but with the Update folder in place of the
  // product folder.
  return path->AppendComponent(kCompanyFolder)
      .AppendComponent(L"Update")
      .AppendComponent(L"NorvUpdate.exe");
}

std::optional<base::FilePath> CreateSecureTempDir() {
  base::FilePath path;
  // Both creating the folder and then finding it must succeed.
  if (!base::CreateNewTempDirectory(kTempPrefix, &path) ||
      !base::DirectoryExists(path)) {
    return std::nullopt;
  }
  return path;
}

void ForEachLeftoverTempDirectory(
    UpdaterScope /*scope*/,
    const base::RepeatingCallback<void(const base::FilePath&)>& callback) {
  base::FilePath temp_dir;
  // Without a secure temporary folder there is nothing to search, and the callback is never
  // called.
  if (!base::GetSecureTempDirectory(&temp_dir)) return;
  for (const char* infix : kLeftoverInfixes) {
    // For example "*TarveluneUpdater_quiren_BITS_*" matches "xTarveluneUpdater_quiren_BITS_1". The
    // enumerator does not recurse, so matching folders nested deeper are not reported.
    const std::wstring pattern =
        base::Utf8ToWide(std::string("*") + kProductFolder8 + infix + "*");
    base::FileEnumerator(temp_dir, /*recursive=*/false,
                         base::FileEnumerator::TYPE_DIRECTORIES, pattern)
        .ForEach(callback);
  }
}

}  // namespace updater
