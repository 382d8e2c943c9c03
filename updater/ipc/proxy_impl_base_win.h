#ifndef UPDATER_IPC_PROXY_IMPL_BASE_WIN_H_
#define UPDATER_IPC_PROXY_IMPL_BASE_WIN_H_

// `ProxyImplBase<Interface, ClassIds>`: the COM side of a client of the
// server of one scope, meant as the base of the client's core (the object
// that makes the COM calls). It owns:
//
// - the COM task runner, a thread-pool sequence of its own (multi-threaded
//   apartment, may block, blocks shutdown) on which every COM call of the
//   client runs, and on which the core is destroyed;
// - the server's `Interface` pointer, made on first use by creating the
//   scope's class in a local server (which starts the server process) and
//   kept until the core goes; a failed creation is tried again by the next
//   call. A pointer whose server has died since stays: calls through it
//   fail with COM's errors.
//
// `ClassIds` has static `User()` and `System()` returning the class ids;
// the interface ids come from `ScopedInterfaceIds<Interface>`. Scope 2
// (system) picks the system ids, any other the user ids.
//
// The constructor, `PostRPCTask` and `Destroy` run on the caller's
// sequence; everything else on the COM task runner only.

#include <windows.h>

#include <objbase.h>
#include <wrl/client.h>

#include <utility>
#include <variant>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/memory/ref_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/thread_pool.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"
#include "base/utf_string_conversions.h"
#include "base/win/com_server_module.h"
#include "updater/app/server/win/idl/updater_idl.h"
#include "updater/util/registry_util.h"
#include "updater/util/updater_scope.h"

namespace updater {

// The sleep after a failed creation of the server's object (other than
// an unregistered class); two creations are tried in all.
inline constexpr base::TimeDelta kCreateServerRetryDelay =
    base::TimeDelta::FromMilliseconds(200);
// `kCreateServerRetryDelay`, asked for once per sleep, from a file of its
// own (create_server_retry_delay.cc) that test programs replace at link
// time to count the sleeps.
base::TimeDelta CreateServerRetryDelay();

template <typename Interface, typename ClassIds>
class ProxyImplBase {
 public:
  explicit ProxyImplBase(UpdaterScope scope)
      : task_runner_(base::CreatePoolSequencedTaskRunner(
            base::TaskTraits()
                .WithPriority(base::TaskPriority::kUserBlocking)
                .WithShutdownBehavior(
                    base::TaskShutdownBehavior::kBlockShutdown)
                .WithMayBlock()
                .WithBaseSyncPrimitives())),
        scope_(scope) {
    VLOG(3)
        << "ProxyImplBase: Interface: " << ScopedInterfaceIds<Interface>::kName
        << ": iid_user: "
        << base::WideToUtf8(StringFromGuid(InterfaceId(UpdaterScope::kUser)))
        << ": iid_system: "
        << base::WideToUtf8(StringFromGuid(InterfaceId(UpdaterScope::kSystem)))
        << ": scope: " << ScopeName();
  }
  ProxyImplBase(const ProxyImplBase&) = delete;
  ProxyImplBase& operator=(const ProxyImplBase&) = delete;

  ~ProxyImplBase() { VLOG(2) << "~ProxyImplBase"; }

  const base::RefPtr<base::SequencedTaskRunner>& task_runner() const {
    return task_runner_;
  }
  UpdaterScope scope() const { return scope_; }

  // Posts `method` of `core` with `args` to the core's COM task runner; the
  // task holds a reference to the core until it has run.
  template <typename Core, typename Method, typename... Args>
  static void PostRPCTask(const base::RefPtr<Core>& core, Method method,
                          Args&&... args) {
    core->task_runner()->PostTask(
        FROM_HERE, base::BindOnce(method, core, std::forward<Args>(args)...));
  }

  // Drops `core` on its COM task runner after every task posted before, so
  // that the interface pointer is released there.
  template <typename Core>
  static void Destroy(base::RefPtr<Core> core) {
    if (!core) return;
    base::RefPtr<base::SequencedTaskRunner> runner = core->task_runner();
    runner->ReleaseSoon(FROM_HERE, std::move(core));
  }

  // S_OK when the interface is held, else the creation's failure.
  HRESULT ConnectToServer() {
    if (std::holds_alternative<Microsoft::WRL::ComPtr<Interface>>(interface_)) {
      return S_OK;
    }
    Microsoft::WRL::ComPtr<Interface> made;
    const HRESULT hr = CreateInterface(&made);
    if (FAILED(hr)) {
      interface_ = hr;
      return hr;
    }
    interface_ = std::move(made);
    PinCallbackInterfaces();
    return S_OK;
  }

  // The held interface; only after ConnectToServer succeeded.
  Interface* get_interface() const {
    return std::get<Microsoft::WRL::ComPtr<Interface>>(interface_).Get();
  }

  const char* ScopeName() const {
    return scope_ == UpdaterScope::kSystem ? "System" : "User";
  }

 private:
  static const IID& InterfaceId(UpdaterScope scope) {
    return scope == UpdaterScope::kSystem
               ? ScopedInterfaceIds<Interface>::System()
               : ScopedInterfaceIds<Interface>::User();
  }

  HRESULT CreateInterface(Microsoft::WRL::ComPtr<Interface>* made) {
    const CLSID& clsid =
        scope_ == UpdaterScope::kSystem ? ClassIds::System() : ClassIds::User();
    Microsoft::WRL::ComPtr<IUnknown> server;
    HRESULT hr = CreateServer(clsid, &server);
    if (FAILED(hr)) return hr;
    const IID& iid = InterfaceId(scope_);
    hr = server->QueryInterface(
        iid, reinterpret_cast<void**>(made->ReleaseAndGetAddressOf()));
    if (FAILED(hr)) {
      VLOG(2) << "Failed to query the interface: "
              << base::WideToUtf8(StringFromGuid(iid)) << ": " << std::hex
              << hr;
    }
    return hr;
  }

  // The callbacks the server releases right after its last call on them
  // (see base::win::PinInterfaceForProcessLife).
  void PinCallbackInterfaces() const {
    const bool system = scope_ == UpdaterScope::kSystem;
    for (const IID* iid :
         {&IID_IUnknown,
          system ? &ScopedInterfaceIds<IUpdaterObserver>::System()
                 : &ScopedInterfaceIds<IUpdaterObserver>::User(),
          system ? &ScopedInterfaceIds<IUpdaterCallback>::System()
                 : &ScopedInterfaceIds<IUpdaterCallback>::User(),
          system ? &ScopedInterfaceIds<IUpdaterAppStatesCallback>::System()
                 : &ScopedInterfaceIds<IUpdaterAppStatesCallback>::User(),
          system ? &ScopedInterfaceIds<IUpdaterInternalCallback>::System()
                 : &ScopedInterfaceIds<IUpdaterInternalCallback>::User()}) {
      base::win::PinInterfaceForProcessLife(*iid);
    }
  }

  static HRESULT CreateServer(const CLSID& clsid,
                              Microsoft::WRL::ComPtr<IUnknown>* server) {
    HRESULT hr = E_FAIL;
    for (int attempt = 1; attempt <= 2; ++attempt) {
      hr = ::CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER,
                              IID_PPV_ARGS(server->ReleaseAndGetAddressOf()));
      if (SUCCEEDED(hr)) return hr;
      VLOG(2) << "::CoCreateInstance failed: "
              << base::WideToUtf8(StringFromGuid(clsid)) << ": " << std::hex
              << hr;
      if (hr == REGDB_E_CLASSNOTREG) return hr;
      base::SleepForDuration(CreateServerRetryDelay());
    }
    return hr;
  }

  const base::RefPtr<base::SequencedTaskRunner> task_runner_;
  const UpdaterScope scope_;
  // S_OK until the first creation: not connected yet.
  std::variant<Microsoft::WRL::ComPtr<Interface>, HRESULT> interface_ = S_OK;
};

}  // namespace updater

#endif  // UPDATER_IPC_PROXY_IMPL_BASE_WIN_H_
