/*
 * Wraps snapshots of the update service's state in COM objects that callers read through getters.
 * `RuntimeClassInitialize` copies the snapshot into each object, so the getters never reach back
 * to the service. Each getter goes through one of two helpers. `CopyToBstr` allocates a new BSTR
 * that the caller then owns and must free, and `Store` casts a number into the out parameter. Both
 * return `E_POINTER` on a null out pointer and write nothing.
 */
#include "updater/app/server/win/state_objects.h"

#include <oleauto.h>

#include <string_view>

#include "base/logging.h"
#include "base/utf_string_conversions.h"
#include "base/version.h"
#include "updater/app/scope.h"

namespace updater {
namespace {

// A new BSTR copy of `text`; never null on success.
HRESULT CopyToBstr(std::wstring_view text, BSTR* out) {
  if (!out) return E_POINTER;
  *out = ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

template <typename T, typename V>
HRESULT Store(V value, T* out) {
  // The cast converts to the COM type without a range check, for example a field into LONG or
  // LONGLONG.
  if (!out) return E_POINTER;
  *out = static_cast<T>(value);
  return S_OK;
}

// One pair for each scope, tying that scope's interface id to the shared `IUpdaterAppState` id.
// The constructor hands both lists to `IDispatchImpl`.
const IidPair kAppStateUserIids[] = {
    {__uuidof(IUpdaterAppStateUser), __uuidof(IUpdaterAppState)}};
const IidPair kAppStateSystemIids[] = {
    {__uuidof(IUpdaterAppStateSystem), __uuidof(IUpdaterAppState)}};

}  // namespace

HRESULT UpdateStateImpl::RuntimeClassInitialize(
    const UpdateService::UpdateState& state) {
  // The whole state is copied, so later getters work even after the caller's state is gone.
  state_ = state;
  return S_OK;
}

IFACEMETHODIMP UpdateStateImpl::get_state(LONG* state) {
  return Store(state_.state, state);
}

IFACEMETHODIMP UpdateStateImpl::get_appId(BSTR* app_id) {
  return CopyToBstr(base::Utf8ToWide(state_.app_id), app_id);
}

IFACEMETHODIMP UpdateStateImpl::get_nextVersion(BSTR* next_version) {
  // A next version is returned only if it parses as a version. For example, "1.2.3" comes back as
  // is, while "" or "abc" come back as an empty BSTR.
  const bool valid =
      base::Version::ConstructFromString(state_.next_version).IsValid();
  return CopyToBstr(
      valid ? base::Utf8ToWide(state_.next_version) : std::wstring(),
      next_version);
}

IFACEMETHODIMP UpdateStateImpl::get_downloadedBytes(
    LONGLONG* downloaded_bytes) {
  return Store(state_.downloaded_bytes, downloaded_bytes);
}

IFACEMETHODIMP UpdateStateImpl::get_totalBytes(LONGLONG* total_bytes) {
  return Store(state_.total_bytes, total_bytes);
}

IFACEMETHODIMP UpdateStateImpl::get_installProgress(LONG* install_progress) {
  // Widened with its sign: -1, no value yet, stays -1.
  return Store(static_cast<int32_t>(state_.install_progress), install_progress);
}

IFACEMETHODIMP UpdateStateImpl::get_errorCategory(LONG* error_category) {
  return Store(state_.error_category, error_category);
}

IFACEMETHODIMP UpdateStateImpl::get_errorCode(LONG* error_code) {
  return Store(state_.error_code, error_code);
}

IFACEMETHODIMP UpdateStateImpl::get_extraCode1(LONG* extra_code1) {
  return Store(state_.extra_code1, extra_code1);
}

IFACEMETHODIMP UpdateStateImpl::get_installerText(BSTR* installer_text) {
  return CopyToBstr(base::Utf8ToWide(state_.installer_text), installer_text);
}

IFACEMETHODIMP UpdateStateImpl::get_installerCommandLine(
    BSTR* installer_cmd_line) {
  return CopyToBstr(base::Utf8ToWide(state_.installer_cmd_line),
                    installer_cmd_line);
}

HRESULT CompleteStatusImpl::RuntimeClassInitialize(
    LONG code, const std::wstring& message) {
  code_ = code;
  message_ = message;
  return S_OK;
}

IFACEMETHODIMP CompleteStatusImpl::get_statusCode(LONG* code) {
  return Store(code_, code);
}

IFACEMETHODIMP CompleteStatusImpl::get_statusMessage(BSTR* message) {
  return CopyToBstr(message_, message);
}

// The process's scope is given to the base at construction, before `RuntimeClassInitialize` runs.
UpdateStateImpl::UpdateStateImpl()
    : DynamicIIDsImpl(GetUpdaterScopeForCurrentProcess()) {}

CompleteStatusImpl::CompleteStatusImpl()
    : DynamicIIDsImpl(GetUpdaterScopeForCurrentProcess()) {}

UpdaterAppStateImpl::UpdaterAppStateImpl()
    : IDispatchImpl<IUpdaterAppState>(kAppStateUserIids, kAppStateSystemIids) {}

HRESULT UpdaterAppStateImpl::RuntimeClassInitialize(
    const UpdateService::AppState& app_state) {
  VLOG(2) << "RuntimeClassInitialize";
  // The UTF-8 fields are turned into wide strings once here, so each getter only copies.
  app_id_ = base::Utf8ToWide(app_state.app_id);
  version_ = base::Utf8ToWide(app_state.version);
  ap_ = base::Utf8ToWide(app_state.ap);
  brand_code_ = base::Utf8ToWide(app_state.brand_code);
  // `FilePath::value()` is already the wide native string, so no conversion is needed.
  brand_path_ = app_state.brand_path.value();
  ecp_ = app_state.ecp.value();
  return S_OK;
}

IFACEMETHODIMP UpdaterAppStateImpl::get_appId(BSTR* app_id) {
  return CopyToBstr(app_id_, app_id);
}

IFACEMETHODIMP UpdaterAppStateImpl::get_version(BSTR* version) {
  return CopyToBstr(version_, version);
}

IFACEMETHODIMP UpdaterAppStateImpl::get_ap(BSTR* ap) {
  return CopyToBstr(ap_, ap);
}

IFACEMETHODIMP UpdaterAppStateImpl::get_brandCode(BSTR* brand_code) {
  return CopyToBstr(brand_code_, brand_code);
}

IFACEMETHODIMP UpdaterAppStateImpl::get_brandPath(BSTR* brand_path) {
  return CopyToBstr(brand_path_, brand_path);
}

IFACEMETHODIMP UpdaterAppStateImpl::get_ecp(BSTR* ecp) {
  return CopyToBstr(ecp_, ecp);
}

}  // namespace updater
