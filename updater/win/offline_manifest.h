#ifndef UPDATER_WIN_OFFLINE_MANIFEST_H_
#define UPDATER_WIN_OFFLINE_MANIFEST_H_

// What an offline install reads in place of an update server's answer:
// the manifest in "Offline\<guid>" beside the running program, the app's
// installer beside it, and the test of the manifest's system requirements
// against this machine.

#include <string>

#include "base/files/file_path.h"
#include "updater/win/offline_response_parser.h"

namespace updater {

// Reads the manifest of offline folder `offline_id` (a braced GUID) and
// fills what it says of `app_id`. Out-parameters are set only as far as the
// steps get: the requirements once the manifest parsed, the rest once the
// app was found. An empty `installer_path` afterwards means no installer.
// Blocks on file and COM work; the thread must have COM initialised.
void LoadOfflineInstallCommand(
    const std::wstring& offline_id, const std::string& app_id,
    const std::string& install_data_index, OfflineRequirements& requirements,
    std::string& installer_version, base::FilePath& installer_path,
    std::string& installer_arguments, std::string& install_data);

// Whether platform, architecture list and minimum Windows version all fit
// this machine.
bool MeetsOfflineRequirements(const OfflineRequirements& requirements);

// Empty, or "win" in any letter case.
bool PlatformMatches(const std::string& platform);
// `list` is comma-separated; "-name" excludes an architecture. An empty
// list matches.
bool ArchitectureListMatches(const std::string& list,
                             const std::string& current_architecture);
// Whether code for `architecture` runs on a machine of
// `current_architecture`, asking the system about emulation where it can.
bool ArchitectureRunnable(const std::string& architecture,
                          const std::string& current_architecture);
// Empty, or a dotted version this Windows is at least.
bool OsVersionAtLeast(const std::string& min_version);

}  // namespace updater

#endif  // UPDATER_WIN_OFFLINE_MANIFEST_H_
