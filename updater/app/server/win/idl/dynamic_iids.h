#ifndef UPDATER_APP_SERVER_WIN_IDL_DYNAMIC_IIDS_H_
#define UPDATER_APP_SERVER_WIN_IDL_DYNAMIC_IIDS_H_

// `DynamicIIDsImpl<I>`: the IUnknown of a server object (or of a client's
// callback object) that implements one interface `I`. It answers IUnknown,
// the neutral id of `I` and the id of `I` in the scope given at
// construction (the server's process scope, or the client's), and refuses
// the other scope's id with E_NOINTERFACE. The
// object counts in the process's COM module while it lives and is deleted
// at its last Release. Derived classes implement `I`'s own methods.

#include <windows.h>

#include <atomic>

#include "base/logging.h"
#include "base/utf_string_conversions.h"
#include "base/win/com_server_module.h"
#include "updater/app/server/win/idl/updater_idl.h"
#include "updater/util/registry_util.h"
#include "updater/util/updater_scope.h"

namespace updater {

template <typename Interface>
class DynamicIIDsImpl : public Interface, public base::win::ComModuleCounted {
 public:
  DynamicIIDsImpl(const DynamicIIDsImpl&) = delete;
  DynamicIIDsImpl& operator=(const DynamicIIDsImpl&) = delete;

  IFACEMETHODIMP QueryInterface(REFIID requested, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    const IID& scope_iid = scope_ == UpdaterScope::kSystem
                               ? ScopedInterfaceIds<Interface>::System()
                               : ScopedInterfaceIds<Interface>::User();
    const IID& iid = requested == scope_iid ? __uuidof(Interface) : requested;
    if (iid != IID_IUnknown && iid != __uuidof(Interface)) {
      return E_NOINTERFACE;
    }
    *object = static_cast<Interface*>(this);
    AddRef();
    return S_OK;
  }
  IFACEMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  IFACEMETHODIMP_(ULONG) Release() override {
    const ULONG refs = --refs_;
    if (refs == 0) delete this;
    return refs;
  }

 protected:
  explicit DynamicIIDsImpl(UpdaterScope scope) : scope_(scope) {
    VLOG(3) << "DynamicIIDsImpl: Interface: "
            << ScopedInterfaceIds<Interface>::kName << ": iid_user: "
            << base::WideToUtf8(
                   StringFromGuid(ScopedInterfaceIds<Interface>::User()))
            << ": iid_system: "
            << base::WideToUtf8(
                   StringFromGuid(ScopedInterfaceIds<Interface>::System()))
            << ": scope: "
            << (scope_ == UpdaterScope::kSystem ? "System" : "User");
  }
  virtual ~DynamicIIDsImpl() = default;

 protected:
  UpdaterScope scope() const { return scope_; }

 private:
  const UpdaterScope scope_;
  std::atomic<ULONG> refs_{0};
};

}  // namespace updater

#endif  // UPDATER_APP_SERVER_WIN_IDL_DYNAMIC_IIDS_H_
