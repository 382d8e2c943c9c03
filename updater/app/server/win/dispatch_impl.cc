#include "updater/app/server/win/dispatch_impl.h"

#include <oleauto.h>

#include <string>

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
  return S_OK;
}

void LogInvokeFailure(DISPID member, HRESULT hr) {
  LOG(ERROR) << "Invoke type_info_->Invoke failed, " << member << ", "
             << std::hex << hr;
}

}  // namespace internal
}  // namespace updater
