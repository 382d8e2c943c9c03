#include "updater/ipc/update_service_internal_proxy.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/functional/callback_helpers.h"
#include "base/logging.h"

namespace updater {
namespace {

base::OnceCallback<void(HRESULT)> DropOutcome(base::OnceClosure callback) {
  return base::BindOnce([](base::OnceClosure callback,
                           HRESULT) { std::move(callback).Run(); },
                        std::move(callback));
}

}  // namespace

UpdateServiceInternalProxy::UpdateServiceInternalProxy(
    base::RefPtr<UpdateServiceInternalProxyWinImpl> inner)
    : inner_(std::move(inner)) {}

UpdateServiceInternalProxy::~UpdateServiceInternalProxy() = default;

void UpdateServiceInternalProxy::Run(base::OnceClosure callback) {
  Run(DropOutcome(std::move(callback)));
}

void UpdateServiceInternalProxy::Hello(base::OnceClosure callback) {
  Hello(DropOutcome(std::move(callback)));
}

void UpdateServiceInternalProxy::Run(Callback callback) {
  Attempt(&UpdateServiceInternalProxyWinImpl::Run, 1, std::move(callback));
}

void UpdateServiceInternalProxy::Hello(Callback callback) {
  Attempt(&UpdateServiceInternalProxyWinImpl::Hello, 1, std::move(callback));
}

void UpdateServiceInternalProxy::Attempt(Call call, int attempt,
                                         Callback callback) {
  ((*inner_).*call)(base::BindOnce(&UpdateServiceInternalProxy::OnAttemptDone,
                                   base::RefPtr<UpdateServiceInternalProxy>(this),
                                   call, attempt, std::move(callback)));
}

void UpdateServiceInternalProxy::OnAttemptDone(Call call, int attempt,
                                               Callback callback,
                                               HRESULT result) {
  if (FAILED(result) && attempt < kMaxAttempts) {
    VLOG(1) << "Internal call attempt " << attempt << " failed: " << std::hex
            << result << "; retrying.";
    Attempt(call, attempt + 1, std::move(callback));
    return;
  }
  std::move(callback).Run(result);
}

base::RefPtr<UpdateServiceInternal> MakeUpdateServiceInternalProxy(
    UpdaterScope scope) {
  return base::MakeRefCounted<UpdateServiceInternalProxy>(
      base::MakeRefCounted<UpdateServiceInternalProxyWinImpl>(scope));
}

}  // namespace updater
