/*
 * Builds the names, command lines and files the updater hands to installers and schedulers, plus
 * folder clean-up and progress helpers. A task name is the display name with every whitespace
 * character removed, so the two differ only in spacing. Both installer command builders return an
 * empty string for a wrong extension or a path containing a quote or control character. They quote
 * a path only when it holds a space, tab or quote. WriteInstallerDataToTempFile produces the data
 * file whose path those builders take.
 */
#include "updater/util/util.h"

#include <windows.h>

#include <algorithm>

#include "base/command_line.h"
#include "base/files/file.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/string_util.h"
#include "base/utf_string_conversions.h"

namespace updater {
namespace {

constexpr wchar_t kProductName[] = L"TarveluneUpdater";
constexpr wchar_t kWhitespace[] = L"\t\v\f \n\r";

// Drops each character listed in kWhitespace. For example, "TarveluneUpdater Task User 1.2.3"
// becomes "TarveluneUpdaterTaskUser1.2.3".
std::wstring RemoveWhitespace(const std::wstring& text) {
  std::wstring result;
  for (wchar_t c : text) {
    if (std::wstring_view(kWhitespace).find(c) == std::wstring_view::npos) {
      result += c;
    }
  }
  return result;
}

bool HasExtension(const base::FilePath& path, std::wstring_view extension) {
  // FinalExtension includes the dot and is compared in lowercase, so "Setup.MSI" matches ".msi".
  return base::ToLowerAsciiWide(path.FinalExtension()) == extension;
}

// A path that cannot be quoted faithfully would let the text around it
// change what the command line runs.
bool IsQuotablePath(const base::FilePath& path) {
  // Rejects any double quote, or any character below 0x20, anywhere in the path.
  return std::none_of(path.value().begin(), path.value().end(),
                      [](wchar_t c) { return c == L'"' || c < 0x20; });
}

// Quoted only where CommandLineToArgvW needs it, as installers expect.
std::wstring QuotePath(const base::FilePath& path) {
  // Paths with no space, tab or quote are used bare.
  if (path.value().find_first_of(L" \t\"") == std::wstring::npos) {
    return path.value();
  }
  return base::QuoteArgumentForCommandLine(path.value());
}

}  // namespace

std::wstring GetTaskDisplayName(UpdaterScope scope,
                                const base::Version& version) {
  return std::wstring(kProductName) + L" Task " +
         (scope == UpdaterScope::kSystem ? L"System " : L"User ") +
         base::Utf8ToWide(version.GetString());
}

std::wstring GetTaskName(UpdaterScope scope, const base::Version& version) {
  return RemoveWhitespace(GetTaskDisplayName(scope, version));
}

std::string GetUpdaterUserAgent(const base::Version& version) {
  return "TarveluneUpdater " + version.GetString();
}

std::optional<base::FilePath> WriteInstallerDataToTempFile(
    const base::FilePath& folder, const std::string& installer_data) {
  VLOG(2) << "WriteInstallerDataToTempFile"
          << ": " << folder.AsUtf8() << ": " << installer_data;
  // A missing folder and empty data both give no file.
  if (!base::DirectoryExists(folder) || installer_data.empty()) {
    return std::nullopt;
  }
  base::FilePath path;
  base::File file = base::CreateAndOpenTemporaryFileInDir(folder, &path);
  if (!file.IsValid()) return std::nullopt;
  // Three fixed bytes precede the data, so the write must report the data's size plus three.
  const std::string contents = "\xEF\xBB\xBF" + installer_data;
  if (file.Write(0, contents.data(), static_cast<int>(contents.size())) !=
      static_cast<int>(contents.size())) {
    VLOG(2) << "WriteInstallerDataToTempFile"
            << " failed to write file";
    return std::nullopt;
  }
  return path;
}

std::wstring MakeMsiInstallCommandLine(
    const std::wstring& arguments,
    const std::optional<base::FilePath>& installer_data_file,
    const base::FilePath& msi_installer) {
  if (!HasExtension(msi_installer, L".msi") || !IsQuotablePath(msi_installer) ||
      (installer_data_file && !IsQuotablePath(*installer_data_file))) {
    return {};
  }
  // `arguments` is inserted as given; only the paths are checked.
  std::wstring text = L"msiexec " + arguments;
  if (installer_data_file) {
    text += L" INSTALLERDATA=" + QuotePath(*installer_data_file);
  }
  // The log path is the package path with ".log" appended, quoted by the same rule as the package.
  text += L" REBOOT=ReallySuppress /qn /i " + QuotePath(msi_installer) +
          L" /log " +
          QuotePath(base::FilePath(msi_installer.value() + L".log"));
  return text;
}

std::wstring MakeExeInstallCommandLine(
    const std::wstring& arguments,
    const std::optional<base::FilePath>& installer_data_file,
    const base::FilePath& exe_installer) {
  if (!HasExtension(exe_installer, L".exe") || !IsQuotablePath(exe_installer) ||
      (installer_data_file && !IsQuotablePath(*installer_data_file))) {
    return {};
  }
  std::wstring text = QuotePath(exe_installer) + L" " + arguments;
  if (installer_data_file) {
    // A switch of its own, so base::CommandLine renders it and quotes its value.
    base::CommandLine data = base::CommandLine::WithoutProgram();
    data.AppendSwitchNative("installerdata", installer_data_file->value());
    text += L" " + data.ArgumentsToText();
  }
  return text;
}

std::vector<base::FilePath> CollectFilesMatching(
    const base::FilePath& folder,
    base::RepeatingCallback<bool(const base::FilePath&)> predicate) {
  std::vector<base::FilePath> files;
  // An empty folder path gives no files, without enumerating anything.
  if (folder.empty()) return files;
  base::FileEnumerator enumerator(folder, /*recursive=*/true,
                                  base::FileEnumerator::TYPE_FILES);
  // The enumerator signals the end with an empty path.
  for (base::FilePath path = enumerator.Next(); !path.empty();
       path = enumerator.Next()) {
    if (predicate.Run(path)) files.push_back(path);
  }
  return files;
}

bool DeleteExcept(const std::optional<base::FilePath>& path) {
  if (!path) return false;
  // Enumerates the siblings of `path`, both files and folders, without recursing, and skips only
  // `path` itself.
  base::FileEnumerator enumerator(path->DirName(), /*recursive=*/false,
                                  base::FileEnumerator::TYPE_FILES |
                                      base::FileEnumerator::TYPE_DIRECTORIES);
  for (base::FilePath entry = enumerator.Next(); !entry.empty();
       entry = enumerator.Next()) {
    if (entry == *path) continue;
    VLOG(2) << "DeleteExcept deleting: " << entry.AsUtf8();
    // A failed deletion gets one more try after 100 ms. A second failure is only logged and does
    // not change the result.
    bool deleted = base::DeletePathRecursively(entry);
    if (!deleted) {
      ::Sleep(100);
      deleted = base::DeletePathRecursively(entry);
    }
    if (!deleted) {
      VLOG(1) << "DeleteExcept failed to delete: " << entry.AsUtf8()
              << logging::SystemErrorCodeToText(logging::GetLastSystemError());
    }
  }
  // True whenever `path` was given, however many deletions failed.
  return true;
}

int GetDownloadProgress(int64_t downloaded_bytes, int64_t total_bytes) {
  // -1 marks an unknown count, and a total of 0 would divide by zero.
  if (downloaded_bytes == -1 || total_bytes == 0 || total_bytes == -1) {
    return -1;
  }
  // For example, 50 of 200 bytes gives 25, and 300 of 200 is clamped to 100. The fraction is
  // truncated, so 199 of 200 gives 99.
  const double ratio =
      std::clamp(static_cast<double>(downloaded_bytes) / total_bytes, 0.0, 1.0);
  return static_cast<int>(ratio * 100);
}

}  // namespace updater
