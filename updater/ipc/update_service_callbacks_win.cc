/*
 * Implements the client's COM callback objects that the update service's server calls: an observer
 * for update states and completion, a callback for one integer result, and one for the list of app
 * states. Each converts what the server hands in into UpdateService values, retrying a failed read
 * once, and keeps the outcome in a field. Its completion runs at most once: Disconnect takes it
 * out, or else the destructor runs it with the kept result.
 */
#include "updater/ipc/update_service_callbacks_win.h"

#include <oleauto.h>
#include <wrl/client.h>

#include <utility>

#include "base/files/file_path.h"
#include "base/logging.h"
#include "base/utf_string_conversions.h"
#include "base/win/scoped_bstr.h"

namespace updater {
namespace {

using Microsoft::WRL::ComPtr;

// UTF-8 of a text the server handed out; a null text reads as empty.
std::string ToUtf8(const base::win::OwnedBstr& text) {
  // Reads by the BSTR's stored length rather than up to the first NUL.
  return base::WideToUtf8(std::wstring_view(text.Get(), text.Length()));
}

// A path from a text, cut at its first NUL.
base::FilePath ToPath(const base::win::OwnedBstr& text) {
  return base::FilePath::FromWideString(
      std::wstring(text.Get(), text.Length()));
}

// Calls one BSTR getter through a member pointer. `out` changes only when the getter succeeds, and
// the owned holder frees the text either way.
HRESULT ReadText(IUpdateState* state,
                 HRESULT (STDMETHODCALLTYPE IUpdateState::*getter)(BSTR*),
                 std::string* out) {
  base::win::OwnedBstr text;
  const HRESULT hr = (state->*getter)(text.Receive());
  if (SUCCEEDED(hr)) *out = ToUtf8(text);
  return hr;
}

// Reads every getter in order; the first failure, or a value outside its
// enumeration (E_INVALIDARG), ends the read.
HRESULT QueryUpdateState(IUpdateState* update_state,
                         UpdateService::UpdateState* out) {
  // Fills a local copy that is moved into `out` only at the end, so any failed read leaves `out`
  // as it was.
  UpdateService::UpdateState state;
  LONG value = 0;
  HRESULT hr = update_state->get_state(&value);
  if (FAILED(hr)) return hr;
  // The value is checked against the first and last enumerators before the cast, so no
  // out-of-range State value is ever produced.
  if (value < static_cast<LONG>(UpdateService::UpdateState::State::kUnknown) ||
      value > static_cast<LONG>(UpdateService::UpdateState::State::kPatching)) {
    return E_INVALIDARG;
  }
  state.state = static_cast<UpdateService::UpdateState::State>(value);
  hr = ReadText(update_state, &IUpdateState::get_appId, &state.app_id);
  if (FAILED(hr)) return hr;
  hr = ReadText(update_state, &IUpdateState::get_nextVersion,
                &state.next_version);
  if (FAILED(hr)) return hr;
  // Preset to -1, which is what gets stored if a getter succeeds without writing its output.
  LONGLONG bytes = -1;
  hr = update_state->get_downloadedBytes(&bytes);
  if (FAILED(hr)) return hr;
  state.downloaded_bytes = bytes;
  bytes = -1;
  hr = update_state->get_totalBytes(&bytes);
  if (FAILED(hr)) return hr;
  state.total_bytes = bytes;
  value = -1;
  hr = update_state->get_installProgress(&value);
  if (FAILED(hr)) return hr;
  // The progress is narrowed to int8_t without a range check; on the usual targets 300 would read
  // as 44.
  state.install_progress = static_cast<int8_t>(value);
  value = 0;
  hr = update_state->get_errorCategory(&value);
  if (FAILED(hr)) return hr;
  // Checked the same way as the state, from kNone to kInstaller.
  if (value < static_cast<LONG>(UpdateService::ErrorCategory::kNone) ||
      value > static_cast<LONG>(UpdateService::ErrorCategory::kInstaller)) {
    return E_INVALIDARG;
  }
  state.error_category = static_cast<UpdateService::ErrorCategory>(value);
  value = -1;
  hr = update_state->get_errorCode(&value);
  if (FAILED(hr)) return hr;
  state.error_code = value;
  value = -1;
  hr = update_state->get_extraCode1(&value);
  if (FAILED(hr)) return hr;
  state.extra_code1 = value;
  hr = ReadText(update_state, &IUpdateState::get_installerText,
                &state.installer_text);
  if (FAILED(hr)) return hr;
  hr = ReadText(update_state, &IUpdateState::get_installerCommandLine,
                &state.installer_cmd_line);
  if (FAILED(hr)) return hr;
  *out = std::move(state);
  return S_OK;
}

HRESULT IUpdaterAppStateToAppState(IUpdaterAppState* app_state,
                                   UpdateService::AppState* out) {
  UpdateService::AppState state;
  base::win::OwnedBstr text;
  HRESULT hr = app_state->get_appId(text.Receive());
  if (FAILED(hr)) return hr;
  state.app_id = ToUtf8(text);
  // Each text is freed before the holder receives the next one.
  text.Reset();
  // Only a plain S_OK counts for the version.
  hr = app_state->get_version(text.Receive());
  // A success code other than S_OK, such as S_FALSE, becomes E_UNEXPECTED, so the caller still
  // sees a failure.
  if (hr != S_OK) return FAILED(hr) ? hr : E_UNEXPECTED;
  state.version = ToUtf8(text);
  text.Reset();
  hr = app_state->get_ap(text.Receive());
  if (FAILED(hr)) return hr;
  state.ap = ToUtf8(text);
  text.Reset();
  hr = app_state->get_brandCode(text.Receive());
  if (FAILED(hr)) return hr;
  state.brand_code = ToUtf8(text);
  text.Reset();
  hr = app_state->get_brandPath(text.Receive());
  if (FAILED(hr)) return hr;
  state.brand_path = ToPath(text);
  text.Reset();
  hr = app_state->get_ecp(text.Receive());
  if (FAILED(hr)) return hr;
  state.ecp = ToPath(text);
  *out = std::move(state);
  return S_OK;
}

}  // namespace

UpdaterObserver::UpdaterObserver(
    UpdaterScope scope, UpdateService::StateChangeCallback state_callback,
    Completion completion)
    : DynamicIIDsImpl(scope),
      state_callback_(std::move(state_callback)),
      completion_(std::move(completion)) {}

// Reports result_, the outcome of the last OnComplete, but only if Disconnect has not already
// taken the completion.
UpdaterObserver::~UpdaterObserver() {
  if (completion_) {
    std::move(completion_)
        .Run(RpcResult<UpdateService::Result>::Value(result_));
  }
}

IFACEMETHODIMP UpdaterObserver::OnStateChange(IUpdateState* update_state) {
  // After Disconnect the callback is null, so every state is acknowledged without being read.
  if (!state_callback_) {
    VLOG(2) << "Skipping posting: no update state callback.";
    return S_OK;
  }
  if (!update_state) return S_OK;
  UpdateService::UpdateState state;
  // Tries the read up to twice. If both attempts fail, the state is dropped and S_OK still goes
  // back, so the server sees no error.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const HRESULT hr = QueryUpdateState(update_state, &state);
    if (SUCCEEDED(hr)) {
      // A copy: the callback may drop the observer's own.
      UpdateService::StateChangeCallback callback = state_callback_;
      callback.Run(state);
      return S_OK;
    }
    VLOG(2) << "QueryUpdateState returned " << hr;
  }
  return S_OK;
}

IFACEMETHODIMP UpdaterObserver::OnComplete(ICompleteStatus* status) {
  // A null status counts as a failed connection. Each OnComplete overwrites result_, so the last
  // one decides what the completion reports.
  if (!status) {
    result_ = UpdateService::Result::kIPCConnectionFailed;
    return S_OK;
  }
  LONG code = 0;
  const HRESULT hr = status->get_statusCode(&code);
  VLOG(2) << "ICompleteStatus::OnComplete: code=" << code << ", hr=" << std::hex
          << hr;
  // The code is cast into Result without a check. A failing getter, such as the test server's 'u'
  // mode, gives kIPCConnectionFailed.
  result_ = SUCCEEDED(hr) ? static_cast<UpdateService::Result>(code)
                          : UpdateService::Result::kIPCConnectionFailed;
  return S_OK;
}

UpdaterObserver::Completion UpdaterObserver::Disconnect() {
  VLOG(2) << "Disconnect";
  // Clearing the callback makes any later OnStateChange skip its state.
  state_callback_ = UpdateService::StateChangeCallback();
  return std::move(completion_);
}

UpdaterCallback::UpdaterCallback(UpdaterScope scope, Completion completion)
    : DynamicIIDsImpl(scope), completion_(std::move(completion)) {}

UpdaterCallback::~UpdaterCallback() {
  if (completion_) {
    std::move(completion_).Run(RpcResult<int32_t>::Value(result_));
  }
}

IFACEMETHODIMP UpdaterCallback::Run(LONG result) {
  VLOG(2) << "Run";
  // Each Run overwrites the result: for the test server's Run(3) then Run(7), the completion
  // reports 7.
  result_ = result;
  return S_OK;
}

UpdaterCallback::Completion UpdaterCallback::Disconnect() {
  VLOG(2) << "Disconnect";
  return std::move(completion_);
}

UpdaterAppStatesCallback::UpdaterAppStatesCallback(UpdaterScope scope,
                                                   Completion completion)
    : DynamicIIDsImpl(scope), completion_(std::move(completion)) {}

UpdaterAppStatesCallback::~UpdaterAppStatesCallback() {
  if (completion_) {
    std::move(completion_)
        .Run(RpcResult<std::vector<UpdateService::AppState>>::Value(
            app_states_));
  }
}

IFACEMETHODIMP UpdaterAppStatesCallback::Run(VARIANT app_states) {
  VLOG(2) << "Run";
  // Only an array of dispatch pointers is accepted. A single VT_DISPATCH, such as the test
  // server's 'T' mode sends, gets E_INVALIDARG, and the list stays empty.
  if (V_VT(&app_states) != (VT_ARRAY | VT_DISPATCH)) return E_INVALIDARG;
  SAFEARRAY* array = V_ARRAY(&app_states);
  // A missing array or one with other than one dimension is rejected.
  if (!array || ::SafeArrayGetDim(array) != 1) return E_INVALIDARG;
  // Wine's marshaler delivers the array without its element type; the
  // variant's type then stands for it.
  VARTYPE type = VT_EMPTY;
  if (FAILED(::SafeArrayGetVartype(array, &type))) {
    type = (array->fFeatures & FADF_DISPATCH)  ? VT_DISPATCH
           : (array->fFeatures & FADF_UNKNOWN) ? VT_UNKNOWN
                                               : VT_DISPATCH;
  }
  // The elements are read as raw interface pointers, so any other element size is rejected.
  if ((type != VT_DISPATCH && type != VT_UNKNOWN) ||
      array->cbElements != sizeof(IUnknown*)) {
    return E_INVALIDARG;
  }
  LONG lower = 0;
  LONG upper = -1;
  if (FAILED(::SafeArrayGetLBound(array, 1, &lower)) ||
      FAILED(::SafeArrayGetUBound(array, 1, &upper))) {
    return E_INVALIDARG;
  }
  IUnknown** elements = nullptr;
  if (FAILED(
          ::SafeArrayAccessData(array, reinterpret_cast<void**>(&elements)))) {
    return E_INVALIDARG;
  }
  // Computed in 64 bits so that no bounds can overflow. Bounds 0 and -1 give a count of 0, and an
  // empty array ends with E_INVALIDARG.
  const int64_t count = static_cast<int64_t>(upper) - lower + 1;
  HRESULT hr = count > 0 ? S_OK : E_INVALIDARG;
  // Each element is asked for the app-state interface of this callback's scope.
  const IID& iid = scope() == UpdaterScope::kSystem
                       ? __uuidof(IUpdaterAppStateSystem)
                       : __uuidof(IUpdaterAppStateUser);
  for (int64_t i = 0; i < count && SUCCEEDED(hr); ++i) {
    // A null element ends the walk. States read before it stay in app_states_ and reach the
    // completion, so the 'N' mode's array yields just app1.
    if (!elements[i]) {
      hr = E_INVALIDARG;
      break;
    }
    ComPtr<IUpdaterAppState> app_state;
    hr = elements[i]->QueryInterface(
        iid, reinterpret_cast<void**>(app_state.GetAddressOf()));
    if (FAILED(hr)) break;
    UpdateService::AppState state;
    for (int attempt = 0; attempt < 2; ++attempt) {
      hr = IUpdaterAppStateToAppState(app_state.Get(), &state);
      if (SUCCEEDED(hr)) break;
      VLOG(2) << "IUpdaterAppStateToAppState returned " << hr;
    }
    // A failure that survives the retry also ends the walk, keeping the states already read.
    if (FAILED(hr)) break;
    app_states_.push_back(std::move(state));
  }
  ::SafeArrayUnaccessData(array);
  return hr;
}

UpdaterAppStatesCallback::Completion UpdaterAppStatesCallback::Disconnect() {
  VLOG(2) << "Disconnect";
  return std::move(completion_);
}

}  // namespace updater
