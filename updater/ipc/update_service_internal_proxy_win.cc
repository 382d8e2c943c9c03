/*
 * Implements the COM client. The caller-facing impl posts each call to the core's COM task runner
 * with a completion that is re-posted to the caller's sequence. The core connects, hands the
 * server an UpdaterInternalCallback holding that completion, and makes the call. The completion
 * therefore runs either right away with the HRESULT of a failed connect or call, or with no error
 * when the server releases the callback object.
 */
#include "updater/ipc/update_service_internal_proxy_win.h"

#include <wrl/client.h>

#include <optional>
#include <utility>

#include "base/logging.h"
#include "base/task/bind_post_task.h"
#include "base/task/sequenced_task_runner.h"

namespace updater {

UpdateServiceInternalProxyWinImpl::UpdateServiceInternalProxyWinImpl(
    UpdaterScope scope)
    : core_(base::MakeRefCounted<UpdateServiceInternalProxyWinCore>(scope)) {}

UpdateServiceInternalProxyWinImpl::~UpdateServiceInternalProxyWinImpl() {
  VLOG(1) << "~UpdateServiceInternalProxyWinImpl";
  UpdateServiceInternalProxyWinCore::Destroy(std::move(core_));
}

void UpdateServiceInternalProxyWinImpl::Run(Callback callback) {
  VLOG(1) << "Run";
  // Whatever thread the core or COM finishes on, the completion is posted back to the sequence
  // that called Run.
  UpdateServiceInternalProxyWinCore::PostRPCTask(
      core_, &UpdateServiceInternalProxyWinCore::RunOnTaskRunner,
      base::BindPostTaskResultCallback(base::GetCurrentSequencedTaskRunner(),
                                       std::move(callback)));
}

void UpdateServiceInternalProxyWinImpl::Hello(Callback callback) {
  VLOG(1) << "Hello";
  UpdateServiceInternalProxyWinCore::PostRPCTask(
      core_, &UpdateServiceInternalProxyWinCore::HelloOnTaskRunner,
      base::BindPostTaskResultCallback(base::GetCurrentSequencedTaskRunner(),
                                       std::move(callback)));
}

UpdateServiceInternalProxyWinCore::UpdateServiceInternalProxyWinCore(
    UpdaterScope scope)
    : ProxyImplBase(scope) {}

UpdateServiceInternalProxyWinCore::~UpdateServiceInternalProxyWinCore() =
    default;

void UpdateServiceInternalProxyWinCore::RunOnTaskRunner(Callback callback) {
  Call(/*hello=*/false, std::move(callback));
}

void UpdateServiceInternalProxyWinCore::HelloOnTaskRunner(Callback callback) {
  Call(/*hello=*/true, std::move(callback));
}

void UpdateServiceInternalProxyWinCore::Call(bool hello, Callback callback) {
  // A failed connect is the whole outcome; nothing is handed to the server.
  HRESULT hr = ConnectToServer();
  if (FAILED(hr)) {
    std::move(callback).Run(hr);
    return;
  }
  // The local ComPtr holds a reference only for the length of the call; afterwards only the
  // server's reference, if it kept one, keeps the object and its completion alive.
  Microsoft::WRL::ComPtr<UpdaterInternalCallback> object =
      new UpdaterInternalCallback(scope(), std::move(callback));
  hr = hello ? get_interface()->Hello(object.Get())
             : get_interface()->Run(object.Get());
  // A failed call must not also report success later. Disconnect empties the object's completion,
  // so its destructor runs nothing, and the caller hears only this HRESULT.
  if (FAILED(hr)) {
    VLOG(2) << (hello ? "Failed to call IUpdaterInternal::Hello"
                      : "Failed to call IUpdaterInternal::Run")
            << std::hex << hr;
    Callback taken = object->Disconnect();
    if (taken) std::move(taken).Run(hr);
  }
}

UpdaterInternalCallback::UpdaterInternalCallback(UpdaterScope scope,
                                                 Callback callback)
    : DynamicIIDsImpl(scope), callback_(std::move(callback)) {}

// A completion still held at destruction was never taken back by Disconnect, so the call went
// through; it runs with no error.
UpdaterInternalCallback::~UpdaterInternalCallback() {
  if (callback_) std::move(callback_).Run(std::nullopt);
}

// The server's result is only logged; it never reaches the completion.
IFACEMETHODIMP UpdaterInternalCallback::Run(LONG result) {
  VLOG(2) << "Run"
          << " result " << result << ".";
  return S_OK;
}

UpdaterInternalCallback::Callback UpdaterInternalCallback::Disconnect() {
  VLOG(2) << "Disconnect";
  return std::move(callback_);
}

}  // namespace updater
