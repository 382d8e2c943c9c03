#ifndef UPDATER_IPC_UPDATE_SERVICE_INTERNAL_PROXY_WIN_H_
#define UPDATER_IPC_UPDATE_SERVICE_INTERNAL_PROXY_WIN_H_

// The COM client of the scope's internal interface. Each completion runs
// once on the caller's sequence with the call's outcome: S_OK when the
// server answered, else the transport's error.
//
// This build carries no COM transport to the server yet, so every call
// finds the server unreachable, which callers already have to live with.

#include <windows.h>

#include "base/atomic_ref_count.h"
#include "base/functional/callback.h"
#include "updater/util/updater_scope.h"

namespace updater {

class UpdateServiceInternalProxyWinImpl {
 public:
  using Callback = base::OnceCallback<void(HRESULT)>;

  explicit UpdateServiceInternalProxyWinImpl(UpdaterScope scope);
  UpdateServiceInternalProxyWinImpl(const UpdateServiceInternalProxyWinImpl&) =
      delete;
  UpdateServiceInternalProxyWinImpl& operator=(
      const UpdateServiceInternalProxyWinImpl&) = delete;

  virtual void Run(Callback callback);
  virtual void Hello(Callback callback);

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

 protected:
  virtual ~UpdateServiceInternalProxyWinImpl();

 private:
  void Answer(const char* call, Callback callback);

  const UpdaterScope scope_;
  mutable base::AtomicRefCount ref_count_;
};

}  // namespace updater

#endif  // UPDATER_IPC_UPDATE_SERVICE_INTERNAL_PROXY_WIN_H_
