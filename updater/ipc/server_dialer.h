#ifndef UPDATER_IPC_SERVER_DIALER_H_
#define UPDATER_IPC_SERVER_DIALER_H_

// The dialer of the message-pipe clients: it makes sure the server of a
// scope runs, by creating the server's COM class in a local server (COM
// starts the process, or finds it running, and the reference it hands out
// keeps the server alive), and then connects to the server's named
// endpoint. It tries again, each wait 200 ms longer than the one before,
// until the endpoint answers or the deadline passes; a class that cannot
// be created is tried twice, back to back, and then given up.
//
// Runs on thread-pool threads that may block (COM's multi-threaded
// apartment); the reply is given once, on such a thread.

#include <windows.h>

#include <unknwn.h>
#include <wrl/client.h>

#include <optional>

#include "base/functional/callback.h"
#include "base/time/time.h"
#include "conduit/public/cpp/platform/platform_channel_endpoint.h"
#include "updater/util/updater_scope.h"

namespace updater {

// The created server object; empty when the dial failed.
using ServerObjectReference = Microsoft::WRL::ComPtr<IUnknown>;

// A valid endpoint with the server object, or neither.
using ConnectConduitReply = base::OnceCallback<void(
    std::optional<conduit::PlatformChannelEndpoint>, ServerObjectReference)>;

// The class the dialer creates: the internal or the public service's, of
// the system scope for kSystem and of the user scope for any other value.
const CLSID& ConduitServerClass(UpdaterScope scope, bool is_internal);

// Dials from the first attempt.
void ConnectConduit(UpdaterScope scope, bool is_internal, base::Time deadline,
                    ConnectConduitReply reply);

// One attempt after `tries` earlier ones; posts the next when this one
// finds no endpoint.
void ConnectConduitImpl(UpdaterScope scope, bool is_internal, int tries,
                        base::Time deadline, ConnectConduitReply reply);

}  // namespace updater

#endif  // UPDATER_IPC_SERVER_DIALER_H_
