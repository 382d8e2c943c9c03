/*
 * Starts child processes directly through CreateProcessW or CreateProcessAsUserW, or elevated
 * through the shell. Launch options become a startup structure, an optional attribute list (handle
 * list, mitigation policy) and an optional environment block. The block is built from the current
 * environment, or an empty one, plus the requested changes. Command lines from a CommandLine are
 * rendered by quoting each element separately. GetAppOutputInternal builds on LaunchProcess: it
 * hands the child a pipe's write end as standard output, then alternates one-second waits for exit
 * with non-blocking reads of the pipe.
 */
#include "base/process/launch.h"

#include <shellapi.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "base/check.h"
#include "base/check_op.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/threading/platform_thread.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/threading/thread_restrictions.h"
#include "base/trace_event/trace_event.h"
#include "base/win/scoped_handle.h"
#include "base/win/windows_version.h"

namespace base {

namespace {

// This many characters of the command line are kept on the stack for crash dumps; longer lines are
// cut at this length.
constexpr size_t kCrashCopyLength = 200;
// The largest piece read from the output pipe at once, and so the largest piece passed to the
// progress callback.
constexpr DWORD kReadPieceSize = 4096;
// Upper bound on the handle list's size in bytes; a longer list fails the launch before any handle
// is made inheritable.
constexpr uint64_t kMaxHandleListBytes = 4294967288u;
// PROCESS_CREATION_MITIGATION_POLICY2_CET_USER_SHADOW_STACKS_ALWAYS_OFF.
constexpr DWORD64 kShadowStacksAlwaysOff = 0x20000000;

// Owns an initialised attribute list.
class AttributeList {
 public:
  // The first call only reports the needed size through `size`. The list is then initialised in a
  // buffer of that size. On failure no buffer is kept, so the destructor does nothing.
  bool Init(DWORD count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    if (size == 0) return false;
    buffer_ = std::make_unique<char[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.get());
    if (!InitializeProcThreadAttributeList(list, count, 0, &size)) {
      buffer_.reset();
      return false;
    }
    return true;
  }
  ~AttributeList() {
    if (buffer_) DeleteProcThreadAttributeList(get());
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.get());
  }

 private:
  std::unique_ptr<char[]> buffer_;
};

struct UserEnvironment {
  using Create = BOOL(WINAPI*)(void**, HANDLE, BOOL);
  using Destroy = BOOL(WINAPI*)(void*);
  Create create = nullptr;
  Destroy destroy = nullptr;
};

// The library is loaded and the functions looked up once, on first use, and the result is kept for
// the process. If loading fails, both stay null and every launch with a user token fails.
const UserEnvironment& GetUserEnvironment() {
  static const UserEnvironment functions = [] {
    UserEnvironment result;
    HMODULE module = LoadLibraryW(L"userenv.dll");
    if (!module) return result;
    result.create =
        reinterpret_cast<UserEnvironment::Create>(reinterpret_cast<void*>(
            GetProcAddress(module, "CreateEnvironmentBlock")));
    result.destroy =
        reinterpret_cast<UserEnvironment::Destroy>(reinterpret_cast<void*>(
            GetProcAddress(module, "DestroyEnvironmentBlock")));
    return result;
  }();
  return functions;
}

// An empty element would otherwise vanish from the command line; rendering it as two quote marks
// keeps its place as an argument.
std::wstring QuoteElement(const std::wstring& element) {
  return element.empty() ? std::wstring(L"\"\"")
                         : QuoteArgumentForCommandLine(element);
}

bool g_launch_library_loaded = false;

// A start that fails is logged with the system's error, which is kept for
// the caller: without it a failed start reads the same whatever the cause
// (a missing program, a refused access, a start the system gave up on).
Process FailedStart(const char* call, DWORD error) {
  LOG(ERROR) << call << " failed: " << error;
  SetLastError(error);
  return Process();
}

}  // namespace

ProcessLaunchOptions::ProcessLaunchOptions() = default;
ProcessLaunchOptions::ProcessLaunchOptions(const ProcessLaunchOptions&) =
    default;
ProcessLaunchOptions& ProcessLaunchOptions::operator=(
    const ProcessLaunchOptions&) = default;
ProcessLaunchOptions::~ProcessLaunchOptions() = default;

std::wstring ArgumentsTextForLaunch(const CommandLine& command_line) {
  // The single-argument form carries raw text by design.
  if (command_line.has_single_argument()) return command_line.ArgumentsToText();
  // Switch names are not quoted when a CommandLine renders itself, so a
  // switch-like element with a blank would split; quote every element.
  std::wstring text;
  const CommandLine::StringVector& argv = command_line.argv();
  // Element 0 is the program and is skipped; the others are joined by single blanks, so the
  // arguments "x" and "" end in a blank followed by two quote marks.
  for (size_t i = 1; i < argv.size(); ++i) {
    if (i > 1) text += L' ';
    text += QuoteElement(argv[i]);
  }
  return text;
}

std::wstring CommandLineTextForLaunch(const CommandLine& command_line) {
  std::wstring text = QuoteElement(command_line.GetProgramText());
  const std::wstring arguments = ArgumentsTextForLaunch(command_line);
  // The program goes through the same quoting as the arguments; with no arguments the text is the
  // program alone, with no trailing blank.
  if (!arguments.empty()) {
    text += L' ';
    text += arguments;
  }
  return text;
}

std::wstring BuildEnvironmentBlock(
    const wchar_t* block, const std::map<std::wstring, std::wstring>& changes) {
  std::wstring result;
  // A null block is treated as empty; the walk stops at the empty entry that ends the block.
  for (const wchar_t* entry = block; entry && *entry;) {
    const std::wstring_view text(entry);
    // The name is the text before the first '='. An entry with no '=' is all name, as in
    // "NOEQUALS". An entry starting with '=', such as "=C:=C:\", has an empty name and is kept
    // unless a change uses the empty name.
    const std::wstring name(text.substr(0, text.find(L'=')));
    // Changed names are dropped here and written afresh below, which is why changed entries move
    // to the end.
    if (!changes.contains(name)) {
      result.append(text);
      result += L'\0';
    }
    entry += text.size() + 1;
  }
  // std::map iterates in name order, so added entries come sorted case-sensitively, with "B"
  // before "Path".
  for (const auto& [name, value] : changes) {
    // An empty value only removes the variable.
    if (value.empty()) continue;
    result += name;
    result += L'=';
    result += value;
    result += L'\0';
  }
  result += L'\0';
  // An empty block still needs its two NULs.
  if (result.size() == 1) result += L'\0';
  return result;
}

Process LaunchProcess(const std::wstring& command_line,
                      const ProcessLaunchOptions& options) {
  // Shown by crash dumps.
  wchar_t crash_copy[kCrashCopyLength + 1] = {};
  for (size_t i = 0; i < std::min(command_line.size(), kCrashCopyLength); ++i) {
    crash_copy[i] = command_line[i];
  }
  // Keeps the copy on the stack.
  asm volatile("" : : "r"(crash_copy) : "memory");

  if (options.run_elevated) {
    return LaunchElevatedProcess(CommandLine::FromString(command_line),
                                 options.hide_first_window,
                                 options.wait_for_exit);
  }

  trace_event::ScopedTraceEvent event("base", "LaunchProcess");
  ScopedMayLoadLibraryAtBackgroundPriority may_load(FROM_HERE,
                                                    &g_launch_library_loaded);

  STARTUPINFOEXW startup = {};
  startup.StartupInfo.cb = sizeof(startup);
  DWORD flags = 0;

  // Before Windows 10 20H1 the request is dropped silently instead of failing the launch.
  const bool disable_shadow_stack =
      options.disable_shadow_stack &&
      win::GetWindowsVersion() >= win::Version::kWin10_20H1;
  // There is one attribute slot for each attribute that will be set; with none, no list is made
  // and the plain startup structure is used.
  DWORD attribute_count = 0;
  if (!options.inherited_handles.empty()) ++attribute_count;
  if (disable_shadow_stack) ++attribute_count;
  AttributeList attributes;
  if (attribute_count > 0) {
    if (!attributes.Init(attribute_count)) return Process();
    startup.lpAttributeList = attributes.get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  // The policy value is two words; only the second carries the flag, and the first is zero.
  DWORD64 mitigation[2] = {0, kShadowStacksAlwaysOff};
  if (disable_shadow_stack &&
      !UpdateProcThreadAttribute(
          attributes.get(), 0, PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY,
          mitigation, sizeof(mitigation), nullptr, nullptr)) {
    return Process();
  }

  // Without an explicit list, handles are inherited only with kAll; a list turns inheritance on
  // but limits it to the listed handles.
  bool inherit_handles = options.handle_inheritance == HandleInheritance::kAll;
  if (!options.inherited_handles.empty()) {
    // The product is computed in 64 bits so it cannot overflow before the bound check, and the
    // bound keeps the SIZE_T cast exact.
    const uint64_t bytes =
        uint64_t{options.inherited_handles.size()} * sizeof(HANDLE);
    if (bytes > kMaxHandleListBytes) return Process();
    // Each listed handle is marked inheritable, as the handle-list attribute requires; a handle
    // that can't be marked stops the process rather than starting a child without it.
    for (HANDLE handle : options.inherited_handles) {
      CHECK(SetHandleInformation(handle, HANDLE_FLAG_INHERIT,
                                 HANDLE_FLAG_INHERIT))
          << "SetHandleInformation failed: " << GetLastError();
    }
    if (!UpdateProcThreadAttribute(
            attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
            const_cast<HANDLE*>(options.inherited_handles.data()),
            static_cast<SIZE_T>(bytes), nullptr, nullptr)) {
      return Process();
    }
    inherit_handles = true;
  }

  // Declared outside the branch so the pointer stored in the startup structure stays valid until
  // the process is created.
  wchar_t empty_desktop[] = L"";
  if (options.no_startup_cursor) {
    startup.StartupInfo.dwFlags |= STARTF_FORCEOFFFEEDBACK;
  }
  if (options.empty_desktop) startup.StartupInfo.lpDesktop = empty_desktop;
  startup.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow =
      options.hide_first_window ? SW_HIDE : SW_SHOWNORMAL;

  // Standard handles are used as a group. Without an inherit list all three must be given, since a
  // missing one would be passed on as null.
  if (options.std_input || options.std_output || options.std_error) {
    if (options.inherited_handles.empty()) {
      CHECK(options.std_input && options.std_output && options.std_error);
    }
    startup.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = options.std_input;
    startup.StartupInfo.hStdOutput = options.std_output;
    startup.StartupInfo.hStdError = options.std_error;
  }

  if (options.break_away_from_job) flags |= CREATE_BREAKAWAY_FROM_JOB;

  const std::wstring directory = options.working_directory.value();
  // An empty working directory passes null, so the child starts in the caller's current directory.
  const wchar_t* current_directory =
      directory.empty() ? nullptr : directory.c_str();
  // CreateProcessW may write into the command-line buffer, so it gets a writable, NUL-terminated
  // copy.
  std::vector<wchar_t> writable(command_line.begin(), command_line.end());
  writable.push_back(L'\0');

  PROCESS_INFORMATION info = {};
  if (options.user_token) {
    const UserEnvironment& functions = GetUserEnvironment();
    if (!functions.create || !functions.destroy) return Process();
    void* block = nullptr;
    if (!functions.create(&block, options.user_token, FALSE)) {
      return Process();
    }
    const BOOL created = CreateProcessAsUserW(
        options.user_token, nullptr, writable.data(), nullptr, nullptr,
        inherit_handles, flags | CREATE_UNICODE_ENVIRONMENT, block,
        current_directory, &startup.StartupInfo, &info);
    // The error is read before the block is freed, so freeing can't overwrite the error reported
    // for the failed start.
    const DWORD error = GetLastError();
    functions.destroy(block);
    if (!created) return FailedStart("CreateProcessAsUserW", error);
  } else {
    std::wstring block;
    // An empty start uses only the changes. Otherwise the current environment is copied only when
    // there are changes. With no changes the block stays empty, null is passed, and the child
    // inherits the environment as it is.
    if (options.start_with_empty_environment) {
      block = BuildEnvironmentBlock(nullptr, options.environment_changes);
    } else if (!options.environment_changes.empty()) {
      wchar_t* strings = GetEnvironmentStringsW();
      if (!strings) return Process();
      block = BuildEnvironmentBlock(strings, options.environment_changes);
      FreeEnvironmentStringsW(strings);
    }
    if (!block.empty()) flags |= CREATE_UNICODE_ENVIRONMENT;
    if (!CreateProcessW(nullptr, writable.data(), nullptr, nullptr,
                        inherit_handles, flags,
                        block.empty() ? nullptr : block.data(),
                        current_directory, &startup.StartupInfo, &info)) {
      return FailedStart("CreateProcessW", GetLastError());
    }
  }
  win::ScopedWinHandle thread(info.hThread);
  Process process(info.hProcess);

  if (options.job_object &&
      !AssignProcessToJobObject(options.job_object, process.GetHandle())) {
    // A child that could not be put in the job is killed and waited for, so a failed launch leaves
    // nothing running.
    process.Terminate(1, /*wait=*/true);
    return Process();
  }
  if (options.allow_foreground) AllowSetForegroundWindow(info.dwProcessId);
  if (options.wait_for_exit) {
    // The wait has no limit; the handle is returned after exit, so the caller can read the exit
    // code.
    ScopedBlockingCall blocking(FROM_HERE, BlockingKind::kMayBlock);
    WaitForSingleObject(process.GetHandle(), INFINITE);
  }
  return process;
}

Process LaunchProcessFromCommandLine(const CommandLine& command_line,
                                     const ProcessLaunchOptions& options) {
  if (options.run_elevated) {
    return LaunchElevatedProcess(command_line, options.hide_first_window,
                                 options.wait_for_exit);
  }
  return LaunchProcess(CommandLineTextForLaunch(command_line), options);
}

Process LaunchElevatedProcess(const CommandLine& command_line,
                              bool start_hidden, bool wait) {
  trace_event::ScopedTraceEvent event("base", "LaunchElevatedProcess");
  const std::wstring file = command_line.GetProgramText();
  const std::wstring parameters = ArgumentsTextForLaunch(command_line);
  SHELLEXECUTEINFOW info = {};
  info.cbSize = sizeof(info);
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.hwnd = GetActiveWindow();
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.c_str();
  info.lpDirectory = nullptr;
  info.nShow = start_hidden ? SW_HIDE : SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return Process();
  // The shell may give no process handle even on success; the wait is then skipped and the
  // returned Process holds a null handle.
  if (wait && info.hProcess) {
    ScopedBlockingCall blocking(FROM_HERE, BlockingKind::kMayBlock);
    WaitForSingleObject(info.hProcess, INFINITE);
  }
  return Process(info.hProcess);
}

bool GetAppOutputInternal(const std::wstring& command_line, bool include_stderr,
                          std::string* output, uint32_t* exit_code,
                          TimeDelta timeout,
                          const ProcessLaunchOptions& options,
                          const AppOutputProgressCallback& progress,
                          AppOutputStatus* status) {
  trace_event::ScopedTraceEvent event("base", "GetAppOutput");
  if (status) *status = AppOutputStatus::kNotStarted;

  HANDLE read_handle = nullptr;
  HANDLE write_handle = nullptr;
  // The pipe's handles are not inheritable. LaunchProcess makes the write end inheritable through
  // the handle list, and the read end stays with this process.
  if (!CreatePipe(&read_handle, &write_handle, nullptr, 0)) return false;
  win::ScopedWinHandle read_end(read_handle);
  win::ScopedWinHandle write_end(write_handle);

  ProcessLaunchOptions launch_options = options;
  // The write end replaces standard output, so the caller may not supply one; standard error
  // shares it when requested.
  CHECK(!launch_options.std_output);
  launch_options.std_output = write_end.Get();
  if (include_stderr) {
    CHECK(!launch_options.std_error);
    launch_options.std_error = write_end.Get();
  }
  // Listing the write end limits inheritance to it; standard input stays unset, which an inherit
  // list allows.
  launch_options.inherited_handles.push_back(write_end.Get());

  Process process = LaunchProcess(command_line, launch_options);
  if (!process.HasValidHandle()) return false;

  auto report = [&](std::string_view piece) {
    if (!progress.is_null()) progress.Run(process, piece);
  };
  // An empty piece is reported once, right after the start and before any output, so a callback
  // can take hold of the process early.
  report(std::string_view());
  // Reads end when the child, the last writer, exits.
  write_end.Close();
  const TimeTicks start = TimeTicksNow();

  // Peeking first keeps ReadFile from blocking on an empty pipe. Each read takes at most
  // kReadPieceSize bytes, and a failed or empty read stops the drain.
  auto drain = [&] {
    char buffer[kReadPieceSize];
    DWORD available = 0;
    while (PeekNamedPipe(read_end.Get(), nullptr, 0, nullptr, &available,
                         nullptr) &&
           available > 0) {
      DWORD read = 0;
      const DWORD wanted = std::min<DWORD>(available, kReadPieceSize);
      if (!ReadFile(read_end.Get(), buffer, wanted, &read, nullptr) ||
          read == 0) {
        return;
      }
      CHECK_LE(read, wanted);
      report(std::string_view(buffer, read));
      if (output) output->append(buffer, read);
    }
  };

  bool success = false;
  // Each round waits up to a second for exit and then drains, so a child that fills the pipe is
  // held up for at most about a second.
  while (true) {
    bool exited;
    {
      ThreadRestrictionRestorer restorer = AllowSyncPrimitivesForScope();
      ScopedBlockingCall blocking(FROM_HERE, BlockingKind::kMayBlock);
      exited =
          process.WaitForExitWithTimeout(TimeDelta::FromSeconds(1), exit_code);
    }
    drain();
    if (exited) {
      drain();
      success = true;
      break;
    }
    // The limit is checked only after a full round, so even a zero limit waits up to a second
    // before giving up.
    if (TimeTicksNow() - start >= timeout) break;
  }
  if (status) {
    *status = success ? AppOutputStatus::kSuccess : AppOutputStatus::kTimedOut;
  }
  return success;
}

bool GetProcessOutputAndExitCode(const CommandLine& command_line,
                                 std::string* output, uint32_t* exit_code) {
  return GetAppOutputInternal(CommandLineTextForLaunch(command_line), false,
                              output, exit_code, TimeDelta::Max(),
                              ProcessLaunchOptions(),
                              AppOutputProgressCallback(), nullptr);
}

bool GetProcessOutputWithTimeout(const std::wstring& command_line,
                                 bool include_stderr, std::string* output,
                                 uint32_t* exit_code, TimeDelta timeout,
                                 const ProcessLaunchOptions& options,
                                 const AppOutputProgressCallback& progress,
                                 AppOutputStatus* status) {
  const ProcessLaunchOptions copy = options;
  return GetAppOutputInternal(command_line, include_stderr, output, exit_code,
                              timeout, copy, progress, status);
}

}  // namespace base
