#include "updater/app/server/win/dispatch_impl.h"

#include <oleauto.h>

#include <string>
#include <vector>

#include "base/synchronization/lock.h"
#include "base/utf_string_conversions.h"
#include "updater/util/registry_util.h"
#include "updater/util/updater_paths.h"

namespace updater {
namespace internal {

HRESULT LoadTypeInfoForInterface(const IID& iid,
                                 Microsoft::WRL::ComPtr<ITypeInfo>* type_info) {
  base::FilePath folder;
  if (!GetTypeLibFolder(&folder)) return E_UNEXPECTED;
  // "<folder>\updater.exe\<index>" names the index's TYPELIB resource.
  const base::FilePath path =
      folder.Append(GetUpdaterExecutableName())
          .AppendComponent(TypeLibIndexForInterface(iid));

  // Each interface's type information is loaded once and held for the
  // process's life, and with it its type library. A library loaded per
  // object goes with the last object and is parsed again for the next one
  // (3,200 objects on eight threads: 8.8 s, against 0.5 s held), and each
  // load goes through Wine's library cache, which can hand out a library
  // whose last release is under way (see `PinInterfaceForProcessLife`).
  // Loading under the lock keeps two threads from parsing one library twice.
  struct Loaded {
    IID iid;
    std::wstring path;
    Microsoft::WRL::ComPtr<ITypeInfo> type_info;
  };
  static base::Lock* const lock = new base::Lock();
  static std::vector<Loaded>* const loaded = new std::vector<Loaded>();
  base::AutoLock hold(*lock);
  for (const Loaded& entry : *loaded) {
    if (entry.iid == iid && entry.path == path.value()) {
      *type_info = entry.type_info;
      return S_OK;
    }
  }
  Microsoft::WRL::ComPtr<ITypeLib> library;
  HRESULT hr = ::LoadTypeLib(path.value().c_str(), &library);
  if (FAILED(hr)) {
    LOG(ERROR) << "InitializeTypeInfo ::LoadTypeLib failed, "
               << base::WideToUtf8(path.value()) << ", " << std::hex << hr
               << ", IID: " << base::WideToUtf8(StringFromGuid(iid));
    return hr;
  }
  type_info->Reset();
  hr = library->GetTypeInfoOfGuid(iid, type_info->ReleaseAndGetAddressOf());
  if (FAILED(hr)) {
    LOG(ERROR) << "InitializeTypeInfo ::GetTypeInfoOfGuid failed, " << std::hex
               << hr << ", IID: " << base::WideToUtf8(StringFromGuid(iid));
    return hr;
  }
  loaded->push_back({iid, path.value(), *type_info});
  return S_OK;
}

void LogInvokeFailure(DISPID member, HRESULT hr) {
  LOG(ERROR) << "Invoke type_info_->Invoke failed, " << member << ", "
             << std::hex << hr;
}

}  // namespace internal
}  // namespace updater
