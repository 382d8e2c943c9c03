#ifndef UPDATER_APP_TEST_PROGRAM_UPDATE_APPS_RUN_H_
#define UPDATER_APP_TEST_PROGRAM_UPDATE_APPS_RUN_H_

// One run of the test-only updater program's "update-apps" mode against
// the local test update server, from outside the program: its set-up (the
// program's constants, an app installed by the test installer and
// registered), the run itself, and what the run left behind (the server's
// request log, the registry, the preferences, the history file). Shared by
// the process test and the update demonstration, so that both judge a run
// alike.

#include <windows.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/files/file_path.h"
#include "base/process/process.h"
#include "base/time/time.h"
#include "base/values.h"
#include "updater/util/updater_scope.h"

namespace updater::test {

// The info file the server writes once it listens (its URL, keys and
// request log), or nullopt when it is missing or not a JSON object.
std::optional<base::ValueDict> ReadServerInfo(const base::FilePath& path);

// The server's request log, named in its info, as a path under drive Z:.
std::optional<base::FilePath> RequestLogOf(const base::ValueDict& info);

// The program's constants (see test_external_constants.cc) for the server
// of `info`: its URL and keys; nullopt when the info lacks one.
std::optional<base::ValueDict> ProgramConstants(const base::ValueDict& info);

// Writes test_constants.json beside `program` from the server's info, so
// that the program talks to that server with its keys, and with
// `fetch_limits` (see test_external_constants.cc) when given, and the
// members of `extra` (such as the server's times) added. Answers false when
// the info lacks a key or the file cannot be written.
bool WriteProgramConstants(const base::ValueDict& info,
                           const base::FilePath& program,
                           const base::ValueDict* fetch_limits = nullptr,
                           const base::ValueDict* extra = nullptr);

// Switches the server's behaviour: `behaviour` is the JSON object its
// control endpoint takes ({"name": ..., parameters...}). Answers false when
// the server refuses it or cannot be reached.
bool SetServerBehaviour(const base::ValueDict& info,
                        const std::string& behaviour);

// The names of the packages in the scope's CRX cache, sorted.
std::vector<std::string> CachedPackages(UpdaterScope scope);

// Removes the scope's update keys, preferences and cached packages: only
// what is registered afterwards is known to the updater.
void ResetScope(UpdaterScope scope);

// Installs `version` of `app_id` with the test installer, which records it
// as an app's installer does (its Clients key's "pv"), and registers the
// app at that version in the scope's preferences, which are released
// before this answers. Needs the process's thread pool and a task executor
// on this thread. Answers an empty text, or what failed.
std::string InstallAndRegister(UpdaterScope scope,
                               const base::FilePath& installer,
                               const std::string& app_id,
                               const std::string& version);

// The version the scope's preferences hold for the app ("" when none).
std::string RegisteredVersion(UpdaterScope scope, const std::string& app_id);

// The time until which the scope's background sessions wait, as a
// server's retry-after set it (null when none is kept).
base::Time ThrottledUntil(UpdaterScope scope);

// When the scope's periodic tasks last started (null when never).
base::Time LastStarted(UpdaterScope scope);

// What the test installer recorded: the version it installed ("<none>"
// before it ran) and how many times it ran.
std::wstring InstalledVersion(UpdaterScope scope, const std::string& app_id);
DWORD InstallerRuns(UpdaterScope scope, const std::string& app_id);

// The scope's update service served from `program`, as COM starts it once
// setup has run: the public class's LocalServer32 (in HKLM: Wine reads no
// per-user classes) runs "`program` --server", with "--system" for that
// scope. The server repairs its interface registrations at start, naming
// the program of the scope's versioned folder as their type library: the
// program must stand there. A service that the class's AppID names (the
// system scope's, once installed) is detached from it, so that COM starts
// the program. Answers false when a key cannot be written.
bool ServeUpdateServiceFrom(UpdaterScope scope, const base::FilePath& program);

// Marks this build's version active in the scope's preferences, keeping what
// they hold, so that a server of this build serves at once rather than take
// over (which routes the system scope's classes to a Windows service). Needs
// the process's thread pool. Answers false when the preferences cannot be
// opened.
bool ActivateThisVersion(UpdaterScope scope);

// The running processes of `program`'s image, opened to learn how they end
// and to end them. With `modes`, only those run with one of these switches
// among their arguments and not as a crash handler: a process's handler runs
// the same program, as do processes in other modes.
std::vector<base::Process> FindProcessesOf(
    const base::FilePath& program, const std::vector<const char*>& modes = {});

// A running process of `program`'s image, opened to learn how it ends.
std::optional<base::Process> FindProcessOf(const base::FilePath& program);

// Waits until no process of `program`'s image runs (a server ends at its
// last release, after its keep-alive time); false when one still runs after
// `timeout`.
bool WaitForProgramToEnd(const base::FilePath& program,
                         base::TimeDelta timeout);

// Starts `program` with `arguments` and waits up to `timeout`: its exit
// code, or nullopt when it did not start or did not end in time.
// StartWithoutConsole starts it alike and answers at once (no handle when
// it did not start).
//
// The program's modes need a console: they attach to their parent's or make
// one. Under Wine a parent run from the test runner holds a console handle
// with no usable console behind it, and a GUI child inherits it, so both
// calls fail with ERROR_ACCESS_DENIED; on Windows a GUI program starts
// without one. Started with CREATE_NO_WINDOW the child has none, and its
// AllocConsole makes a window-less console.
std::optional<uint32_t> RunWithoutConsole(const base::FilePath& program,
                                          const std::wstring& arguments,
                                          base::TimeDelta timeout);
base::Process StartWithoutConsole(const base::FilePath& program,
                                  const std::wstring& arguments);

// The files left in the program's download folders in the secure
// temporary folder, sorted (the periodic clean-up sweeps them).
std::vector<std::wstring> DownloadLeftovers();

// The bytes of a growing file written since `offset` (across one rotation
// to FILE.old, as the log and the history rotate), and its size now.
std::string TextSince(const base::FilePath& path, size_t offset);
size_t FileSize(const base::FilePath& path);

// What the server's request log shows of one app's update.
struct ServerRecord {
  size_t checks = 0;          // update checks, of any app
  size_t signed_checks = 0;   // those whose request proof matches the body
  size_t checks_for_app = 0;  // those naming the app
  std::vector<std::string> downloads;  // paths downloaded, of any app
  // The app's events in the pings, in order: downloads (event type 14)
  // and the ends of updates (3).
  std::vector<base::ValueDict> download_events;
  std::vector<base::ValueDict> update_events;
};
ServerRecord ReadServerRecord(const std::string& log_text,
                              const std::string& app_id);

// What the history file shows of one "update-apps" process.
struct HistoryRecord {
  struct Update {
    std::string priority;  // of its start
    std::string result;    // of its end: "SUCCESS", ...
    std::string next_version;
    size_t errors = 0;
    // (category, code) of each error, in order.
    std::vector<std::pair<int, int>> error_codes;
    std::vector<std::string> states;  // handed on to the mode, repeats folded
    std::string command_line;         // of the process that ran it
  };
  std::optional<std::string> command_line;  // of the last process's start
  std::vector<std::string> command_lines;   // of every process's start
  std::optional<int> exit_code;             // of its end
  std::vector<Update> updates;              // the app's ended updates
};
HistoryRecord ReadHistory(const std::string& text, const std::string& app_id);

}  // namespace updater::test

#endif  // UPDATER_APP_TEST_PROGRAM_UPDATE_APPS_RUN_H_
