#ifndef UPDATER_UTIL_UTIL_H_
#define UPDATER_UTIL_UTIL_H_

// Names the updater gives its wake task and its network requests, the
// command lines and data files it hands an app's installer, and file
// chores of the clean-up task. Nothing here stops the process; failures
// are none, an empty text or false. The file operations block.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/version.h"
#include "updater/util/updater_scope.h"

namespace updater {

// "TarveluneUpdater Task System 1.2.3" ("User" in user scope), and the
// same without white space as the task's name.
std::wstring GetTaskDisplayName(UpdaterScope scope,
                                const base::Version& version);
std::wstring GetTaskName(UpdaterScope scope, const base::Version& version);

// "TarveluneUpdater 1.2.3".
std::string GetUpdaterUserAgent(const base::Version& version);

// A new "<uuid>.tmp" file in `folder` holding the UTF-8 byte-order mark and
// `installer_data`; none when the folder is missing, the data empty, or the
// file cannot be made or written in full.
std::optional<base::FilePath> WriteInstallerDataToTempFile(
    const base::FilePath& folder, const std::string& installer_data);

// The command line that runs an .msi (through msiexec, quietly, logging
// beside it) or an .exe installer with `arguments` and, when given, the
// installer-data file. Empty when the installer is not of that kind, or
// when its path or the data file's could not be quoted (a quotation mark,
// a control character) and would change what the command line runs.
std::wstring MakeMsiInstallCommandLine(
    const std::wstring& arguments,
    const std::optional<base::FilePath>& installer_data_file,
    const base::FilePath& msi_installer);
std::wstring MakeExeInstallCommandLine(
    const std::wstring& arguments,
    const std::optional<base::FilePath>& installer_data_file,
    const base::FilePath& exe_installer);

// Every file anywhere below `folder` for which `predicate` holds, in
// enumeration order.
std::vector<base::FilePath> CollectFilesMatching(
    const base::FilePath& folder,
    base::RepeatingCallback<bool(const base::FilePath&)> predicate);

// Deletes everything beside `path` in its folder (each entry tried twice);
// false only without a path.
bool DeleteExcept(const std::optional<base::FilePath>& path);

// 0 to 100, or -1 while there is no count or no usable total.
int GetDownloadProgress(int64_t downloaded_bytes, int64_t total_bytes);

}  // namespace updater

#endif  // UPDATER_UTIL_UTIL_H_
