/*
 * Starts a worker process of the updater program and returns a message pipe to it, or the kind of
 * failure. The command line carries the mode switch, the system switch in system scope, and the
 * remote end of a platform channel. After the launch, the local end goes to an isolated
 * connection, which sends the invitation and yields the pipe. A pipe whose far end is already
 * closed at that moment counts as a refused invitation.
 */
#include "updater/worker_launcher.h"

#include <string>
#include <utility>

#include "base/command_line.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/utf_string_conversions.h"
#include "conduit/public/c/system/thunks.h"
#include "conduit/public/cpp/bindings/isolated_connection.h"
#include "conduit/public/cpp/platform/platform_channel.h"
#include "updater/constants.h"

namespace updater {
namespace {

// A refused invitation closes the pipe's far end before the send returns;
// a worker cannot have accepted and closed it that soon.
bool PeerAlreadyClosed(const conduit::ScopedMessagePipeHandle& pipe) {
  conduit::SystemSignalsState state = {};
  // If the signals cannot be queried, the pipe is treated as closed, so it is never returned.
  if (conduit::QueryHandleSignals(pipe.get().value(), &state) !=
      conduit::kSystemResultOk) {
    return true;
  }
  return (state.satisfied & conduit::kSystemSignalPeerClosed) != 0;
}

}  // namespace

WorkerLaunchResult LaunchWorker(UpdaterScope scope,
                                std::string_view mode_switch,
                                std::string_view client) {
  const std::optional<base::FilePath> program = WorkerProgram(scope);
  // A missing program is reported before any channel or process is made.
  if (!program || !base::PathExists(*program)) {
    return WorkerLaunchError::kNoProgram;
  }
  base::CommandLine command_line = base::CommandLine::FromProgram(*program);
  command_line.AppendSwitch(mode_switch);
  if (scope == UpdaterScope::kSystem) command_line.AppendSwitch(kSystemSwitch);

  conduit::PlatformChannel channel;
  base::ProcessLaunchOptions options;
  // This must happen before the launch: it writes the channel's remote endpoint into both the
  // command line and the launch options.
  channel.PassRemoteEndpointOnCommandLine(&options, &command_line);
  VLOG(2) << "Launching " << base::WideToUtf8(command_line.ArgumentsToText());
  base::Process process =
      base::LaunchProcessFromCommandLine(command_line, options);
  if (!process.HasValidHandle()) {
    VLOG(2) << "Failure.";
    return WorkerLaunchError::kNotStarted;
  }
  // The channel is told the remote end now belongs to a launched process, and only after the
  // launch succeeded.
  channel.OnRemoteProcessLaunched();

  conduit::IsolatedPipeConnection connection;
  conduit::ScopedMessagePipeHandle pipe = connection.ConnectToProcess(
      channel.TakeLocalEndpoint(), std::move(process));
  // A valid pipe whose peer has already closed means the invitation was refused. An invalid pipe
  // means no connection was made at all.
  if (pipe.is_valid() && PeerAlreadyClosed(pipe)) {
    LOG(INFO) << "Failed to send Conduit invitation to the " << client
              << " process.";
    return WorkerLaunchError::kNoConnection;
  }
  if (!pipe.is_valid()) {
    LOG(INFO) << "Failed to establish IPC with the " << client << " process.";
    return WorkerLaunchError::kNoConnection;
  }
  return conduit::PendingInterfaceRemote(std::move(pipe), /*version=*/0);
}

}  // namespace updater
