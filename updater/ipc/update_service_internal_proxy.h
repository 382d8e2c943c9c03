#ifndef UPDATER_IPC_UPDATE_SERVICE_INTERNAL_PROXY_H_
#define UPDATER_IPC_UPDATE_SERVICE_INTERNAL_PROXY_H_

// The client side of the scope's internal service.
//
// - `UpdateServiceInternalProxyImpl`: what a transport client implements:
//   Run and Hello, each completing once on the caller's sequence with no
//   error when the call went through, else the transport's `RpcError`.
// - `UpdateServiceInternalProxy`: the facade callers hold; it issues a
//   call again, at once, while the transport fails, up to
//   `kMaxRpcAttempts` attempts, and then passes the last error on.
// - `MakeUpdateServiceInternalProxy`: the client a mode of this program
//   uses. Making it does not reach the server; each call does.

#include <optional>

#include "base/atomic_ref_count.h"
#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "updater/ipc/update_service_proxy.h"
#include "updater/update_service_internal.h"
#include "updater/util/updater_scope.h"

namespace updater {

class UpdateServiceInternalProxyImpl {
 public:
  using Callback = base::OnceCallback<void(std::optional<RpcError>)>;

  UpdateServiceInternalProxyImpl() = default;
  UpdateServiceInternalProxyImpl(const UpdateServiceInternalProxyImpl&) =
      delete;
  UpdateServiceInternalProxyImpl& operator=(
      const UpdateServiceInternalProxyImpl&) = delete;

  virtual void Run(Callback callback) = 0;
  virtual void Hello(Callback callback) = 0;

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

 protected:
  virtual ~UpdateServiceInternalProxyImpl() = default;

 private:
  mutable base::AtomicRefCount ref_count_;
};

class UpdateServiceInternalProxy : public UpdateServiceInternal {
 public:
  using Callback = UpdateServiceInternalProxyImpl::Callback;

  explicit UpdateServiceInternalProxy(
      base::RefPtr<UpdateServiceInternalProxyImpl> proxy);

  // UpdateServiceInternal:
  void Run(base::OnceClosure callback) override;
  void Hello(base::OnceClosure callback) override;

  // The same with the outcome of the last attempt.
  void Run(Callback callback);
  void Hello(Callback callback);

 private:
  using Call = void (UpdateServiceInternalProxyImpl::*)(Callback);

  ~UpdateServiceInternalProxy() override;

  void Attempt(Call call, int attempt, Callback callback);
  void OnAttemptDone(Call call, int attempt, Callback callback,
                     std::optional<RpcError> error);

  const base::RefPtr<UpdateServiceInternalProxyImpl> proxy_;
};

base::RefPtr<UpdateServiceInternal> MakeUpdateServiceInternalProxy(
    UpdaterScope scope);

}  // namespace updater

#endif  // UPDATER_IPC_UPDATE_SERVICE_INTERNAL_PROXY_H_
