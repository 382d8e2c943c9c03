/*
 * Implements the retrying facade. Each outcome-taking call goes through Attempt, which invokes the
 * transport method through a member pointer and routes its outcome to OnAttemptDone. OnAttemptDone
 * either issues the same call again with the next attempt number or hands the last outcome to the
 * caller. The closure overloads wrap their callback with DropOutcome, so callers of those
 * overloads never see the outcome.
 */
#include "updater/ipc/update_service_internal_proxy.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/functional/callback_helpers.h"
#include "updater/ipc/update_service_internal_proxy_win.h"

namespace updater {
namespace {

// Adapts a plain closure to the outcome-taking callback and ignores whether the last attempt
// failed.
UpdateServiceInternalProxy::Callback DropOutcome(base::OnceClosure callback) {
  return base::BindOnce(
      [](base::OnceClosure callback, std::optional<RpcError>) {
        std::move(callback).Run();
      },
      std::move(callback));
}

}  // namespace

UpdateServiceInternalProxy::UpdateServiceInternalProxy(
    base::RefPtr<UpdateServiceInternalProxyImpl> proxy)
    : proxy_(std::move(proxy)) {}

UpdateServiceInternalProxy::~UpdateServiceInternalProxy() = default;

void UpdateServiceInternalProxy::Run(base::OnceClosure callback) {
  Run(DropOutcome(std::move(callback)));
}

void UpdateServiceInternalProxy::Hello(base::OnceClosure callback) {
  Hello(DropOutcome(std::move(callback)));
}

void UpdateServiceInternalProxy::Run(Callback callback) {
  Attempt(&UpdateServiceInternalProxyImpl::Run, 1, std::move(callback));
}

void UpdateServiceInternalProxy::Hello(Callback callback) {
  Attempt(&UpdateServiceInternalProxyImpl::Hello, 1, std::move(callback));
}

// Binds a reference to this facade into the reply, so the facade stays alive until the transport
// answers even if the caller drops its own reference.
void UpdateServiceInternalProxy::Attempt(Call call, int attempt,
                                         Callback callback) {
  ((*proxy_).*
   call)(base::BindOnce(&UpdateServiceInternalProxy::OnAttemptDone,
                        base::RefPtr<UpdateServiceInternalProxy>(this), call,
                        attempt, std::move(callback)));
}

void UpdateServiceInternalProxy::OnAttemptDone(Call call, int attempt,
                                               Callback callback,
                                               std::optional<RpcError> error) {
  // Attempts are numbered from 1. Only an error with attempts left is retried, and at once.
  // Success on any attempt, or an error on attempt kMaxRpcAttempts, goes to the caller. The unit
  // test expects three calls when every attempt fails.
  if (error && attempt < kMaxRpcAttempts) {
    Attempt(call, attempt + 1, std::move(callback));
    return;
  }
  std::move(callback).Run(error);
}

base::RefPtr<UpdateServiceInternal> MakeUpdateServiceInternalProxy(
    UpdaterScope scope) {
  // Wraps the COM transport for `scope`; constructing either object does not contact the server.
  return base::MakeRefCounted<UpdateServiceInternalProxy>(
      base::MakeRefCounted<UpdateServiceInternalProxyWinImpl>(scope));
}

}  // namespace updater
