/*
 * Finds an offline install's manifest in the "Offline\<id>" folder beside the running program,
 * reads and parses it, and copies out what it says about one app: the requirements, the version,
 * the installer path, the arguments and one install-data entry. The requirement checks then judge
 * the parsed requirements against this machine. MeetsOfflineRequirements runs the platform,
 * architecture-list and OS-version tests in that order. The architecture-list test asks
 * ArchitectureRunnable about each wanted name, and that may ask the system about emulation.
 */
#include "updater/win/offline_manifest.h"

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/path_service.h"
#include "base/string_split.h"
#include "base/string_util.h"
#include "base/utf_string_conversions.h"
#include "base/version.h"
#include "base/win/windows_version.h"
#include "components/update_client/utils.h"
#include "updater/util/registry_util.h"

namespace updater {
namespace {

// Manifests are refused by their reported size before any buffer is allocated; a file of exactly 1
// MiB is still accepted.
constexpr int64_t kMaxManifestSize = 1024 * 1024;

// Comparing lengths first skips both lowercase copies when the lengths differ; only ASCII letters
// are folded.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::ToLowerAscii(a) == base::ToLowerAscii(b);
}

// A manifest or a caller names files by one path component; anything that
// could climb out of the offline folder or name a drive is refused.
bool IsPlainFileName(std::wstring_view name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  // The colon is refused so that a drive-relative name such as "C:evil.exe" is not a plain name.
  return name.find_first_of(L"\\/:") == std::wstring_view::npos;
}

// Maps a manifest architecture name to the machine constant the guest-machine query expects; any
// other name gives nullopt, and the caller then uses its x86-only fallback.
std::optional<uint16_t> MachineTypeOf(std::string_view architecture) {
  if (architecture == "x86") return IMAGE_FILE_MACHINE_I386;
  if (architecture == "x64" || architecture == "x86_64")
    return IMAGE_FILE_MACHINE_AMD64;
  if (architecture == "arm64") return 0xAA64;  // IMAGE_FILE_MACHINE_ARM64
  return std::nullopt;
}

}  // namespace

void LoadOfflineInstallCommand(
    const std::wstring& offline_id, const std::string& app_id,
    const std::string& install_data_index, OfflineRequirements& requirements,
    std::string& installer_version, base::FilePath& installer_path,
    std::string& installer_arguments, std::string& install_data) {
  // These early returns leave every out-parameter as the caller passed it.
  if (offline_id.empty()) {
    VLOG(1) << "Unexpected: offline install without an offline directory.";
    return;
  }
  if (!IsGuidText(offline_id)) {
    VLOG(1) << "Unexpected: offline directory needs to be a GUID: "
            << base::WideToUtf8(offline_id);
    return;
  }
  base::FilePath program_dir;
  if (!base::PathService::Get(base::PathKey::ExecutableDir, &program_dir) ||
      program_dir.empty()) {
    VLOG(1) << "Unexpected: offline directory empty.";
    return;
  }
  const base::FilePath offline_dir =
      program_dir.AppendComponent(L"Offline").AppendComponent(offline_id);

  // The app id names a file and a folder below the offline folder; one that
  // is not a plain name could name something outside it.
  const std::wstring wide_app_id = base::Utf8ToWide(app_id);
  const bool app_id_is_plain = IsPlainFileName(wide_app_id);

  // The shared manifest name wins whenever the file exists, even if it later fails to parse; the
  // app-named file is only tried when it is absent.
  base::FilePath manifest_path =
      offline_dir.AppendComponent(L"OfflineManifest.gup");
  if (!base::PathExists(manifest_path)) {
    manifest_path = app_id_is_plain
                        ? offline_dir.AppendComponent(wide_app_id + L".gup")
                        : base::FilePath();
    if (manifest_path.empty() || !base::PathExists(manifest_path)) {
      VLOG(2) << "Cannot find manifest file in: " << offline_dir;
      return;
    }
  }

  const std::optional<int64_t> size = base::GetFileSizeOptional(manifest_path);
  if (!size) {
    VLOG(2) << "Cannot determine manifest file size.";
    return;
  }
  if (*size > kMaxManifestSize) {
    VLOG(2) << "Manifest file is too large.";
    return;
  }
  // The buffer is sized from the size just read, so a file that changes size in between shows up
  // as a short read below.
  std::string buffer(static_cast<size_t>(*size), '\0');
  const std::optional<uint64_t> read = base::ReadFile(
      manifest_path,
      std::span<uint8_t>(reinterpret_cast<uint8_t*>(buffer.data()),
                         buffer.size()));
  if (!read || *read != buffer.size()) {
    VLOG(2) << "Failed to load manifest file: " << manifest_path;
    return;
  }

  std::optional<OfflineResponse> response = ParseOfflineResponseXml(buffer);
  if (!response) {
    VLOG(2) << "Failed to parse XML manifest file: " << manifest_path;
    return;
  }
  // The requirements are set before the app lookup, so callers get them even when the manifest has
  // no entry for the app.
  requirements = response->requirements;

  const OfflineResponseApp* app = nullptr;
  // Ids match without regard to ASCII case, and the first matching entry wins.
  for (const OfflineResponseApp& candidate : response->apps) {
    if (EqualsIgnoringAsciiCase(candidate.app_id, app_id)) {
      app = &candidate;
      break;
    }
  }
  if (!app) {
    VLOG(2) << "No manifest data for app: " << app_id;
    return;
  }
  installer_version = app->version;

  const std::wstring run = base::Utf8ToWide(app->run);
  // Both the folder name (the app id) and the installer name must be plain names; otherwise
  // installer_path stays untouched while the version and arguments are still set.
  if (!app_id_is_plain || !IsPlainFileName(run)) {
    // Nothing outside the app's folder is ever named as the installer.
    VLOG(2) << "Installer name is not a plain file name: " << app->run;
  } else {
    const base::FilePath app_dir = offline_dir.AppendComponent(wide_app_id);
    const base::FilePath candidate = app_dir.AppendComponent(run);
    if (base::PathExists(candidate)) {
      installer_path = candidate;
    } else {
      // A missing named installer falls back to whatever file the enumerator yields first; an
      // empty or absent folder gives an empty path.
      base::FileEnumerator files(app_dir, /*recursive=*/false,
                                 base::FileEnumerator::TYPE_FILES);
      installer_path = files.Next();
    }
  }
  installer_arguments = app->arguments;

  // With no index, or an index that is not found, install_data keeps the caller's value.
  if (install_data_index.empty()) return;
  for (const auto& [index, text] : app->install_data) {
    if (index == install_data_index) {
      install_data = text;
      return;
    }
  }
  VLOG(2) << "Install data index not found: " << install_data_index;
}

bool PlatformMatches(const std::string& platform) {
  // The string is lowercased but not trimmed, so "win " fails.
  return platform.empty() || base::ToLowerAscii(platform) == "win";
}

bool ArchitectureRunnable(const std::string& architecture,
                          const std::string& current_architecture) {
  if (architecture.empty() || architecture == current_architecture) return true;
  // "x64" in a manifest and "x86_64" as the reported architecture name the same machine.
  if (architecture == "x64" && current_architecture == "x86_64") return true;

  using IsWow64GuestMachineSupportedFunction =
      HRESULT(WINAPI*)(USHORT machine, BOOL * supported);
  // The query is looked up at run time, so where kernel32 lacks it, or the name is unknown to
  // MachineTypeOf, the call is skipped.
  const HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
  const auto is_supported =
      kernel32 ? reinterpret_cast<IsWow64GuestMachineSupportedFunction>(
                     reinterpret_cast<void*>(::GetProcAddress(
                         kernel32, "IsWow64GuestMachineSupported")))
               : nullptr;
  const std::optional<uint16_t> machine = MachineTypeOf(architecture);
  if (is_supported && machine) {
    BOOL supported = FALSE;
    // A failed query falls through to the fallback rather than deciding either way.
    if (SUCCEEDED(is_supported(*machine, &supported))) return supported != 0;
  }
  // Fallback: only x86 code counts as runnable on a different architecture. For example, "arm64"
  // on "x86_64" gives false here.
  return architecture == "x86";
}

bool ArchitectureListMatches(const std::string& list,
                             const std::string& current_architecture) {
  // Trimming and dropping empty pieces make " , ," an empty list, which matches; each remaining
  // piece is non-empty, so front() is valid.
  const std::vector<std::string> pieces =
      base::SplitStringByChars(list, ",", base::WhitespaceMode::Trim,
                               base::SplitResultMode::WantNonEmpty);
  if (pieces.empty()) return true;

  std::vector<std::string_view> wanted;
  for (const std::string& piece : pieces) {
    if (piece.front() != '-') {
      wanted.push_back(piece);
      continue;
    }
    const std::string_view excluded = std::string_view(piece).substr(1);
    // Any matching exclusion rejects the whole list, even one that also names a runnable
    // architecture. For example, "x86,-x86_64" on "x86_64" gives false.
    if (excluded == current_architecture ||
        (excluded == "x64" && current_architecture == "x86_64")) {
      return false;
    }
  }
  // A list made only of exclusions, none of which matched, accepts this machine.
  if (wanted.empty()) return true;
  for (std::string_view architecture : wanted) {
    if (ArchitectureRunnable(std::string(architecture), current_architecture))
      return true;
  }
  return false;
}

bool OsVersionAtLeast(const std::string& min_version) {
  if (min_version.empty()) return true;
  const base::win::WindowsVersionInfo& info =
      base::win::WindowsVersionInfo::Instance();
  // The current version is built as major.minor.build.patch and compared with the dotted minimum.
  const base::Version current({info.version_number().major,
                               info.version_number().minor,
                               info.version_number().build, info.patch()});
  const base::Version minimum = base::Version::ConstructFromString(min_version);
  // An unparsable minimum such as "abc" gives false rather than passing.
  return current.IsValid() && minimum.IsValid() &&
         current.CompareTo(minimum) >= 0;
}

bool MeetsOfflineRequirements(const OfflineRequirements& requirements) {
  return PlatformMatches(requirements.platform) &&
         ArchitectureListMatches(requirements.arch,
                                 update_client::GetReportedArchitecture()) &&
         OsVersionAtLeast(requirements.min_os_version);
}

}  // namespace updater
