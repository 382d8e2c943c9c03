#include "base/win/scoped_com_initializer.h"

#include <new>

#include "base/win/resource_exhaustion.h"

namespace base::win {

ComInitializer::ComInitializer(bool guard) {
  Initialize(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE, guard);
  // Nothing can run in a half-made apartment.
  if (hr_ == HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY)) OnResourceExhausted();
}

ComInitializer::ComInitializer(SelectMTA, bool guard) {
  Initialize(COINIT_MULTITHREADED | COINIT_DISABLE_OLE1DDE, guard);
}

void ComInitializer::Initialize(DWORD coinit, bool guard) {
  // The guard is optional: without memory for it, go on without.
  if (guard) spy_ = new (std::nothrow) ComInitSpy(coinit);
  hr_ = ::CoInitializeEx(nullptr, coinit);
}

ComInitializer::~ComInitializer() {
  if (SUCCEEDED(hr_)) {
    // Revoked first, so this CoUninitialize is not undone by the guard.
    if (spy_) {
      spy_->Revoke();
      spy_->Release();
      spy_ = nullptr;
    }
    ::CoUninitialize();
  }
  if (spy_) {
    spy_->Release();
    spy_ = nullptr;
  }
}

bool ComInitializer::Succeeded() const { return SUCCEEDED(hr_); }

// ComInitSpy ----------------------------------------------------------------

ComInitSpy::ComInitSpy(DWORD coinit) : coinit_(coinit) {
  if (SUCCEEDED(::CoRegisterInitializeSpy(this, &cookie_))) registered_ = true;
}

ComInitSpy::~ComInitSpy() = default;

void ComInitSpy::Revoke() {
  if (!registered_) return;
  ::CoRevokeInitializeSpy(cookie_);
  apartment_refs_ = 0;
  registered_ = false;
}

STDMETHODIMP ComInitSpy::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IInitializeSpy)) {
    *object = static_cast<IInitializeSpy*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) ComInitSpy::AddRef() {
  return refs_.fetch_add(1, std::memory_order_relaxed) + 1;
}

STDMETHODIMP_(ULONG) ComInitSpy::Release() {
  const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

STDMETHODIMP ComInitSpy::PreInitialize(DWORD, DWORD) { return S_OK; }

STDMETHODIMP ComInitSpy::PostInitialize(HRESULT hr, DWORD,
                                        DWORD new_apartment_refs) {
  apartment_refs_ = new_apartment_refs;
  return hr;
}

STDMETHODIMP ComInitSpy::PreUninitialize(DWORD apartment_refs) {
  // This CoUninitialize would tear the apartment down under its owner.
  if (apartment_refs == 1 && registered_) ::CoInitializeEx(nullptr, coinit_);
  return S_OK;
}

STDMETHODIMP ComInitSpy::PostUninitialize(DWORD new_apartment_refs) {
  apartment_refs_ = new_apartment_refs;
  return S_OK;
}

}  // namespace base::win
