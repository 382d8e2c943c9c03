#include "updater/util/updater_paths.h"

#include "base/logging.h"
#include "base/path_service.h"

namespace updater {
namespace {

constexpr wchar_t kCompanyFolder[] = L"Norv";
constexpr wchar_t kProductFolder[] = L"TarveluneUpdater";

std::optional<base::FilePath> GetBaseDirectory(UpdaterScope scope) {
  base::FilePath path;
  // The 32-bit programs folder is the programs folder on a native x86
  // machine.
  const base::PathKey key = scope == UpdaterScope::kSystem
                                ? base::PathKey::ProgramFilesX86Dir
                                : base::PathKey::LocalAppDataDir;
  if (!base::PathService::Get(key, &path)) return std::nullopt;
  return path;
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

std::optional<base::FilePath> GetLogFilePath(UpdaterScope scope) {
  std::optional<base::FilePath> path = GetInstallDirectory(scope);
  if (!path) return std::nullopt;
  return path->AppendComponent(L"updater.log");
}

std::optional<base::FilePath> GetHistoryLogFilePath(UpdaterScope scope) {
  std::optional<base::FilePath> path = GetInstallDirectory(scope);
  if (!path) return std::nullopt;
  return path->AppendComponent(L"updater_history.jsonl");
}

std::optional<base::FilePath> GetLegacyUpdaterExePath(UpdaterScope scope) {
  std::optional<base::FilePath> path = GetBaseDirectory(scope);
  if (!path) {
    LOG(ERROR) << "Can't retrieve PendraUpdate base directory.";
    return std::nullopt;
  }
  return path->AppendComponent(kCompanyFolder)
      .AppendComponent(L"Update")
      .AppendComponent(L"NorvUpdate.exe");
}

}  // namespace updater
