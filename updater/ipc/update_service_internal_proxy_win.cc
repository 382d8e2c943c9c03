#include "updater/ipc/update_service_internal_proxy_win.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/task/sequenced_task_runner.h"

namespace updater {

UpdateServiceInternalProxyWinImpl::UpdateServiceInternalProxyWinImpl(
    UpdaterScope scope)
    : scope_(scope) {}

UpdateServiceInternalProxyWinImpl::~UpdateServiceInternalProxyWinImpl() =
    default;

void UpdateServiceInternalProxyWinImpl::Run(Callback callback) {
  Answer("Run", std::move(callback));
}

void UpdateServiceInternalProxyWinImpl::Hello(Callback callback) {
  Answer("Hello", std::move(callback));
}

void UpdateServiceInternalProxyWinImpl::Answer(const char* call,
                                               Callback callback) {
  VLOG(1) << call << ": the internal service of scope "
          << static_cast<int>(scope_) << " cannot be reached.";
  base::GetCurrentSequencedTaskRunner()->PostTask(
      FROM_HERE, base::BindOnce(std::move(callback),
                                HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE)));
}

}  // namespace updater
