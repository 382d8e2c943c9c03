#include "updater/win/installer/setup_flow.h"

#include <objbase.h>
#include <shellapi.h>

#include <string>
#include <utility>

#include "base/check.h"
#include "base/check_op.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_operations.h"
#include "base/files/scoped_temp_dir.h"
#include "base/functional/bind.h"
#include "base/functional/callback_helpers.h"
#include "base/logging.h"
#include "base/path_service.h"
#include "base/task/thread_pool.h"
#include "base/time/time.h"
#include "base/utf_string_conversions.h"
#include "base/version.h"
#include "base/win/windows_version.h"
#include "components/update_client/crx_component.h"
#include "components/update_client/update_client.h"
#include "installer/util/lzma_util.h"
#include "updater/app/scope.h"
#include "updater/configurator.h"
#include "updater/constants.h"
#include "updater/tag.h"
#include "updater/updater_version.h"
#include "updater/util/process_start.h"
#include "updater/util/registry_util.h"
#include "updater/util/system_util.h"
#include "updater/util/updater_paths.h"
#include "updater/win/installer/elevation.h"
#include "updater/win/installer/installer_error.h"
#include "updater/win/installer/pe_resource.h"
#include "updater/win/installer/splash_screen.h"
#include "updater/win/installer/string.h"
#include "updater/win/ui/ui_util.h"

namespace updater {
namespace {

// How long WMain waits for the failure ping before it exits anyway.
constexpr base::TimeDelta kPingWait = base::TimeDelta::FromSeconds(60);
// How long, at 100 ms per attempt, RunMetainstaller keeps trying to delete the updater after it
// exits.
constexpr base::TimeDelta kDeleteUpdaterWait = base::TimeDelta::FromSeconds(5);
// Sent as the ping's event type.
constexpr int kUpdaterEventType = 2;

bool HasSilentSwitch() {
  return ReadProcessCommandLine().HasSwitch(kSilentSwitch);
}

// A new private temporary folder that goes with its contents when the
// holder does.
bool CreateScopedSecureTempDir(base::ScopedTempDir* dir) {
  const std::optional<base::FilePath> path = CreateSecureTempDir();
  return path && dir->Set(*path);
}

// `buffer` must hold kArgumentCapacity + 1 characters; a false return is reported by callers as
// kCommandStringOverflow.
bool AppendArgument(wchar_t* buffer, const wchar_t* piece) {
  return SafeStrCat(buffer, kArgumentCapacity, piece);
}

}  // namespace

MetainstallerResult BuildUpdaterArguments(const base::CommandLine& command_line,
                                          wchar_t* buffer, size_t capacity) {
  CHECK(buffer);
  CHECK_GT(capacity, 0u);
  buffer[0] = L'\0';

  // A copy, so the caller's command line keeps its switches.
  base::CommandLine arguments = command_line;
  if (arguments.GetSwitchValueUtf8(kInstallSwitch).empty()) {
    wchar_t program[kPathCapacity + 1] = {};
    ::SetLastError(ERROR_SUCCESS);
    if (::GetModuleFileNameW(nullptr, program, kPathCapacity) &&
        ::GetLastError() == ERROR_SUCCESS) {
      const std::string tag =
          tagging::BinaryReadTagString(base::FilePath(program));
      if (!tag.empty())
        arguments.AppendSwitchWithUtf8Value(kInstallSwitch, tag);
    }
  }
  // An untagged program run with no arguments at all ends here with kInvalidOption.
  if (arguments.GetSwitches().empty() && arguments.GetArgs().empty()) {
    return {ExitCode::kInvalidOption, 0};
  }
  // The logging switches are added only when absent, so values the caller gave are kept.
  if (!arguments.HasSwitch(kEnableLoggingSwitch)) {
    arguments.AppendSwitch(kEnableLoggingSwitch);
  }
  if (!arguments.HasSwitch(kLoggingModuleSwitch)) {
    arguments.AppendSwitchWithUtf8Value(kLoggingModuleSwitch,
                                        kLoggingModuleSwitchValue);
  }
  const std::wstring text = arguments.ArgumentsToText();
  // `>=` leaves room for the terminator: with capacity 10, text of at most 9 characters is
  // accepted.
  if (text.size() >= capacity) return {ExitCode::kCommandStringOverflow, 0};
  CHECK(SafeStrCopy(buffer, capacity, text.c_str()));
  return {};
}

bool ParseMetainstallerConfiguration(const wchar_t* command_line_text,
                                     MetainstallerConfiguration* config) {
  int count = 0;
  wchar_t** argv = ::CommandLineToArgvW(command_line_text, &count);
  if (!argv) return false;
  const std::wstring invalid = L"--" + base::Utf8ToWide(kInvalidSwitchSwitch);
  // Index 0 is the program itself; the switch must match a whole argument, ignoring case.
  for (int i = 1; i < count; ++i) {
    if (::lstrcmpiW(argv[i], invalid.c_str()) == 0) {
      config->invalid_switch = true;
    }
  }
  ::LocalFree(argv);
  // False only when the text cannot be split; `config` is not reset here, which
  // GetMetainstallerConfiguration does first.
  return true;
}

bool GetMetainstallerConfiguration(MetainstallerConfiguration* config) {
  *config = MetainstallerConfiguration();
  return ParseMetainstallerConfiguration(::GetCommandLineW(), config);
}

std::optional<base::FilePath> FindOfflineInstallDirectory(
    const base::FilePath& unpack_dir) {
  const base::FilePath offline =
      unpack_dir.AppendComponent(L"bin").AppendComponent(L"Offline");
  // Finds the first subfolder of bin\Offline whose name parses as a braced GUID; a missing folder
  // yields nothing to enumerate and gives nullopt.
  base::FileEnumerator folders(offline, /*recursive=*/false,
                               base::FileEnumerator::TYPE_DIRECTORIES);
  for (base::FilePath folder = folders.Next(); !folder.empty();
       folder = folders.Next()) {
    IID guid = {};
    if (SUCCEEDED(::IIDFromString(folder.BaseName().value().c_str(), &guid))) {
      return folder;
    }
  }
  return std::nullopt;
}

MetainstallerResult RunUpdaterProcess(const wchar_t* program,
                                      const wchar_t* arguments) {
  CHECK(program && *program);
  CHECK(arguments && *arguments);
  // A writable buffer, since CreateProcessW may modify the command line it is given.
  wchar_t command_line[kArgumentCapacity + 1] = {};
  const std::wstring quoted = base::QuoteArgumentForCommandLine(program);
  if (!SafeStrCopy(command_line, kArgumentCapacity, quoted.c_str()) ||
      !SafeStrCat(command_line, kArgumentCapacity, L" ") ||
      !SafeStrCat(command_line, kArgumentCapacity, arguments)) {
    return {ExitCode::kCommandStringOverflow, 0};
  }
  return RunProcessAndWait(program, command_line);
}

MetainstallerResult RunProcessAndWait(const wchar_t* program,
                                      wchar_t* command_line) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  if (!::CreateProcessW(program, command_line, nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info)) {
    const DWORD error = ::GetLastError();
    // For a missing file or path, the extra code becomes the program's attributes rather than the
    // error, INVALID_FILE_ATTRIBUTES (0xFFFFFFFF) when it does not exist.
    const DWORD attributes = ::GetFileAttributesW(program);
    switch (error) {
      case ERROR_FILE_NOT_FOUND:
        return {ExitCode::kRunSetupFailedFileNotFound, attributes};
      case ERROR_PATH_NOT_FOUND:
        return {ExitCode::kRunSetupFailedPathNotFound, attributes};
      default:
        return {ExitCode::kRunSetupFailedCouldNotCreateProcess, error};
    }
  }
  ::CloseHandle(info.hThread);
  DWORD exit_code = 0;
  MetainstallerResult result;
  // Waits without a limit; a child that ran yields kChildProcessRan with its own exit code, and a
  // failed wait or exit-code read yields the last error.
  if (::WaitForSingleObject(info.hProcess, INFINITE) == WAIT_OBJECT_0 &&
      ::GetExitCodeProcess(info.hProcess, &exit_code)) {
    result = {ExitCode::kChildProcessRan, exit_code};
  } else {
    result = {ExitCode::kWaitForProcessFailed, ::GetLastError()};
  }
  ::CloseHandle(info.hProcess);
  return result;
}

// `done` is shared, so the event outlives a WMain that stopped waiting after kPingWait, and the
// client is bound into the callback to stay alive until the ping completes.
void SendMetainstallerPing(std::shared_ptr<base::WaitableEvent> done,
                           ExitCode exit_code, uint32_t extra_code) {
  update_client::CrxComponent app;
  app.app_id = kUpdaterAppId;
  app.version = GetUpdaterVersion();
  // The server's address is a build setting, as for every other ping.
  app.requires_secure_urls = false;
  update_client::PingEventParams ping;
  ping.event_type = kUpdaterEventType;
  ping.result = 0;
  ping.error_category = 0;
  // The setup exit code and extra code travel as the ping's error code and first extra code.
  ping.error_code = static_cast<int32_t>(exit_code);
  ping.extra_code1 = static_cast<int32_t>(extra_code);
  base::RefPtr<update_client::UpdateClient> client =
      update_client::CreateUpdateClient(
          MakePingConfigurator(GetUpdaterScopeForCurrentProcess()));
  client->SendPing(
      app, ping,
      base::BindOnce(
          [](base::RefPtr<update_client::UpdateClient> /*keep_alive*/,
             std::shared_ptr<base::WaitableEvent> done,
             update_client::Error error) {
            VLOG(1) << "Setup ping sent: " << static_cast<int32_t>(error);
            done->Signal();
          },
          client, std::move(done)));
}

MetainstallerResult RunMetainstaller(HMODULE module, std::wstring* language,
                                     std::wstring* bundle_name) {
  // System DLLs are restricted to System32 before anything else can load one; a failure ends the
  // process.
  CHECK(::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32));
  EnableProcessHeapMetadataProtection();
  // Windows 8.1 and older are refused before any arguments are read.
  if (base::win::GetWindowsVersion() <= base::win::WindowsVersion::kWin8_1) {
    return {ExitCode::kUnsupportedWindowsVersion, 0};
  }

  wchar_t arguments[kArgumentCapacity + 1] = {};
  const MetainstallerResult built = BuildUpdaterArguments(
      ReadProcessCommandLine(), arguments, kArgumentCapacity);
  if (built.exit_code != ExitCode::kSuccess) return built;

  base::FilePath program;
  if (!base::PathService::Get(base::PathKey::ExecutableFile, &program)) {
    return {ExitCode::kUnableToGetExePath, 0};
  }
  // Rebuilt from the quoted program path and the built arguments, so the scope and tag decisions
  // below see the added tag and logging switches.
  const base::CommandLine command_line = base::CommandLine::FromString(
      base::QuoteArgumentForCommandLine(program.value()) + L" " + arguments);

  const UpdaterScope scope = DecideUpdaterScope(command_line);
  const TagParsingResult tag = GetTagArgsForCommandLine(command_line);
  // Language and bundle name are set only from a tag that parsed without error; WMain uses them
  // for the error box.
  if (tag.tag_args && tag.error == tagging::ErrorCode::kSuccess) {
    *language = base::Utf8ToWide(tag.tag_args->language);
    *bundle_name = base::Utf8ToWide(tag.tag_args->bundle_name);
  }

  const bool is_admin = SetupIsUserAnAdmin();
  // A system install by a non-admin goes to an elevated copy; if that copy ran, its result is
  // final, and if it did not, for example because the prompt was declined, the failure stands
  // unless the tag says "needsadmin=prefers".
  if (scope == UpdaterScope::kSystem && !is_admin) {
    const MetainstallerResult elevated = HandleRunElevated(command_line);
    if (elevated.exit_code == ExitCode::kChildProcessRan) return elevated;
    if (!TagPrefersUserScope(command_line)) return elevated;
    // The user may install for themselves instead.
    if (!AppendArgument(arguments, L" --") ||
        !AppendArgument(arguments,
                        base::Utf8ToWide(kPrefersUserSwitch).c_str())) {
      return {ExitCode::kCommandStringOverflow, 0};
    }
  } else if (scope != UpdaterScope::kSystem && is_admin && SetupIsUacOn()) {
    return HandleRunDeElevated(command_line);
  }

  base::CommandLine::InitForCurrentProcess();
  *base::CommandLine::ForCurrentProcess() = command_line;
  InitializeUpdaterLogging(scope);
  VLOG(1) << base::WideToUtf8(command_line.ToCommandLineText());

  base::ClosureOnScopeExit splash;
  // The splash is shown unless silent and is closed on every return through `splash`.
  if (!HasSilentSwitch()) splash.Replace(StartSplashScreen());

  MetainstallerConfiguration config;
  if (!GetMetainstallerConfiguration(&config)) {
    return {ExitCode::kGenericInitializationFailure, ::GetLastError()};
  }
  if (config.invalid_switch) return {ExitCode::kInvalidOption, 0};

  // Declared in this order so that the unpack folder goes first.
  base::ScopedTempDir extraction_dir;
  base::ScopedTempDir unpack_dir;
  // Created first, it is destroyed last: the payload files outlive the unpacked tree.
  if (!CreateScopedSecureTempDir(&extraction_dir)) {
    return {ExitCode::kTempDirFailed, 0};
  }
  wchar_t extraction_path[kPathCapacity + 1] = {};
  std::wstring folder = extraction_dir.GetPath().value();
  // The extraction appends resource names directly to this folder, so it must end with a
  // separator.
  if (folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
  if (!SafeStrCopy(extraction_path, kPathCapacity, folder.c_str())) {
    return {ExitCode::kPathStringOverflow, 0};
  }
  wchar_t archive_path[kPathCapacity + 1] = {};
  const MetainstallerResult extracted =
      ExtractUpdaterResources(module, extraction_path, archive_path);

  if (!CreateScopedSecureTempDir(&unpack_dir)) {
    return {ExitCode::kTempDirFailed, 0};
  }
  if (installer::LzmaUnpackArchive(base::FilePath(archive_path),
                                   unpack_dir.GetPath(), nullptr) !=
          installer::UnpackStatus::kSuccess ||
      installer::LzmaUnpackArchive(
          unpack_dir.GetPath().AppendComponent(L"updater.7z"),
          unpack_dir.GetPath(), nullptr) != installer::UnpackStatus::kSuccess) {
    return {ExitCode::kUnpackingFailed, 0};
  }
  ::SetProcessWorkingSetSize(::GetCurrentProcess(), static_cast<SIZE_T>(-1),
                             static_cast<SIZE_T>(-1));

  if (const std::optional<base::FilePath> offline =
          FindOfflineInstallDirectory(unpack_dir.GetPath())) {
    const std::wstring name = offline->BaseName().value();
    // Only the GUID folder's name is passed: a folder bin\Offline\{GUID} becomes "--<offline
    // switch>={GUID}".
    if (!AppendArgument(arguments, L" --") ||
        !AppendArgument(arguments,
                        base::Utf8ToWide(kOfflineDirSwitch).c_str()) ||
        !AppendArgument(arguments, L"=") ||
        !AppendArgument(arguments, name.c_str())) {
      return {ExitCode::kCommandStringOverflow, 0};
    }
  }

  wchar_t updater_path[kPathCapacity + 1] = {};
  if (!SafeStrCopy(updater_path, kPathCapacity,
                   unpack_dir.GetPath().value().c_str()) ||
      !SafeStrCat(updater_path, kPathCapacity, L"\\bin\\updater.exe")) {
    splash.RunNow();
    return {ExitCode::kPathStringOverflow, 0};
  }
  // The splash is closed before the updater runs rather than when this function returns.
  splash.RunNow();
  // Reaching this point means both archives unpacked; an extraction failure is still returned here
  // instead of running the updater.
  if (extracted.exit_code != ExitCode::kSuccess) return extracted;

  const MetainstallerResult result = RunUpdaterProcess(updater_path, arguments);

  const base::FilePath updater_file(updater_path);
  const base::TimeTicks deadline = base::TimeTicksNow() + kDeleteUpdaterWait;
  bool deleted = false;
  // A delete can fail while the file is still in use just after the child exits, so it is retried
  // until the deadline.
  while (base::TimeTicksNow() < deadline) {
    if (base::DeleteFileOrEmptyDir(updater_file)) {
      deleted = true;
      break;
    }
    ::Sleep(100);
  }
  // A leftover file is only logged; the updater's result is returned either way.
  if (!deleted) {
    VLOG(1) << "Setup file can leak on file system: " << updater_file.AsUtf8();
  }
  return result;
}

int WMain(HMODULE module) {
  // Started first, since the failure ping below runs on the pool.
  StartThreadPool("windows-installer");

  std::wstring language;
  std::wstring bundle_name;
  const MetainstallerResult result =
      RunMetainstaller(module, &language, &bundle_name);
  // A child that ran passes its own exit code through, so a child exit of 3 makes this process
  // exit with 3, while a declined elevation prompt exits with 73119.
  const uint32_t exit_code = result.exit_code == ExitCode::kChildProcessRan
                                 ? result.extra_code
                                 : static_cast<uint32_t>(result.exit_code);
  VLOG(1) << "Metainstaller WMain returning: " << exit_code;

  // Only the program's own failures get the box and the ping; success and a child that ran get
  // neither.
  if (result.exit_code != ExitCode::kSuccess &&
      result.exit_code != ExitCode::kChildProcessRan) {
    if (!HasSilentSwitch()) {
      const std::wstring caption =
          ui::GetInstallerDisplayName(bundle_name, language);
      const std::wstring text = GetLocalizedMetainstallerErrorString(
          result.exit_code, result.extra_code, language);
      ::MessageBoxExW(nullptr, text.c_str(), caption.c_str(),
                      MB_ICONERROR | MB_SETFOREGROUND, 0);
    }
    auto done = std::make_shared<base::WaitableEvent>(
        base::WaitableEvent::ResetPolicy::kManual,
        base::WaitableEvent::InitialState::kNotSignaled);
    base::CreatePoolSequencedTaskRunner(base::TaskTraits().WithMayBlock())
        ->PostTask(FROM_HERE,
                   base::BindOnce(&SendMetainstallerPing, done,
                                  result.exit_code, result.extra_code));
    // Waits at most kPingWait; an unfinished ping does not hold up the exit.
    done->TimedWait(kPingWait);
  }

  // The pool is shut down before the exit code is returned.
  base::GetGlobalThreadPool()->Shutdown();
  return static_cast<int>(exit_code);
}

}  // namespace updater
