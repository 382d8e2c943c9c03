/*
 * Dials a scope's update server over Conduit from the thread pool. Each try creates the scope's
 * server class in a local server, then connects to the server's named channel and answers reply
 * with the endpoint and the created server object. A try without an endpoint is reposted once
 * before giving up, and the deadline, checked as each try starts, ends all tries with an empty
 * answer.
 */
#include "updater/ipc/server_dialer.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/task/thread_pool.h"
#include "base/utf_string_conversions.h"
#include "base/win/scoped_com_initializer.h"
#include "conduit/public/cpp/platform/named_platform_channel.h"
#include "updater/app/server/win/idl/updater_idl.h"
#include "updater/ipc/server_names.h"
#include "updater/util/registry_util.h"

namespace updater {
namespace {

// The retry delay grows with the try count: a failing try 0 reposts at once (0 × 200 ms), and
// later reposts wait 200 ms for each try already made.
constexpr base::TimeDelta kRetryStep = base::TimeDelta::FromMilliseconds(200);

const char* ScopeText(UpdaterScope scope) {
  return scope == UpdaterScope::kSystem ? "System" : "User";
}

}  // namespace

// Four classes, internal or not, each in a system and a user form; every scope other than system
// takes the user class.
const CLSID& ConduitServerClass(UpdaterScope scope, bool is_internal) {
  const bool system = scope == UpdaterScope::kSystem;
  if (is_internal) {
    return system ? __uuidof(UpdaterInternalSystemClass)
                  : __uuidof(UpdaterInternalUserClass);
  }
  return system ? __uuidof(UpdaterSystemClass) : __uuidof(UpdaterUserClass);
}

// Starts the first try at count 0 with the caller's deadline.
void ConnectConduit(UpdaterScope scope, bool is_internal, base::Time deadline,
                    ConnectConduitReply reply) {
  ConnectConduitImpl(scope, is_internal, 0, deadline, std::move(reply));
}

void ConnectConduitImpl(UpdaterScope scope, bool is_internal, int tries,
                        base::Time deadline, ConnectConduitReply reply) {
  // Checked only before each try, so a try already under way can finish past the deadline; a late
  // try still answers reply, with no endpoint and no server.
  if (base::TimeNow() > deadline) {
    VLOG(1) << "Failed to connect to remote conduit service, "
               "is_internal_service: "
            << (is_internal ? 1 : 0) << ", scope: " << ScopeText(scope)
            << ", connection timed out.";
    std::move(reply).Run(std::nullopt, nullptr);
    return;
  }

  // Pool threads of a process whose pool was not set up for COM join the
  // multi-threaded apartment here; for the others this changes nothing.
  base::win::ComInitializer com(base::win::ComInitializer::kMTA);
  const CLSID& clsid = ConduitServerClass(scope, is_internal);
  ServerObjectReference server;
  std::optional<conduit::PlatformChannelEndpoint> endpoint;
  const HRESULT hr = ::CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER,
                                        IID_PPV_ARGS(&server));
  if (FAILED(hr)) {
    VLOG(2) << "::CoCreateInstance failed: "
            << base::WideToUtf8(StringFromGuid(clsid)) << ": " << std::hex
            << hr;
  } else {
    // The internal flag also picks the channel name, matching the class chosen above.
    conduit::NamedPlatformChannelOptions options;
    options.server_name = is_internal
                              ? GetUpdateServiceInternalServerName(scope)
                              : GetUpdateServiceServerName(scope);
    options.allow_impersonation = true;
    options.check_server_integrity = true;
    endpoint = conduit::NamedPlatformChannel::ConnectToServer(options);
  }

  // Trace: try 0 without an endpoint reposts, and try 1 without an endpoint answers empty, so at
  // most two tries run when no endpoint comes. An endpoint that exists but is invalid skips this
  // check and keeps reposting until the deadline.
  if (!endpoint && tries >= 1) {
    VLOG(1) << "Failed to connect to remote conduit service, "
               "is_internal_service: "
            << (is_internal ? 1 : 0) << ", scope: " << ScopeText(scope);
    std::move(reply).Run(std::nullopt, nullptr);
    return;
  }
  if (endpoint && endpoint->is_valid()) {
    std::move(reply).Run(std::move(endpoint), std::move(server));
    return;
  }
  // This try's server object is dropped when the function returns; the next try creates one again.
  base::PostDelayedPoolTask(
      FROM_HERE, base::TaskTraits().WithMayBlock(),
      base::BindOnce(&ConnectConduitImpl, scope, is_internal, tries + 1,
                     deadline, std::move(reply)),
      kRetryStep * tries);
}

}  // namespace updater
