#ifndef UPDATER_APP_SERVER_WIN_DISPATCH_IMPL_H_
#define UPDATER_APP_SERVER_WIN_DISPATCH_IMPL_H_

// `IDispatchImpl<I>`: the IUnknown and IDispatch of a server class whose
// interface `I` is dual. At construction it loads, once per object, the
// type information of `I`'s scope-neutral dispinterface from the type
// library that "updater.exe" in the running program's folder carries for
// the process's scope; GetIDsOfNames and Invoke are then answered by that
// type information against the object itself. When the load fails every
// IDispatch call answers the load's HRESULT for the object's life, while
// QueryInterface and `I`'s own members keep working.
//
// QueryInterface answers IUnknown and IDispatch, `I`'s neutral id, and the
// scope ids that the class's id pairs map onto neutral ids (the pairs of the
// process's scope, chosen at construction); anything else is E_NOINTERFACE.
// A class of several dual interfaces overrides `FaceForNeutralIid`.
//
// Thread safety: after construction nothing changes; calls may come on any
// thread at once.

#include <windows.h>

#include <oaidl.h>
#include <wrl/client.h>

#include <atomic>
#include <span>

#include "base/files/file_path.h"
#include "base/logging.h"
#include "base/win/com_server_module.h"
#include "updater/app/server/win/idl/interface_ids.h"

namespace updater {

namespace internal {

// Loads the type information of the neutral interface `iid` into
// `type_info`; the HRESULT of the first step that failed (logged), else
// S_OK. The first success for `iid` and the program's library file is kept
// for the process's life and handed out from then on. Thread safe.
HRESULT LoadTypeInfoForInterface(const IID& iid,
                                 Microsoft::WRL::ComPtr<ITypeInfo>* type_info);

void LogInvokeFailure(DISPID member, HRESULT hr);

}  // namespace internal

// The folder of the program whose type libraries are loaded: the running
// program's, from a file of its own (type_lib_folder.cc) that test
// programs replace at link time, since a test is not the program that
// carries them. False when it cannot be found.
bool GetTypeLibFolder(base::FilePath* folder);

template <typename Interface>
class IDispatchImpl : public Interface, public base::win::ComModuleCounted {
 public:
  IDispatchImpl(const IDispatchImpl&) = delete;
  IDispatchImpl& operator=(const IDispatchImpl&) = delete;

  IFACEMETHODIMP QueryInterface(REFIID requested, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    const IID& iid = iids_.Map(requested);
    IUnknown* face = nullptr;
    if (iid == IID_IUnknown || iid == IID_IDispatch) {
      face = static_cast<IDispatch*>(static_cast<Interface*>(this));
    } else {
      face = static_cast<IUnknown*>(FaceForNeutralIid(iid));
    }
    if (!face) return E_NOINTERFACE;
    face->AddRef();
    *object = face;
    return S_OK;
  }
  IFACEMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  IFACEMETHODIMP_(ULONG) Release() override {
    const ULONG refs = --refs_;
    if (refs == 0) delete this;
    return refs;
  }

  IFACEMETHODIMP GetTypeInfoCount(UINT* count) override {
    if (FAILED(hr_)) return hr_;
    if (!count) return E_POINTER;
    *count = 1;
    return S_OK;
  }
  IFACEMETHODIMP GetTypeInfo(UINT index, LCID, ITypeInfo** type_info) override {
    if (FAILED(hr_)) return hr_;
    if (index != 0) return E_INVALIDARG;
    if (!type_info) return E_POINTER;
    *type_info = type_info_.Get();
    if (*type_info) (*type_info)->AddRef();
    return S_OK;
  }
  IFACEMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID,
                               DISPID* members) override {
    if (FAILED(hr_)) return hr_;
    return type_info_->GetIDsOfNames(names, count, members);
  }
  IFACEMETHODIMP Invoke(DISPID member, REFIID, LCID, WORD flags,
                        DISPPARAMS* parameters, VARIANT* result,
                        EXCEPINFO* exception, UINT* argument_error) override {
    if (FAILED(hr_)) return hr_;
    Microsoft::WRL::ComPtr<Interface> face(static_cast<Interface*>(this));
    const HRESULT hr = type_info_->Invoke(face.Get(), member, flags, parameters,
                                          result, exception, argument_error);
    if (FAILED(hr)) internal::LogInvokeFailure(member, hr);
    return hr;
  }

 protected:
  IDispatchImpl(std::span<const IidPair> user_iids,
                std::span<const IidPair> system_iids)
      : iids_(user_iids, system_iids),
        hr_(internal::LoadTypeInfoForInterface(__uuidof(Interface),
                                               &type_info_)) {}
  virtual ~IDispatchImpl() = default;

  // The face that answers the neutral id `iid`, or null.
  virtual void* FaceForNeutralIid(const IID& iid) {
    return iid == __uuidof(Interface) ? static_cast<Interface*>(this) : nullptr;
  }

 private:
  const IidMap iids_;
  Microsoft::WRL::ComPtr<ITypeInfo> type_info_;
  const HRESULT hr_;
  std::atomic<ULONG> refs_{0};
};

}  // namespace updater

#endif  // UPDATER_APP_SERVER_WIN_DISPATCH_IMPL_H_
