#ifndef UPDATER_WORKER_LAUNCHER_H_
#define UPDATER_WORKER_LAUNCHER_H_

// Starting a worker: a fresh updater process of the running version, in a
// worker mode, reached over the one message pipe of an isolated invitation.
// Shared by the out-of-process patcher and unzipper, which bind the
// returned pipe to their worker interface.

#include <optional>
#include <string_view>
#include <variant>

#include "base/files/file_path.h"
#include "conduit/public/cpp/bindings/pending_interface_endpoints.h"
#include "updater/util/updater_scope.h"

namespace updater {

enum class WorkerLaunchError {
  // The running version's updater program is not there.
  kNoProgram,
  // The process could not be started.
  kNotStarted,
  // The invitation could not be sent, or it gave no pipe.
  kNoConnection,
};

// Either the worker interface's pending remote (version 0) or why there is
// none.
using WorkerLaunchResult =
    std::variant<conduit::PendingInterfaceRemote, WorkerLaunchError>;

// Starts the scope's updater program with `mode_switch` (and "system" in
// the system scope) and the remote end of a platform channel on its
// command line, then sends it an isolated invitation. `client` ("patcher"
// or "unzipper") names the caller in log lines. The process is neither
// waited for nor kept: it ends when its pipe closes. Blocks while the
// process starts. Needs this process's message transport.
WorkerLaunchResult LaunchWorker(UpdaterScope scope,
                                std::string_view mode_switch,
                                std::string_view client);

// The program LaunchWorker starts: the scope's updater program, from a
// file of its own (worker_program.cc) that test programs replace at link
// time to start a misbehaving worker. None when its path cannot be had.
std::optional<base::FilePath> WorkerProgram(UpdaterScope scope);

}  // namespace updater

#endif  // UPDATER_WORKER_LAUNCHER_H_
