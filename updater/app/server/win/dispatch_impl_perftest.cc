// What it costs that every dispatch object loads its own type information:
// 1,000 `UpdaterAppStateImpl` objects, each loading the type library from
// updater.exe at construction, against 1,000 objects of the same interface
// that share one type information loaded once. Each object answers one
// late-bound read of "appId".

#include <windows.h>

#include <oleauto.h>
#include <wrl/client.h>

#include <atomic>
#include <vector>

#include "base/utf_string_conversions.h"
#include "base/win/com_server_module.h"
#include "base/win/scoped_com_initializer.h"
#include "base/win/scoped_variant.h"
#include "benchmark/benchmark.h"
#include "updater/app/server/win/dispatch_impl.h"
#include "updater/app/server/win/server_test_support.h"
#include "updater/app/server/win/state_objects.h"
#include "updater/app/server/win/test/scoped_type_lib_folder.h"

namespace updater {
namespace {

using Microsoft::WRL::ComPtr;

// Objects made and read per benchmark iteration; also the multiplier for the items-processed
// count.
constexpr int kObjects = 1000;

// Joins the multithreaded apartment during static initialization, so COM is ready before any
// benchmark runs and stays so for the whole program.
const base::win::ComInitializer g_com(base::win::ComInitializer::kMTA);
// Static so that the pointer handed to SetTypeLibFolderForTesting stays valid for as long as the
// lookups may read it.
const base::FilePath g_program_folder(UpdaterProgramFolderForTesting());

// The same interface over a type information that all objects share.
class SharedTypeInfoAppState final : public IUpdaterAppState {
 public:
  // Holds no reference of its own to `type_info`: the caller keeps it alive, as
  // BM_ObjectsSharingOneTypeInfo does with a ComPtr that outlives every batch of objects. The
  // count starts at zero; the first AddRef comes from the ComPtr that takes the new object.
  explicit SharedTypeInfoAppState(ITypeInfo* type_info)
      : type_info_(type_info) {}

  IFACEMETHODIMP QueryInterface(REFIID iid, void** object) override {
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IID_IDispatch &&
        iid != __uuidof(IUpdaterAppState)) {
      return E_NOINTERFACE;
    }
    *object = static_cast<IUpdaterAppState*>(this);
    AddRef();
    return S_OK;
  }
  IFACEMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  IFACEMETHODIMP_(ULONG) Release() override {
    const ULONG refs = --refs_;
    if (refs == 0) delete this;
    return refs;
  }
  IFACEMETHODIMP GetTypeInfoCount(UINT* count) override {
    *count = 1;
    return S_OK;
  }
  IFACEMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
    *info = type_info_;
    type_info_->AddRef();
    return S_OK;
  }
  IFACEMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID,
                               DISPID* members) override {
    return type_info_->GetIDsOfNames(names, count, members);
  }
  IFACEMETHODIMP Invoke(DISPID member, REFIID, LCID, WORD flags,
                        DISPPARAMS* parameters, VARIANT* result,
                        EXCEPINFO* exception, UINT* argument_error) override {
    // The type information calls the getter through this object's IUpdaterAppState vtable, so a
    // property read lands in one of the get_ methods below.
    return type_info_->Invoke(static_cast<IUpdaterAppState*>(this), member,
                              flags, parameters, result, exception,
                              argument_error);
  }
  // Every property answers the same text, so a read measures the dispatch path and not any data.
  IFACEMETHODIMP get_appId(BSTR* text) override { return Copy(text); }
  IFACEMETHODIMP get_version(BSTR* text) override { return Copy(text); }
  IFACEMETHODIMP get_ap(BSTR* text) override { return Copy(text); }
  IFACEMETHODIMP get_brandCode(BSTR* text) override { return Copy(text); }
  IFACEMETHODIMP get_brandPath(BSTR* text) override { return Copy(text); }
  IFACEMETHODIMP get_ecp(BSTR* text) override { return Copy(text); }

 private:
  // Private so that the object goes away only through Release, which deletes it when the count
  // reaches zero.
  ~SharedTypeInfoAppState() = default;
  // Each call allocates a fresh BSTR that the caller owns; in ReadAppId the result variant frees
  // it.
  static HRESULT Copy(BSTR* text) {
    *text = ::SysAllocString(L"{app}");
    return S_OK;
  }

  ITypeInfo* const type_info_;
  std::atomic<ULONG> refs_{0};
};

// One late-bound property get with no arguments. Any HRESULT other than S_OK marks the benchmark
// run as skipped with an error.
void ReadAppId(IDispatch* dispatch, benchmark::State& state) {
  DISPPARAMS no_arguments = {};
  base::win::OwnedVariant result;
  if (dispatch->Invoke(0x60020000, IID_NULL, 0, DISPATCH_PROPERTYGET,
                       &no_arguments, result.Receive(), nullptr,
                       nullptr) != S_OK) {
    state.SkipWithError("Invoke failed");
  }
}

void BM_ObjectsLoadingTheirOwnTypeInfo(benchmark::State& state) {
  // Points the lookup at the program's folder, since the benchmark binary is not the program that
  // carries the type library; the folder is cleared again at the end.
  SetTypeLibFolderForTesting(&g_program_folder);
  UpdateService::AppState app_state;
  app_state.app_id = "{app}";
  for (auto _ : state) {
    // All 1,000 objects stay alive until the vector is destroyed at the end of the iteration, so
    // their releases are timed too.
    std::vector<ComPtr<UpdaterAppStateImpl>> objects(kObjects);
    for (ComPtr<UpdaterAppStateImpl>& object : objects) {
      // Each construction calls LoadTypeInfoForInterface for its object, which is the per-object
      // cost this benchmark sets against the shared one.
      if (base::win::MakeAndInitialize<UpdaterAppStateImpl>(
              &object, app_state) != S_OK) {
        state.SkipWithError("object not made");
        return;
      }
      ReadAppId(object.Get(), state);
    }
  }
  // Reports per-object rates: for example, 5 iterations give 5,000 items.
  state.SetItemsProcessed(state.iterations() * kObjects);
  SetTypeLibFolderForTesting(nullptr);
}
BENCHMARK(BM_ObjectsLoadingTheirOwnTypeInfo)->Unit(benchmark::kMillisecond);

void BM_ObjectsSharingOneTypeInfo(benchmark::State& state) {
  SetTypeLibFolderForTesting(&g_program_folder);
  ComPtr<ITypeInfo> type_info;
  // Loaded once, outside the timed loop, so no iteration pays for it.
  if (internal::LoadTypeInfoForInterface(__uuidof(IUpdaterAppState),
                                         &type_info) != S_OK) {
    state.SkipWithError("no type information");
    return;
  }
  for (auto _ : state) {
    std::vector<ComPtr<IUpdaterAppState>> objects(kObjects);
    for (ComPtr<IUpdaterAppState>& object : objects) {
      // The new object starts at zero references. The ComPtr takes it to one, and the vector's
      // destruction brings it back to zero, deleting it.
      object = new SharedTypeInfoAppState(type_info.Get());
      ReadAppId(object.Get(), state);
    }
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
  SetTypeLibFolderForTesting(nullptr);
}
BENCHMARK(BM_ObjectsSharingOneTypeInfo)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace updater
