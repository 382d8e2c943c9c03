#include "base/win/com_server_module.h"

#include <oleauto.h>

#include <algorithm>
#include <string>

#include "base/logging.h"
#include "base/utf_string_conversions.h"
#include "base/win/registry.h"

namespace base::win {
namespace {

// The class object of one class-table row. Its own references do not
// count in the module: class objects live from registration to revocation
// whatever clients do, and only LockServer keeps the server alive.
class ClassFactory final : public IClassFactory {
 public:
  explicit ClassFactory(const ComClassEntry& entry) : entry_(entry) {}

  IFACEMETHODIMP QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
      *object = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  IFACEMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  IFACEMETHODIMP_(ULONG) Release() override {
    const ULONG refs = --refs_;
    if (refs == 0) delete this;
    return refs;
  }

  IFACEMETHODIMP CreateInstance(IUnknown* outer, REFIID iid,
                                void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    return entry_.create_instance(iid, object);
  }

  IFACEMETHODIMP LockServer(BOOL lock) override {
    if (lock) {
      ComServerModule::Get().IncrementObjectCount();
    } else {
      ComServerModule::Get().DecrementObjectCount();
    }
    return S_OK;
  }

 private:
  ~ClassFactory() = default;

  const ComClassEntry entry_;
  std::atomic<ULONG> refs_{0};
};

// What a pin marshals: an object that answers for one interface with its
// IUnknown. Stubs only keep the pointer they query; no call can reach it.
class PinStandIn final : public IUnknown {
 public:
  explicit PinStandIn(const IID& iid) : iid_(iid) {}

  IFACEMETHODIMP QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    if (iid != IID_IUnknown && iid != iid_) {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    *object = static_cast<IUnknown*>(this);
    AddRef();
    return S_OK;
  }
  IFACEMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  IFACEMETHODIMP_(ULONG) Release() override {
    const ULONG refs = --refs_;
    if (refs == 0) delete this;
    return refs;
  }

 private:
  ~PinStandIn() = default;

  const IID iid_;
  std::atomic<ULONG> refs_{0};
};

// Loads the type library that the registry names for `iid`, the very file
// and index that the type-library marshaller loads for each stub of `iid`,
// and keeps it for the process's life; nothing for an interface without one.
void HoldRegisteredTypeLib(const std::wstring& iid_text) {
  RegistryKey link;
  if (link.Open(HKEY_CLASSES_ROOT,
                (L"Interface\\" + iid_text + L"\\TypeLib").c_str(),
                KEY_READ) != ERROR_SUCCESS) {
    return;
  }
  std::wstring library_id;
  std::wstring version;
  if (link.ReadValue(L"", &library_id) != ERROR_SUCCESS ||
      link.ReadValue(L"Version", &version) != ERROR_SUCCESS) {
    return;
  }
  RegistryKey file;
  std::wstring path;
  if (file.Open(
          HKEY_CLASSES_ROOT,
          (L"TypeLib\\" + library_id + L"\\" + version + L"\\0\\win64").c_str(),
          KEY_READ) != ERROR_SUCCESS ||
      file.ReadValue(L"", &path) != ERROR_SUCCESS) {
    return;
  }
  ITypeLib* library = nullptr;
  const HRESULT hr = ::LoadTypeLibEx(path.c_str(), REGKIND_NONE, &library);
  if (FAILED(hr)) {
    VLOG(2) << "Loading the type library of " << base::WideToUtf8(iid_text)
            << " failed: " << std::hex << hr;
    return;
  }
  // Held on purpose: the reference ends with the process.
  (void)library;
}

}  // namespace

ComServerModule& ComServerModule::Get() {
  static ComServerModule* const module = new ComServerModule();
  return *module;
}

ULONG ComServerModule::IncrementObjectCount() {
  const ULONG count = ::CoAddRefServerProcess();
  count_.store(count);
  return count;
}

ULONG ComServerModule::DecrementObjectCount() {
  const ULONG count = ::CoReleaseServerProcess();
  count_.store(count);
  if (count == 0) {
    base::RepeatingClosure notifier;
    {
      base::AutoLock hold(lock_);
      notifier = release_notifier_;
    }
    if (notifier) notifier.Run();
  }
  return count;
}

ULONG ComServerModule::GetObjectCount() const { return count_.load(); }

void ComServerModule::SetReleaseNotifier(base::RepeatingClosure notifier) {
  base::AutoLock hold(lock_);
  release_notifier_ = std::move(notifier);
}

HRESULT ComServerModule::RegisterClassObjects(
    std::span<const ComClassEntry> table, std::string_view group) {
  PinInterfaceForProcessLife(IID_IClassFactory);
  std::vector<DWORD> registered;
  HRESULT hr = S_OK;
  for (const ComClassEntry& entry : table) {
    if (group != entry.group) continue;
    Microsoft::WRL::ComPtr<IClassFactory> factory(new (std::nothrow)
                                                      ClassFactory(entry));
    if (!factory) {
      hr = E_OUTOFMEMORY;
      break;
    }
    DWORD cookie = 0;
    hr = ::CoRegisterClassObject(
        *entry.clsid, factory.Get(), CLSCTX_LOCAL_SERVER,
        REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie);
    if (FAILED(hr)) break;
    registered.push_back(cookie);
  }
  if (SUCCEEDED(hr) && !registered.empty()) hr = ::CoResumeClassObjects();
  if (FAILED(hr)) {
    LOG(ERROR) << "Registering the class objects of " << group
               << " failed: " << std::hex << hr;
    for (DWORD cookie : registered) ::CoRevokeClassObject(cookie);
    return hr;
  }
  base::AutoLock hold(lock_);
  cookies_.insert(cookies_.end(), registered.begin(), registered.end());
  return S_OK;
}

HRESULT ComServerModule::UnregisterClassObjects() {
  std::vector<DWORD> cookies;
  {
    base::AutoLock hold(lock_);
    cookies.swap(cookies_);
  }
  HRESULT result = S_OK;
  for (DWORD cookie : cookies) {
    const HRESULT hr = ::CoRevokeClassObject(cookie);
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  return result;
}

bool PinInterfaceForProcessLife(REFIID iid) {
  // The pins and their streams live as long as the process.
  static base::Lock* const lock = new base::Lock();
  static std::vector<IID>* const pinned = new std::vector<IID>();
  base::AutoLock hold(*lock);
  if (std::find(pinned->begin(), pinned->end(), iid) != pinned->end()) {
    return true;
  }
  wchar_t name[40] = L"?";
  ::StringFromGUID2(iid, name, 40);
  HoldRegisteredTypeLib(name);
  IStream* stream = nullptr;
  HRESULT hr = ::CreateStreamOnHGlobal(nullptr, TRUE, &stream);
  if (FAILED(hr)) return false;
  Microsoft::WRL::ComPtr<IUnknown> stand_in(new (std::nothrow) PinStandIn(iid));
  hr = stand_in
           ? ::CoMarshalInterface(stream, iid, stand_in.Get(), MSHCTX_LOCAL,
                                  nullptr, MSHLFLAGS_TABLESTRONG)
           : E_OUTOFMEMORY;
  if (FAILED(hr)) {
    VLOG(2) << "Pinning " << base::WideToUtf8(name) << " failed: " << std::hex
            << hr;
    stream->Release();
    return false;
  }
  // The stream keeps the marshal data, and through it the stand-in.
  pinned->push_back(iid);
  return true;
}

}  // namespace base::win
