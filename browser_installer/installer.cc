/*
 * Runs the installer from start to end through InstallerMain. It reads the clean-up setting and
 * the command line, refuses two switches, then finds its own folder and makes a work folder in it.
 * It unpacks the payloads there, builds setup's command line and waits for setup to exit. Cleanup
 * runs after setup or after an unpack failure unless the registry value turns it off. The answer
 * is the first failure code of the installer's own steps, or else setup's exit code.
 * InstallerConfiguration owns the argument array split from the command line and frees it when
 * destroyed.
 */
#include "browser_installer/installer.h"

#include <windows.h>

#include <shellapi.h>

#include "browser_installer/bounded_text.h"
#include "browser_installer/payload.h"
#include "browser_installer/work_directory.h"

namespace browser_installer {

// The array from CommandLineToArgvW is freed with LocalFree. Copying is deleted, so only one
// object ever frees it.
InstallerConfiguration::~InstallerConfiguration() {
  if (arguments) ::LocalFree(arguments);
}

// The command line is kept unowned for passing on later. Scanning starts at 1 because element 0 is
// the program name. A whole argument must match, with any case: "--CLEANUP" is refused, but
// "--cleanup=1" is not. A refused switch still answers true; the caller checks the flag.
bool ParseInstallerCommandLine(InstallerConfiguration* configuration,
                               const wchar_t* command_line) {
  configuration->command_line = command_line;
  configuration->arguments =
      ::CommandLineToArgvW(command_line, &configuration->argument_count);
  if (!configuration->arguments) return false;
  for (int i = 1; i < configuration->argument_count; ++i) {
    const wchar_t* argument = configuration->arguments[i];
    if (StrEqualsIgnoreAsciiCase(argument, L"--cleanup") ||
        StrEqualsIgnoreAsciiCase(argument, L"--quiren-frame")) {
      configuration->has_unsupported_switch = true;
    }
  }
  return true;
}

// The two-character buffer holds "0" and its terminator, and a longer string fails the query. So
// only a REG_SZ of exactly "0" turns cleanup off: "00" does not fit, "" reads as a terminator, and
// a DWORD fails the type check. A missing key or value keeps the default, and none of this affects
// the answer.
bool ReadInstallerConfiguration(InstallerConfiguration* configuration) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Norv", 0, KEY_READ,
                      &key) == ERROR_SUCCESS) {
    wchar_t value[2] = {};
    DWORD type = 0;
    DWORD size = sizeof(value);
    if (::RegQueryValueExW(key, L"QuirenInstallerCleanup", nullptr, &type,
                           reinterpret_cast<BYTE*>(value),
                           &size) == ERROR_SUCCESS &&
        type == REG_SZ && size >= sizeof(wchar_t) && value[0] == L'0') {
      configuration->delete_extracted_files = false;
    }
    ::RegCloseKey(key);
  }
  return ParseInstallerCommandLine(configuration, ::GetCommandLineW());
}

// The program name ends at its closing quote or at the first space or tab. For `"a.exe"--x` the
// rest starts without a space, so a space is put before it; this is built in a scratch buffer so
// that target changes only if everything fits. Otherwise the rest is appended with its own leading
// spaces.
void AppendCommandLineArguments(const wchar_t* own_command_line,
                                wchar_t* target) {
  const wchar_t* rest = own_command_line;
  if (*rest == L'"') {
    ++rest;
    while (*rest != L'\0' && *rest != L'"') ++rest;
    // Without its closing quote the program name takes everything.
    if (*rest == L'\0') return;
    ++rest;
  } else {
    while (*rest != L'\0' && *rest != L' ' && *rest != L'\t') ++rest;
  }
  if (*rest == L'\0') return;
  if (*rest != L' ' && *rest != L'\t') {
    wchar_t with_space[kCommandLineCapacity];
    if (SafeStrCopy(with_space, kCommandLineCapacity, target) &&
        SafeStrCat(with_space, kCommandLineCapacity, L" ") &&
        SafeStrCat(with_space, kCommandLineCapacity, rest)) {
      // Cannot fail: with_space already held the whole text within the same capacity.
      SafeStrCopy(target, kCommandLineCapacity, with_space);
    }
    return;
  }
  // A rest that does not fit is dropped, since SafeStrCat leaves target as it was.
  SafeStrCat(target, kCommandLineCapacity, rest);
}

// The command line is taken non-const because CreateProcessW may write into its buffer. Start
// failures are mapped to 122, 123 or 124. The thread handle is never used, so it is closed at
// once.
int RunSetupAndWait(const wchar_t* setup_path, wchar_t* command_line) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!::CreateProcessW(setup_path, command_line, nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                        &process)) {
    switch (::GetLastError()) {
      case ERROR_FILE_NOT_FOUND:
        return kSetupFileNotFound;
      case ERROR_PATH_NOT_FOUND:
        return kSetupPathNotFound;
      default:
        return kSetupStartFailed;
    }
  }
  ::CloseHandle(process.hThread);
  // A failed wait or a failed read of the exit code both give 107.
  DWORD exit_code = 0;
  const bool finished =
      ::WaitForSingleObject(process.hProcess, INFINITE) == WAIT_OBJECT_0 &&
      ::GetExitCodeProcess(process.hProcess, &exit_code);
  ::CloseHandle(process.hProcess);
  if (!finished) return kWaitForSetupFailed;
  return static_cast<int>(exit_code);
}

// setup_path is copied first, so a path of kMaxPathLength characters or more gives 105. The result
// looks like "<dir>\setup.exe" --install-archive="<dir>\A.7z", and any piece that does not fit
// gives 105 before anything runs.
int BuildSetupCommandLine(const InstallerConfiguration& configuration,
                          const wchar_t* archive_path,
                          const wchar_t* setup_path,
                          bool archive_is_compressed) {
  wchar_t program[kMaxPathLength];
  wchar_t command_line[kCommandLineCapacity];
  if (!SafeStrCopy(program, kMaxPathLength, setup_path) ||
      !SafeStrCopy(command_line, kCommandLineCapacity, L"\"") ||
      !SafeStrCat(command_line, kCommandLineCapacity, program) ||
      !SafeStrCat(command_line, kCommandLineCapacity, L"\" --") ||
      !SafeStrCat(command_line, kCommandLineCapacity,
                  archive_is_compressed ? L"install-archive"
                                        : L"uncompressed-archive") ||
      !SafeStrCat(command_line, kCommandLineCapacity, L"=\"") ||
      !SafeStrCat(command_line, kCommandLineCapacity, archive_path) ||
      !SafeStrCat(command_line, kCommandLineCapacity, L"\"")) {
    return kCommandLineTooLong;
  }
  AppendCommandLineArguments(configuration.command_line, command_line);
  return RunSetupAndWait(program, command_line);
}

// The order matters: the settings are read and the switch is refused before anything touches the
// disk.
int InstallerMain(HMODULE module) {
  InstallerConfiguration configuration;
  if (!ReadInstallerConfiguration(&configuration))
    return kCommandLineSplitFailed;
  // Returns 118 before a work folder exists, so nothing needs cleaning.
  if (configuration.has_unsupported_switch) return kUnsupportedSwitch;

  // The program's own folder, with its trailing backslash. A path that
  // cannot be read whole counts as one that does not fit.
  wchar_t program_folder[kMaxPathLength];
  // A truncated module path fills the buffer, which is why a length equal to the capacity is
  // treated as too long.
  const DWORD length =
      ::GetModuleFileNameW(module, program_folder, kMaxPathLength);
  if (length == 0 || length >= kMaxPathLength) return kPathTooLong;
  const wchar_t* after_folder = FindAfterLastBackslash(program_folder);
  if (!after_folder) return kPathTooLong;
  // Cuts just after the last backslash: "C:\a\D.exe" becomes "C:\a\", keeping the trailing
  // backslash.
  program_folder[after_folder - program_folder] = L'\0';

  wchar_t work_folder[kMaxPathLength];
  const int created = CreateWorkDirectory(program_folder, work_folder);
  // On failure no work folder was made, so the code returns with nothing to clean.
  if (created != kSuccess) return created;

  UnpackedPayloads payloads;
  // Passing -1 for both sizes asks Windows to trim as much of the process's working set as it can.
  int result = UnpackBinaryResources(module, work_folder, &payloads);
  ::SetProcessWorkingSetSize(::GetCurrentProcess(), static_cast<SIZE_T>(-1),
                             static_cast<SIZE_T>(-1));
  if (result == kSuccess) {
    result = BuildSetupCommandLine(
        configuration, payloads.archive_path, payloads.setup_path,
        StrEqualsIgnoreAsciiCase(payloads.archive_type, L"B7"));
  }
  // Runs whether the unpack or setup succeeded or failed, so a failed unpack also removes its work
  // folder.
  if (configuration.delete_extracted_files) {
    CleanupWorkFiles(payloads.archive_path, payloads.setup_path, work_folder);
  }
  return result;
}

}  // namespace browser_installer
