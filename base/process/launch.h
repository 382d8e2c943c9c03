#ifndef BASE_PROCESS_LAUNCH_H_
#define BASE_PROCESS_LAUNCH_H_

// Starting child processes with exact control over what they inherit.
//
// Inherited handles are limited to `inherited_handles` (through the
// handle-list attribute) unless `handle_inheritance` is kAll, so that
// concurrent launches do not leak each other's handles. Handles in the
// options are borrowed until the launch returns. Failures give an invalid
// Process (or false) without logging; partial standard handles without an
// inherit list, a handle that cannot be made inheritable, and a std_output
// given to GetAppOutputInternal are programming errors that stop the
// process.
//
// Command lines built from a CommandLine quote every element on its own, so
// an element (from outside or not) reaches the child as exactly one
// argument; whether the child reads an element that starts with "-" as a
// switch is the caller's concern (append "--" before outside arguments).

#include <windows.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/process/process.h"
#include "base/time/time.h"

namespace base {

enum class HandleInheritance : uint32_t { kNone = 0, kAll = 1 };

struct ProcessLaunchOptions {
  ProcessLaunchOptions();
  ProcessLaunchOptions(const ProcessLaunchOptions&);
  ProcessLaunchOptions& operator=(const ProcessLaunchOptions&);
  ~ProcessLaunchOptions();

  bool wait_for_exit = false;
  FilePath working_directory;
  bool hide_first_window = false;
  // Only hide_first_window and wait_for_exit are honoured then.
  bool run_elevated = false;
  bool no_startup_cursor = false;
  bool reserved = false;
  HandleInheritance handle_inheritance = HandleInheritance::kNone;
  std::vector<HANDLE> inherited_handles;
  HANDLE user_token = nullptr;
  bool empty_desktop = false;
  HANDLE job_object = nullptr;
  HANDLE std_input = nullptr;
  HANDLE std_output = nullptr;
  HANDLE std_error = nullptr;
  bool break_away_from_job = false;
  bool allow_foreground = false;
  bool disable_shadow_stack = false;
  // An empty value removes the variable. Names match case-sensitively.
  std::map<std::wstring, std::wstring> environment_changes;
  bool start_with_empty_environment = false;
};

// Statuses of GetAppOutputInternal.
enum class AppOutputStatus : int32_t {
  kSuccess = 0,
  kTimedOut = 4,
  kNotStarted = 7,
};

using AppOutputProgressCallback =
    RepeatingCallback<void(const Process&, std::string_view)>;

Process LaunchProcess(const std::wstring& command_line,
                      const ProcessLaunchOptions& options);
Process LaunchProcessFromCommandLine(const CommandLine& command_line,
                                     const ProcessLaunchOptions& options);
// Starts the program through the shell's "runas" verb.
Process LaunchElevatedProcess(const CommandLine& command_line,
                              bool start_hidden, bool wait);

// The command line text that launching renders for `command_line`: every
// element quoted on its own, an empty one as "".
std::wstring CommandLineTextForLaunch(const CommandLine& command_line);
// Everything after the program, rendered the same way.
std::wstring ArgumentsTextForLaunch(const CommandLine& command_line);

// `block` (NUL-terminated "name=value" strings, ended by an empty one) with
// `changes` applied; changed entries move to the end, in name order.
std::wstring BuildEnvironmentBlock(
    const wchar_t* block, const std::map<std::wstring, std::wstring>& changes);

// Runs `command_line`, collecting its standard output (and standard error
// with `include_stderr`) until it ends or `timeout` has passed (polled once
// a second; a timed-out child is left running).
bool GetAppOutputInternal(const std::wstring& command_line, bool include_stderr,
                          std::string* output, uint32_t* exit_code,
                          TimeDelta timeout,
                          const ProcessLaunchOptions& options,
                          const AppOutputProgressCallback& progress,
                          AppOutputStatus* status);
bool GetProcessOutputAndExitCode(const CommandLine& command_line,
                                 std::string* output, uint32_t* exit_code);
bool GetProcessOutputWithTimeout(const std::wstring& command_line,
                                 bool include_stderr, std::string* output,
                                 uint32_t* exit_code, TimeDelta timeout,
                                 const ProcessLaunchOptions& options,
                                 const AppOutputProgressCallback& progress,
                                 AppOutputStatus* status);

}  // namespace base

#endif  // BASE_PROCESS_LAUNCH_H_
