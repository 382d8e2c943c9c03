#ifndef UPDATER_WIN_INSTALLER_SETUP_FLOW_H_
#define UPDATER_WIN_INSTALLER_SETUP_FLOW_H_

// The setup program's run: it builds the command line for `updater` from
// its own (adding its tag as "install" and the logging switches),
// relaunches itself elevated or de-elevated when the scope asks, shows its
// splash screen while it unpacks its payload into two private temporary
// folders, runs bin\updater.exe from there and passes its exit code on. A
// failure of its own shows a localized error box (unless "silent") and
// sends a ping to the update server.
//
// Everything runs on the main thread but the splash window and the ping,
// which run on thread-pool threads.

#include <windows.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/synchronization/waitable_event.h"
#include "updater/win/installer/exit_code.h"

namespace updater {

// The argument buffer holds this many characters with the NUL.
inline constexpr size_t kArgumentCapacity = 8191;
// The path buffers: MAX_PATH with the NUL.
inline constexpr size_t kPathCapacity = MAX_PATH;

inline constexpr char kOfflineDirSwitch[] = "offlinedir";
inline constexpr char kInvalidSwitchSwitch[] = "invalid-switch";

struct MetainstallerConfiguration {
  bool invalid_switch = false;
};

// Writes into `buffer` the argument text that `updater` gets: the switches
// and arguments of `command_line`, plus "install" with this program's own
// tag when no non-empty "install" is given, plus "enable-logging" and
// "vmodule" unless given. 73118 when nothing at all would be passed, 73105
// when the text does not fit in `capacity` (with its NUL).
MetainstallerResult BuildUpdaterArguments(const base::CommandLine& command_line,
                                          wchar_t* buffer, size_t capacity);

// False when `command_line_text` cannot be split (the system error is left
// for the caller).
bool ParseMetainstallerConfiguration(const wchar_t* command_line_text,
                                     MetainstallerConfiguration* config);
bool GetMetainstallerConfiguration(MetainstallerConfiguration* config);

// The first folder directly in `unpack_dir`\bin\Offline named by a GUID.
std::optional<base::FilePath> FindOfflineInstallDirectory(
    const base::FilePath& unpack_dir);

// Runs `program` with `arguments` (both non-empty) and waits for it:
// kChildProcessRan with its exit code; 73105 when the whole command line
// does not fit the argument buffer; see RunProcessAndWait.
MetainstallerResult RunUpdaterProcess(const wchar_t* program,
                                      const wchar_t* arguments);

// kChildProcessRan with the exit code; 73107 when the wait failed; 73122
// (file missing) or 73123 (folder missing) with the program's file
// attributes, or 73124 with the error, when it could not be started.
MetainstallerResult RunProcessAndWait(const wchar_t* program,
                                      wchar_t* command_line);

// Sends the failure ping (event 2, result 0, error code `exit_code`, extra
// code 1 `extra_code`) for the updater's own app and signals `done` when it
// has been sent or has failed. Runs on a pool sequence.
void SendMetainstallerPing(std::shared_ptr<base::WaitableEvent> done,
                           ExitCode exit_code, uint32_t extra_code);

// The whole run up to `updater`'s end. `language` and `bundle_name` get the
// tag's, when a tag was read.
MetainstallerResult RunMetainstaller(HMODULE module, std::wstring* language,
                                     std::wstring* bundle_name);

// The program's entry behind wWinMain: the process exit code.
int WMain(HMODULE module);

}  // namespace updater

#endif  // UPDATER_WIN_INSTALLER_SETUP_FLOW_H_
