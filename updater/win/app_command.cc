/*
 * Loads an application command's format from the registry, splits it into a program and
 * parameters, checks the program's location for the scope, and runs it with caller-given
 * substitutions. LoadFromRegistry builds an AppCommandRunner through
 * GetAppCommandFormatComponents. Run formats and quotes each parameter and refuses
 * interpreter-unsafe substitutions. It then posts LaunchAndWait to a pool sequence and blocks on a
 * shared LaunchRecord until the process has started or failed. LaunchAndWait appends output to
 * `output_` under `lock_`, signals `completion_event_` for TimedWait and writes the end event.
 */
#include "updater/win/app_command.h"

#include <utility>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/path_service.h"
#include "base/process/launch.h"
#include "base/string_util.h"
#include "base/task/thread_pool.h"
#include "base/utf_string_conversions.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "updater/event_history.h"
#include "updater/util/registry_util.h"

namespace updater {
namespace {

constexpr wchar_t kCommandLineValue[] = L"CommandLine";
constexpr wchar_t kAutoRunOnOsUpgradeValue[] = L"AutoRunOnOSUpgrade";
constexpr wchar_t kLegacyCommandId[] = L"cmd";

HRESULT HResultFromRegistryError(LONG error) {
  return error == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(error);
}

std::string ScopeText(UpdaterScope scope) {
  return scope == UpdaterScope::kSystem ? "System" : "User";
}

// Used for logging only: {L"a", L"b"} with L"," gives L"a,b", and an empty list gives an empty
// text.
std::wstring JoinWide(const std::vector<std::wstring>& parts,
                      std::wstring_view separator) {
  std::wstring joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) joined += separator;
    joined += parts[i];
  }
  return joined;
}

// A relative path is always refused. In the user scope any absolute path passes. In the system
// scope the path must lie under the Program Files or Program Files (x86) folder as PathService
// reports them, and a folder that cannot be looked up is skipped.
bool IsSecureAppCommandExePath(UpdaterScope scope, const base::FilePath& exe) {
  if (!exe.IsAbsolute()) return false;
  if (scope != UpdaterScope::kSystem) return true;
  for (base::PathKey key :
       {base::PathKey::ProgramFilesDir, base::PathKey::ProgramFilesX86Dir}) {
    base::FilePath folder;
    if (base::PathService::Get(key, &folder) && folder.IsParentOf(exe))
      return true;
  }
  return false;
}

// The legacy form: a "cmd" value beside the app's "pv" and "name", only
// for the maker's apps that predate registered commands.
HResultOr<std::wstring> LoadLegacyProcessLauncherFormat(
    const std::wstring& app_id, const std::wstring& command_id) {
  std::wstring pv;
  std::wstring name;
  // Only the command id "cmd" has a legacy form; every other id falls through to the warning and
  // E_INVALIDARG.
  if (command_id == kLegacyCommandId) {
    base::win::RegistryKey key;
    const LONG error =
        key.Open(HKEY_LOCAL_MACHINE, GetAppClientsKey(app_id).c_str(),
                 AddWow6432Flag(KEY_QUERY_VALUE));
    if (error != ERROR_SUCCESS) return HResultFromRegistryError(error);
    // Read errors are ignored here: a missing "pv" leaves it empty, the version is then invalid
    // and the command is refused.
    key.ReadValue(L"pv", &pv);
    key.ReadValue(L"name", &name);
    const base::Version version =
        base::Version::ConstructFromString(base::WideToUtf8(pv));
    // The legacy value is taken only for a valid version no greater than the fixed one here and an
    // app name with the given prefix.
    if (version.IsValid() &&
        !version.IsGreaterThan(base::Version({110, 0, 5435, 0})) &&
        name.starts_with(L"Tarvelune")) {
      std::wstring format;
      const LONG read_error = key.ReadValue(command_id.c_str(), &format);
      if (read_error != ERROR_SUCCESS)
        return HResultFromRegistryError(read_error);
      return format;
    }
  }
  LOG(WARNING) << "LoadLegacyProcessLauncherFormat"
               << "Legacy ProcessLauncher format not supported, use more "
                  "secure AppCommand format: "
               << base::WideToUtf8(app_id) << ": " << base::WideToUtf8(pv)
               << ": " << base::WideToUtf8(name) << ": "
               << base::WideToUtf8(command_id);
  return E_INVALIDARG;
}

// cmd.exe parses its command line again by rules of its own (quotes,
// "%VAR%", "&", "|", "^" ...), which argument quoting cannot neutralise;
// batch files are run by it.
bool IsCommandInterpreter(const base::FilePath& executable) {
  const std::wstring name =
      base::ToLowerAsciiWide(executable.BaseName().value());
  return name == L"cmd.exe" || name == L"cmd" ||
         executable.MatchesExtension(L".bat") ||
         executable.MatchesExtension(L".cmd");
}

bool IsSafeForCommandInterpreter(const std::wstring& substitution) {
  // True only when none of these characters appear; for example L"a&b" is refused for an
  // interpreter while L"a b" passes.
  return substitution.find_first_of(L"\"%!^&|<>()\r\n") == std::wstring::npos;
}

// One formatted parameter as a single argument: an empty one is kept as
// "" so that it neither vanishes nor moves the arguments after it.
std::wstring QuoteParameter(const std::wstring& parameter) {
  if (parameter.empty()) return L"\"\"";
  return base::QuoteArgumentForCommandLine(parameter);
}

}  // namespace

// Shared between Run, which waits on `launched` and reads the outcome, and the pool task that
// launches the process; its own reference count keeps it alive for whichever finishes last.
// `launched` is signalled at the first output callback and again when the task ends, so Run wakes
// whether or not the process started.
struct AppCommandRunner::LaunchRecord {
  void AddRef() const { ref_count.Increment(); }
  void Release() const {
    if (ref_count.Decrement()) delete this;
  }

  base::Lock lock;
  std::optional<base::Process> process;  // Guarded by `lock`.
  std::optional<HRESULT> launch_status;  // Guarded by `lock`.
  std::optional<uint32_t> exit_code;     // Written by the pool task only.
  base::WaitableEvent launched;
  mutable base::AtomicRefCount ref_count;
};

AppCommandRunner::AppCommandRunner(std::wstring app_id)
    : app_id_(std::move(app_id)) {}

AppCommandRunner::~AppCommandRunner() = default;

HResultOr<base::RefPtr<AppCommandRunner>> AppCommandRunner::LoadFromRegistry(
    UpdaterScope scope, const std::wstring& app_id,
    const std::wstring& command_id) {
  std::wstring format;
  base::win::RegistryKey key;
  LONG error = key.Open(ScopeToRegistryRoot(scope),
                        GetAppCommandKey(app_id, command_id).c_str(),
                        AddWow6432Flag(KEY_QUERY_VALUE));
  if (error == ERROR_SUCCESS) error = key.ReadValue(kCommandLineValue, &format);
  if (error != ERROR_SUCCESS) {
    // The user scope has no legacy form: the registry error is returned as an HRESULT.
    if (scope == UpdaterScope::kUser) return HResultFromRegistryError(error);
    HResultOr<std::wstring> legacy =
        LoadLegacyProcessLauncherFormat(app_id, command_id);
    if (HRESULT* failure = std::get_if<HRESULT>(&legacy)) return *failure;
    format = std::get<std::wstring>(std::move(legacy));
  }
  // The constructor is private, so the runner is built here and its `executable_` and
  // `parameters_` are filled in place; on failure the new runner is released when `runner` goes
  // out of scope.
  base::RefPtr<AppCommandRunner> runner(new AppCommandRunner(app_id));
  const HRESULT hr = GetAppCommandFormatComponents(
      scope, format, runner->executable_, runner->parameters_);
  if (FAILED(hr)) return hr;
  return runner;
}

HRESULT GetAppCommandFormatComponents(UpdaterScope scope,
                                      const std::wstring& format,
                                      base::FilePath& executable,
                                      std::vector<std::wstring>& parameters) {
  VLOG(2) << "GetAppCommandFormatComponents"
          << ": " << ScopeText(scope) << ": " << base::WideToUtf8(format);
  // CommandLineToArgvW answers a blank text with the updater's own path:
  // an empty command must not run the updater.
  if (format.find_first_not_of(L" \t") == std::wstring::npos) {
    LOG(ERROR) << "GetAppCommandFormatComponents"
               << "!argv || num_args < 1: " << 0;
    return E_INVALIDARG;
  }
  // A failed split is refused too; the first element is the program, and the rest are kept
  // unformatted, %N placeholders included, for Run.
  std::optional<std::vector<std::wstring>> args = CommandLineToArgv(format);
  if (!args) return E_INVALIDARG;
  const base::FilePath exe = base::FilePath::FromWideString((*args)[0]);
  if (!IsSecureAppCommandExePath(scope, exe)) {
    LOG(WARNING) << "GetAppCommandFormatComponents"
                 << ": !IsSecureAppCommandExePath(scope, exe): "
                 << exe.AsUtf8();
    return E_INVALIDARG;
  }
  executable = exe;
  parameters.assign(args->begin() + 1, args->end());
  return S_OK;
}

std::optional<std::wstring> FormatParameter(
    const std::wstring& parameter,
    const std::vector<std::wstring>& substitutions) {
  std::wstring formatted;
  // Walks the text once: parameter "x%1y%%" with substitutions {"ab"} yields "xaby%". A trailing
  // "%", "%0", "%x", or "%3" with only two substitutions returns nothing.
  for (size_t i = 0; i < parameter.size(); ++i) {
    if (parameter[i] != L'%') {
      formatted += parameter[i];
      continue;
    }
    if (++i == parameter.size()) return std::nullopt;
    const wchar_t next = parameter[i];
    if (next == L'%') {
      formatted += L'%';
      continue;
    }
    if (next < L'1' || next > L'9') return std::nullopt;
    // '1' selects substitutions[0] and '9' substitutions[8]; only one digit is read, so "%12" is
    // %1 followed by a literal 2.
    const size_t index = static_cast<size_t>(next - L'1');
    if (index >= substitutions.size()) return std::nullopt;
    // A NUL would end the command line inside this argument and drop the
    // rest of it.
    if (substitutions[index].find(L'\0') != std::wstring::npos)
      return std::nullopt;
    formatted += substitutions[index];
  }
  return formatted;
}

std::optional<std::wstring> FormatAppCommandLine(
    const std::vector<std::wstring>& parameters,
    const std::vector<std::wstring>& substitutions) {
  std::wstring command_line;
  // Each parameter is formatted, quoted as one argument and separated by a single space, so a
  // substitution "x y" stays inside one argument. One failing parameter makes the whole line fail.
  for (size_t i = 0; i < parameters.size(); ++i) {
    std::optional<std::wstring> formatted =
        FormatParameter(parameters[i], substitutions);
    if (!formatted) {
      VLOG(1) << "FormatAppCommandLine"
              << " FormatParameter failed: " << base::WideToUtf8(parameters[i])
              << ": " << substitutions.size();
      return std::nullopt;
    }
    if (i) command_line += L' ';
    command_line += QuoteParameter(*formatted);
  }
  return command_line;
}

HRESULT AppCommandRunner::Run(const std::vector<std::wstring>& substitutions,
                              base::Process& process) {
  AppCommandStartEvent start;
  start.SetAppId(base::WideToUtf8(app_id_));
  // Every refusal still writes the start event with its error and an end event right after it, so
  // each call leaves a start and an end in the event history.
  auto refuse = [&start](HRESULT hr) {
    start.AddError({0, hr, 0});
    start.WriteAsyncAndReturnEnd().WriteAsync();
    return hr;
  };
  if (executable_.empty()) return refuse(E_UNEXPECTED);

  VLOG(2) << "Run"
          << ": " << executable_.AsUtf8() << ": "
          << base::WideToUtf8(JoinWide(parameters_, L",")) << " : "
          << base::WideToUtf8(JoinWide(substitutions, L","));

  std::optional<std::wstring> parameters =
      FormatAppCommandLine(parameters_, substitutions);
  // For a command interpreter every substitution is checked, even one that no placeholder uses;
  // one unsafe text drops the formatted line, so the run is refused below.
  if (parameters && IsCommandInterpreter(executable_)) {
    for (const std::wstring& substitution : substitutions) {
      if (!IsSafeForCommandInterpreter(substitution)) {
        VLOG(1) << "Run"
                << ": a substitution holds a character that "
                << executable_.BaseName().AsUtf8() << " would act on";
        parameters.reset();
        break;
      }
    }
  }
  if (!parameters) {
    LOG(ERROR) << "Run"
               << "!command_line_parameters";
    return refuse(E_INVALIDARG);
  }
  // The program path is quoted on its own and joined by a space; with no parameters the line ends
  // in that space.
  const std::wstring command_line =
      base::QuoteArgumentForCommandLine(executable_.value()) + L" " +
      *parameters;
  VLOG(2) << "Run"
          << ": " << base::WideToUtf8(command_line);
  if (!executable_.IsAbsolute()) {
    LOG(ERROR) << "Run"
               << "!executable_.IsAbsolute(): " << executable_.AsUtf8();
    return refuse(E_INVALIDARG);
  }

  {
    // Cleared before the new task is posted, so output and completion left by an earlier run are
    // dropped.
    base::AutoLock hold(lock_);
    output_.clear();
  }
  completion_event_.Reset();

  start.SetCommandLine(base::WideToUtf8(command_line));
  // The start event is written now; its end event moves into the pool task, which writes it once
  // the process ends, times out or fails to start.
  AppCommandEndEvent end = start.WriteAsyncAndReturnEnd();

  base::RefPtr<LaunchRecord> record(new LaunchRecord());
  // The task holds the runner and the record, so that the caller may drop
  // the runner while the command still runs.
  base::CreatePoolSequencedTaskRunner(
      base::TaskTraits().WithMayBlock().WithBaseSyncPrimitives())
      ->PostTask(
          FROM_HERE,
          base::BindOnce(
              [](base::RefPtr<AppCommandRunner> runner,
                 std::wstring command_line, base::RefPtr<LaunchRecord> record,
                 base::TimeDelta time_limit, AppCommandEndEvent end) {
                runner->LaunchAndWait(command_line, std::move(record),
                                      time_limit, std::move(end));
              },
              base::RefPtr<AppCommandRunner>(this), command_line, record,
              AppCommandTimeLimit(), std::move(end)));
  // Blocks until the task records the process or its final status; taking the lock below orders
  // the reads after those writes.
  record->launched.Wait();

  base::AutoLock hold(record->lock);
  if (record->process) {
    // The caller gets a duplicate handle; the record keeps its own.
    process = record->process->DuplicateProcess();
    VLOG(2) << "Run"
            << ": Started process with PID: " << process.GetPid();
    return S_OK;
  }
  // Without a process, the status recorded by the task is returned, and E_UNEXPECTED when none was
  // recorded.
  const HRESULT hr = record->launch_status.value_or(E_UNEXPECTED);
  LOG(ERROR) << "Run"
             << ": base::LaunchProcess failed: " << hr;
  return hr;
}

void AppCommandRunner::LaunchAndWait(const std::wstring& command_line,
                                     base::RefPtr<LaunchRecord> record,
                                     base::TimeDelta time_limit,
                                     AppCommandEndEvent end) {
  base::ProcessLaunchOptions options;
  options.hide_first_window = true;
  options.no_startup_cursor = true;
  uint32_t exit_code = 0;
  base::AppOutputStatus status = base::AppOutputStatus::kNotStarted;
  // The callback's first call stores a duplicate of the process handle and wakes Run; each later
  // non-empty chunk is appended to `output_`. The raw `this` and record pointers stay valid
  // because the bound task holds references to both until this method returns.
  const bool exited = base::GetProcessOutputWithTimeout(
      command_line, /*include_stderr=*/true, /*output=*/nullptr, &exit_code,
      time_limit, options,
      base::BindRepeating(
          [](AppCommandRunner* runner, LaunchRecord* record,
             const base::Process& process, std::string_view chunk) {
            {
              base::AutoLock hold(record->lock);
              if (!record->process) {
                record->process = process.DuplicateProcess();
                VLOG(1) << "AppCommand pid: " << process.GetPid();
                record->launched.Signal();
              }
            }
            if (chunk.empty()) return;
            VLOG(1) << "AppCommand output: " << chunk;
            base::AutoLock hold(runner->lock_);
            runner->output_.append(chunk);
          },
          this, record.get()),
      &status);
  // The exit code is kept only when the process ended within `time_limit`, so a timed-out run has
  // none in its end event.
  if (exited) record->exit_code = exit_code;

  HRESULT result = S_OK;
  // Any other status counts as a finished run and keeps S_OK; a non-zero exit code goes out
  // through SetExitCode, not as an error.
  if (status == base::AppOutputStatus::kTimedOut) {
    VLOG(1) << "AppCommand timed out";
    result = kErrorAppCommandTimedOut;
  } else if (status == base::AppOutputStatus::kNotStarted) {
    VLOG(1) << "AppCommand failed to launch";
    result = kErrorAppCommandLaunchFailed;
  }

  {
    base::AutoLock hold(record->lock);
    record->launch_status = result;
  }
  // This signal wakes Run when the process never started and the callback never ran;
  // `completion_event_` follows, so TimedWait now sees the run as done.
  record->launched.Signal();
  completion_event_.Signal();

  if (FAILED(result)) end.AddError({0, result, 0});
  if (record->exit_code)
    end.SetExitCode(static_cast<int32_t>(*record->exit_code));
  std::string output = GetOutput();
  if (!output.empty()) end.SetOutput(std::move(output));
  end.WriteAsync();
}

bool AppCommandRunner::TimedWait(base::TimeDelta wait) {
  return completion_event_.TimedWait(wait);
}

std::string AppCommandRunner::GetOutput() {
  base::AutoLock hold(lock_);
  return output_;
}

std::vector<base::RefPtr<AppCommandRunner>> LoadAutoRunOnOsUpgradeAppCommands(
    UpdaterScope scope, const std::wstring& app_id) {
  const HKEY root = ScopeToRegistryRoot(scope);
  const std::wstring commands_key = GetAppCommandKey(app_id, L"");
  std::vector<base::RefPtr<AppCommandRunner>> runners;
  // Iterates the subkeys under the app's commands key in the 32-bit registry view, each named by a
  // command id.
  for (base::win::RegistryKeyIterator it(root, commands_key.c_str(),
                                         KEY_WOW64_32KEY);
       it.Valid(); it.Advance()) {
    base::win::RegistryKey key;
    if (key.Open(root, (commands_key + it.Name()).c_str(),
                 AddWow6432Flag(KEY_QUERY_VALUE)) != ERROR_SUCCESS) {
      continue;
    }
    DWORD auto_run = 0;
    // A command counts only with a non-zero "AutoRunOnOSUpgrade" DWORD; a missing or unreadable
    // value, or 0, skips it.
    if (key.ReadValueDW(kAutoRunOnOsUpgradeValue, &auto_run) != ERROR_SUCCESS ||
        auto_run == 0) {
      continue;
    }
    // Loading goes through LoadFromRegistry, so the same path checks apply, and a command that
    // fails to load is dropped without an error.
    HResultOr<base::RefPtr<AppCommandRunner>> runner =
        AppCommandRunner::LoadFromRegistry(scope, app_id, it.Name());
    if (auto* loaded = std::get_if<base::RefPtr<AppCommandRunner>>(&runner))
      runners.push_back(std::move(*loaded));
  }
  return runners;
}

}  // namespace updater
