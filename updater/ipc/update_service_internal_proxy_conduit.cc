/*
 * Sends Run and Hello of the internal service over a message-pipe connection, which each call
 * dials or reuses through EnsureConnecting. The transport's reply closure is adapted into the
 * outcome callback, so a reply means no error and a reply that never comes means kErrorIpcFailed.
 */
#include "updater/ipc/update_service_internal_proxy_conduit.h"

#include <optional>
#include <utility>

#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/task/bind_post_task.h"
#include "base/task/sequenced_task_runner.h"
#include "updater/ipc/defaulting_callback.h"

namespace updater {
namespace {

// How long one dial to the server may take.
constexpr base::TimeDelta kDialTime = base::TimeDelta::FromMinutes(10);

}  // namespace

UpdateServiceInternalProxyConduitImpl::UpdateServiceInternalProxyConduitImpl(
    UpdaterScope scope)
    : connection_(scope, /*is_internal=*/true, kDialTime) {}

UpdateServiceInternalProxyConduitImpl::
    ~UpdateServiceInternalProxyConduitImpl() = default;

void UpdateServiceInternalProxyConduitImpl::Run(Callback callback) {
  VLOG(1) << "Run";
  ipcdef::UpdateServiceInternalMessageProxy* proxy =
      connection_.EnsureConnecting();
  proxy->Run(Reply(std::move(callback)));
}

void UpdateServiceInternalProxyConduitImpl::Hello(Callback callback) {
  VLOG(1) << "Hello";
  ipcdef::UpdateServiceInternalMessageProxy* proxy =
      connection_.EnsureConnecting();
  proxy->Hello(Reply(std::move(callback)));
}

base::OnceClosure UpdateServiceInternalProxyConduitImpl::Reply(
    Callback callback) {
  // The caller's callback is posted back to the sequence that made the call. The defaulting
  // wrapper supplies kErrorIpcFailed when the reply closure is dropped without having run.
  Callback defaulting = MakeDefaultingCallback(
      base::BindPostTaskResultCallback(base::GetCurrentSequencedTaskRunner(),
                                       std::move(callback)),
      std::optional<RpcError>(kErrorIpcFailed));
  // A reply runs the callback with no error; the closure holds the only reference to the
  // defaulting callback.
  return base::BindOnce(
      [](Callback callback) { std::move(callback).Run(std::nullopt); },
      std::move(defaulting));
}

}  // namespace updater
