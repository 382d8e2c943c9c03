#ifndef BASE_WIN_SCOPED_COM_INITIALIZER_H_
#define BASE_WIN_SCOPED_COM_INITIALIZER_H_

// Enters the calling thread into a COM apartment for the lifetime of the
// object and leaves it again on destruction.
//
// Construct and destroy on the same thread. `Succeeded()` tells whether the
// thread is in the apartment asked for: S_FALSE (already in it) succeeds and
// is balanced like S_OK; RPC_E_CHANGED_MODE (the thread lives in the other
// kind of apartment) fails and is not balanced. The caller decides what a
// failure means; only the single-threaded form ends the process, and only
// when COM itself reports that it is out of memory.
//
// With `guard` set, an initialize spy keeps the apartment alive when foreign
// code releases it one time too many while the initializer lives.

#include <objbase.h>

#include <atomic>

namespace base::win {

class ComInitSpy;

class ComInitializer {
 public:
  enum SelectMTA { kMTA };

  // Single-threaded apartment.
  explicit ComInitializer(bool guard = false);
  // Multi-threaded apartment.
  explicit ComInitializer(SelectMTA mta, bool guard = false);
  ComInitializer(const ComInitializer&) = delete;
  ComInitializer& operator=(const ComInitializer&) = delete;
  virtual ~ComInitializer();

  virtual bool Succeeded() const;
  HRESULT hr() const { return hr_; }

 private:
  void Initialize(DWORD coinit, bool guard);

  HRESULT hr_ = S_OK;
  ComInitSpy* spy_ = nullptr;
};

// Re-enters the apartment when the last CoUninitialize of its thread is
// about to tear it down while it is registered. A COM object: made with a
// count of 1 and registered at once; `Revoke` ends the registration.
class ComInitSpy final : public IInitializeSpy {
 public:
  explicit ComInitSpy(DWORD coinit);
  ComInitSpy(const ComInitSpy&) = delete;
  ComInitSpy& operator=(const ComInitSpy&) = delete;

  void Revoke();
  bool registered() const { return registered_; }
  DWORD apartment_refs() const { return apartment_refs_; }

  // IUnknown
  STDMETHODIMP QueryInterface(REFIID iid, void** object) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  // IInitializeSpy
  STDMETHODIMP PreInitialize(DWORD coinit, DWORD apartment_refs) override;
  STDMETHODIMP PostInitialize(HRESULT hr, DWORD coinit,
                              DWORD new_apartment_refs) override;
  STDMETHODIMP PreUninitialize(DWORD apartment_refs) override;
  STDMETHODIMP PostUninitialize(DWORD new_apartment_refs) override;

 private:
  virtual ~ComInitSpy();

  std::atomic<ULONG> refs_{1};
  DWORD coinit_;
  DWORD apartment_refs_ = 0;
  ULARGE_INTEGER cookie_ = {};
  bool registered_ = false;
};

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_COM_INITIALIZER_H_
