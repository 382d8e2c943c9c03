/*
 * Carries UpdateService calls to the updater's COM server. UpdateServiceProxyWinImpl is the
 * caller-facing side: it wraps each completion and state callback so they post back to the calling
 * sequence, then hands the work to its ref-counted UpdateServiceProxyWinCore through PostRPCTask.
 * Each core OnTaskRunner method connects, converts its strings strictly to UTF-16 and builds a COM
 * callback or observer object that takes over the callbacks. It then calls IUpdater2 when Connect
 * obtained that interface, and IUpdater otherwise. Connection failures and refused calls reach the
 * caller as RpcResult errors carrying the HRESULT, while text that cannot be converted is reported
 * as a value.
 */
#include "updater/ipc/update_service_proxy_win.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/location.h"
#include "base/logging.h"
#include "base/task/bind_post_task.h"
#include "base/task/sequenced_task_runner.h"
#include "base/utf_string_conversions.h"
#include "base/version.h"
#include "base/win/scoped_bstr.h"
#include "updater/ipc/update_service_callbacks_win.h"

namespace updater {
namespace {

using Microsoft::WRL::ComPtr;
using Result = UpdateService::Result;

template <typename T>
using ResultCallback = UpdateServiceProxyImpl::ResultCallback<T>;

// Strict UTF-8 to UTF-16: none for text holding an invalid sequence.
std::optional<std::wstring> ToWide(const std::string& text) {
  std::wstring wide;
  if (!base::Utf8ToWideInto(text.data(), text.size(), &wide)) {
    return std::nullopt;
  }
  return wide;
}

// Converts every text in order; false at the first one that is refused.
bool ToWideAll(
    std::initializer_list<std::pair<const std::string*, std::wstring*>> texts) {
  // Outputs written before a refused text stay filled, but every caller then discards them and
  // reports failure, so partial output is never sent to the server.
  for (const auto& [text, wide] : texts) {
    std::optional<std::wstring> converted = ToWide(*text);
    if (!converted) return false;
    *wide = std::move(*converted);
  }
  return true;
}

// The runner is read while the public method runs on the caller's sequence. The result is
// therefore posted there instead of running on whichever sequence the OnTaskRunner method and the
// COM callbacks use.
template <typename T>
ResultCallback<T> PostToCaller(ResultCallback<T> callback) {
  return base::BindPostTaskResultCallback(base::GetCurrentSequencedTaskRunner(),
                                          std::move(callback));
}

// The same wrapping as PostToCaller for the repeating state callback, so each state of each call
// is posted to the caller's sequence.
UpdateService::StateChangeCallback PostStatesToCaller(
    UpdateService::StateChangeCallback callback) {
  return base::BindPostTaskStateCallback(base::GetCurrentSequencedTaskRunner(),
                                         std::move(callback));
}

// An RpcResult error carrying the HRESULT, the form used for connection failures, refused COM
// calls and the unimplemented methods.
template <typename T>
void ReportError(ResultCallback<T> callback, HRESULT hr) {
  std::move(callback).Run(RpcResult<T>::Error(hr));
}

// An RpcResult value: the answer itself, or a failure decided here, such as a text that cannot be
// converted.
template <typename T>
void ReportValue(ResultCallback<T> callback, T value) {
  std::move(callback).Run(RpcResult<T>::Value(std::move(value)));
}

// 1 only for kAllowed and 0 for any other policy; both COM method families take it as a LONG.
LONG SameVersionUpdateAllowed(UpdateService::PolicySameVersionUpdate policy) {
  return policy == UpdateService::PolicySameVersionUpdate::kAllowed ? 1 : 0;
}

// After the server refused the call: the object's completion reports the
// failure, and the object reports nothing more.
template <typename Object>
void DisconnectAndReport(Object* object, HRESULT hr) {
  // Disconnect hands back the completion the object still holds, or an empty callback. Only a
  // non-empty one is run, so this path reports the refused HRESULT at most once.
  auto completion = object->Disconnect();
  if (completion) ReportError(std::move(completion), hr);
}

}  // namespace

// Each impl owns one core, created for the scope that later picks the IUpdater2 interface id in
// Connect.
UpdateServiceProxyWinImpl::UpdateServiceProxyWinImpl(UpdaterScope scope)
    : core_(base::MakeRefCounted<UpdateServiceProxyWinCore>(scope)) {}

UpdateServiceProxyWinImpl::~UpdateServiceProxyWinImpl() {
  VLOG(1) << "~UpdateServiceProxyWinImpl";
  // core_ is moved out, so the impl holds no reference after this line and Destroy alone decides
  // how the core is released.
  UpdateServiceProxyWinCore::Destroy(std::move(core_));
}

void UpdateServiceProxyWinImpl::GetVersion(
    ResultCallback<base::Version> callback) {
  VLOG(1) << "GetVersion";
  // Every public method below has this shape: log, wrap the callbacks to post to the caller, then
  // pass the core and its OnTaskRunner method to PostRPCTask.
  UpdateServiceProxyWinCore::PostRPCTask(
      core_, &UpdateServiceProxyWinCore::GetVersionOnTaskRunner,
      PostToCaller(std::move(callback)));
}

void UpdateServiceProxyWinImpl::FetchPolicies(
    int32_t /*reason*/, ResultCallback<int32_t> callback) {
  VLOG(1) << "FetchPolicies";
  // The reason is not passed on: the COM FetchPolicies the core calls takes only the callback
  // object.
  UpdateServiceProxyWinCore::PostRPCTask(
      core_, &UpdateServiceProxyWinCore::FetchPoliciesOnTaskRunner,
      PostToCaller(std::move(callback)));
}

void UpdateServiceProxyWinImpl::RegisterApp(const RegistrationRequest& request,
                                            ResultCallback<int32_t> callback) {
  VLOG(1) << "RegisterApp";
  UpdateServiceProxyWinCore::PostRPCTask(
      core_, &UpdateServiceProxyWinCore::RegisterAppOnTaskRunner, request,
      PostToCaller(std::move(callback)));
}

void UpdateServiceProxyWinImpl::GetAppStates(
    ResultCallback<std::vector<UpdateService::AppState>> callback) {
  VLOG(1) << "GetAppStates";
  UpdateServiceProxyWinCore::PostRPCTask(
      core_, &UpdateServiceProxyWinCore::GetAppStatesOnTaskRunner,
      PostToCaller(std::move(callback)));
}

void UpdateServiceProxyWinImpl::RunPeriodicTasks(
    ResultCallback<int32_t> callback) {
  VLOG(1) << "RunPeriodicTasks";
  UpdateServiceProxyWinCore::PostRPCTask(
      core_, &UpdateServiceProxyWinCore::RunPeriodicTasksOnTaskRunner,
      PostToCaller(std::move(callback)));
}

void UpdateServiceProxyWinImpl::CheckForUpdate(
    const std::string& app_id, UpdateService::Priority priority,
    UpdateService::PolicySameVersionUpdate policy_same_version_update,
    const std::string& language, StateChangeCallback state_update,
    ResultCallback<UpdateService::Result> callback) {
  VLOG(1) << "CheckForUpdate";
  // Both the state callback and the completion are wrapped, so progress and the final result reach
  // the caller's sequence.
  UpdateServiceProxyWinCore::PostRPCTask(
      core_, &UpdateServiceProxyWinCore::CheckForUpdateOnTaskRunner, app_id,
      priority, policy_same_version_update, language,
      PostStatesToCaller(std::move(state_update)),
      PostToCaller(std::move(callback)));
}

void UpdateServiceProxyWinImpl::Update(
    const std::string& app_id, const std::string& install_data_index,
    UpdateService::Priority priority,
    UpdateService::PolicySameVersionUpdate policy_same_version_update,
    const std::string& language, StateChangeCallback state_update,
    ResultCallback<UpdateService::Result> callback) {
  VLOG(1) << "Update";
  UpdateServiceProxyWinCore::PostRPCTask(
      core_, &UpdateServiceProxyWinCore::UpdateOnTaskRunner, app_id,
      install_data_index, priority, policy_same_version_update, language,
      PostStatesToCaller(std::move(state_update)),
      PostToCaller(std::move(callback)));
}

void UpdateServiceProxyWinImpl::UpdateAll(
    StateChangeCallback state_update,
    ResultCallback<UpdateService::Result> callback) {
  VLOG(1) << "UpdateAll";
  UpdateServiceProxyWinCore::PostRPCTask(
      core_, &UpdateServiceProxyWinCore::UpdateAllOnTaskRunner,
      PostStatesToCaller(std::move(state_update)),
      PostToCaller(std::move(callback)));
}

void UpdateServiceProxyWinImpl::Install(
    const RegistrationRequest& registration,
    const std::string& client_install_data,
    const std::string& install_data_index, UpdateService::Priority priority,
    const std::string& language, StateChangeCallback state_update,
    ResultCallback<UpdateService::Result> callback) {
  VLOG(1) << "Install";
  UpdateServiceProxyWinCore::PostRPCTask(
      core_, &UpdateServiceProxyWinCore::InstallOnTaskRunner, registration,
      client_install_data, install_data_index, priority, language,
      PostStatesToCaller(std::move(state_update)),
      PostToCaller(std::move(callback)));
}

void UpdateServiceProxyWinImpl::CancelInstalls(const std::string& app_id) {
  VLOG(1) << "CancelInstalls";
  // There is no completion to wrap; the core only logs a failure.
  UpdateServiceProxyWinCore::PostRPCTask(
      core_, &UpdateServiceProxyWinCore::CancelInstallsOnTaskRunner, app_id);
}

void UpdateServiceProxyWinImpl::RunInstaller(
    const std::string& app_id, const base::FilePath& installer_path,
    const std::string& install_args, const std::string& install_data,
    const std::string& install_settings, const std::string& language,
    StateChangeCallback state_update,
    ResultCallback<UpdateService::Result> callback) {
  VLOG(1) << "RunInstaller";
  UpdateServiceProxyWinCore::PostRPCTask(
      core_, &UpdateServiceProxyWinCore::RunInstallerOnTaskRunner, app_id,
      installer_path, install_args, install_data, install_settings, language,
      PostStatesToCaller(std::move(state_update)),
      PostToCaller(std::move(callback)));
}

void UpdateServiceProxyWinImpl::GetUpdaterState(
    ResultCallback<UpdaterStateSummary> callback) {
  VLOG(1) << "GetUpdaterState";
  // The core answers this and GetPoliciesJson with E_NOTIMPL on every call, without connecting.
  UpdateServiceProxyWinCore::PostRPCTask(
      core_, &UpdateServiceProxyWinCore::GetUpdaterStateOnTaskRunner,
      PostToCaller(std::move(callback)));
}

void UpdateServiceProxyWinImpl::GetPoliciesJson(
    ResultCallback<std::string> callback) {
  VLOG(1) << "GetPoliciesJson";
  UpdateServiceProxyWinCore::PostRPCTask(
      core_, &UpdateServiceProxyWinCore::GetPoliciesJsonOnTaskRunner,
      PostToCaller(std::move(callback)));
}

UpdateServiceProxyWinCore::UpdateServiceProxyWinCore(UpdaterScope scope)
    : ProxyImplBase(scope) {}

UpdateServiceProxyWinCore::~UpdateServiceProxyWinCore() { updater2_.Reset(); }

// Runs at the start of every OnTaskRunner method except the two that return E_NOTIMPL, so
// updater2_ is queried afresh for each call.
HRESULT UpdateServiceProxyWinCore::Connect() {
  const HRESULT hr = ConnectToServer();
  if (FAILED(hr)) return hr;
  // ComPtr::GetAddressOf does not release what it holds, so the previous IUpdater2 is released
  // here before QueryInterface writes over it.
  updater2_.Reset();
  // The system and user servers expose IUpdater2 under different interface ids.
  const IID& iid = scope() == UpdaterScope::kSystem ? __uuidof(IUpdater2System)
                                                    : __uuidof(IUpdater2User);
  const HRESULT query = get_interface()->QueryInterface(
      iid, reinterpret_cast<void**>(updater2_.GetAddressOf()));
  // A server without IUpdater2 is not an error. updater2_ stays null, S_OK is returned, and each
  // method falls back to the IUpdater form, which lacks the language and install id arguments.
  if (FAILED(query)) {
    VLOG(1) << "Failed to query IUpdater2: " << std::hex << query;
    updater2_.Reset();
  }
  return S_OK;
}

void UpdateServiceProxyWinCore::GetVersionOnTaskRunner(
    ResultCallback<base::Version> callback) {
  // A direct COM call with an out BSTR, so no callback object is involved and the answer is
  // reported right here.
  HRESULT hr = Connect();
  if (FAILED(hr)) return ReportError(std::move(callback), hr);
  base::win::OwnedBstr version;
  hr = get_interface()->GetVersion(version.Receive());
  if (FAILED(hr)) {
    VLOG(2) << "IUpdater::GetVersion failed: " << std::hex << hr;
    return ReportError(std::move(callback), hr);
  }
  // The BSTR's stored length bounds the conversion. A string that ConstructFromString cannot parse
  // is still sent as a value, an invalid Version.
  ReportValue(std::move(callback),
              base::Version::ConstructFromString(base::WideToUtf8(
                  std::wstring_view(version.Get(), version.Length()))));
}

void UpdateServiceProxyWinCore::FetchPoliciesOnTaskRunner(
    ResultCallback<int32_t> callback) {
  HRESULT hr = Connect();
  if (FAILED(hr)) return ReportError(std::move(callback), hr);
  // The completion moves into the COM object the server calls back through. From here on only the
  // object can report, which is why a refused call goes through DisconnectAndReport.
  ComPtr<UpdaterCallback> object =
      new UpdaterCallback(scope(), std::move(callback));
  // On success nothing is reported here; the result comes only through object.
  hr = get_interface()->FetchPolicies(object.Get());
  if (FAILED(hr)) {
    VLOG(2) << "Failed to call IUpdater::FetchPolicies: " << std::hex << hr;
    DisconnectAndReport(object.Get(), hr);
  }
}

void UpdateServiceProxyWinCore::RegisterAppOnTaskRunner(
    RegistrationRequest request, ResultCallback<int32_t> callback) {
  HRESULT hr = Connect();
  if (FAILED(hr)) return ReportError(std::move(callback), hr);
  std::wstring app_id, brand_code, ap, version, install_id;
  // FilePath values are already UTF-16, so the paths need no conversion and cannot be refused.
  const std::wstring brand_path = request.brand_path.value();
  const std::wstring ecp = request.existence_checker_path.value();
  // Used when request.install_id is absent, so RegisterApp2 then receives an empty string.
  const std::string no_install_id;
  if (!ToWideAll({{&request.app_id, &app_id},
                  {&request.brand_code, &brand_code},
                  {&request.ap, &ap},
                  {&request.version, &version},
                  {request.install_id ? &*request.install_id : &no_install_id,
                   &install_id}})) {
    // Reported as a value, E_INVALIDARG cast to the int32_t result, rather than as an RpcResult
    // error like a connection failure.
    return ReportValue(std::move(callback), static_cast<int32_t>(E_INVALIDARG));
  }
  ComPtr<UpdaterCallback> object =
      new UpdaterCallback(scope(), std::move(callback));
  // Only RegisterApp2 carries install_id; through IUpdater::RegisterApp it is dropped.
  if (updater2_) {
    hr = updater2_->RegisterApp2(
        app_id.c_str(), brand_code.c_str(), brand_path.c_str(), ap.c_str(),
        version.c_str(), ecp.c_str(), install_id.c_str(), object.Get());
    if (FAILED(hr)) {
      VLOG(2) << "Failed to call IUpdater2::RegisterApp2: " << std::hex << hr;
    }
  } else {
    hr = get_interface()->RegisterApp(
        app_id.c_str(), brand_code.c_str(), brand_path.c_str(), ap.c_str(),
        version.c_str(), ecp.c_str(), object.Get());
    if (FAILED(hr)) {
      VLOG(2) << "Failed to call IUpdater::RegisterApp: " << std::hex << hr;
    }
  }
  // One check covers whichever interface was called.
  if (FAILED(hr)) DisconnectAndReport(object.Get(), hr);
}

void UpdateServiceProxyWinCore::GetAppStatesOnTaskRunner(
    ResultCallback<std::vector<UpdateService::AppState>> callback) {
  HRESULT hr = Connect();
  if (FAILED(hr)) return ReportError(std::move(callback), hr);
  // The list comes back through UpdaterAppStatesCallback, which holds the completion typed for the
  // vector of app states.
  ComPtr<UpdaterAppStatesCallback> object =
      new UpdaterAppStatesCallback(scope(), std::move(callback));
  hr = get_interface()->GetAppStates(object.Get());
  if (FAILED(hr)) {
    VLOG(2) << "Failed to call IUpdater::GetAppStates: " << std::hex << hr;
    DisconnectAndReport(object.Get(), hr);
  }
}

void UpdateServiceProxyWinCore::RunPeriodicTasksOnTaskRunner(
    ResultCallback<int32_t> callback) {
  HRESULT hr = Connect();
  if (FAILED(hr)) return ReportError(std::move(callback), hr);
  ComPtr<UpdaterCallback> object =
      new UpdaterCallback(scope(), std::move(callback));
  hr = get_interface()->RunPeriodicTasks(object.Get());
  if (FAILED(hr)) {
    VLOG(2) << "Failed to call IUpdater::RunPeriodicTasks " << std::hex << hr;
    DisconnectAndReport(object.Get(), hr);
  }
}

void UpdateServiceProxyWinCore::CheckForUpdateOnTaskRunner(
    std::string app_id, UpdateService::Priority priority,
    UpdateService::PolicySameVersionUpdate policy_same_version_update,
    std::string language, StateChangeCallback state_update,
    ResultCallback<UpdateService::Result> callback) {
  HRESULT hr = Connect();
  if (FAILED(hr)) return ReportError(std::move(callback), hr);
  std::wstring app_id_w, language_w;
  // An app id or language that cannot be converted ends the call before any observer exists, with
  // kServiceFailed reported as a value.
  if (!ToWideAll({{&app_id, &app_id_w}, {&language, &language_w}})) {
    return ReportValue(std::move(callback), Result::kServiceFailed);
  }
  // The observer takes both callbacks; the server reports every state and the final result through
  // it.
  ComPtr<UpdaterObserver> observer = new UpdaterObserver(
      scope(), std::move(state_update), std::move(callback));
  const LONG same_version =
      SameVersionUpdateAllowed(policy_same_version_update);
  if (updater2_) {
    // Only CheckForUpdate2 receives the language; IUpdater::CheckForUpdate has no such argument.
    hr = updater2_->CheckForUpdate2(app_id_w.c_str(),
                                    static_cast<LONG>(priority), same_version,
                                    language_w.c_str(), observer.Get());
    if (FAILED(hr)) {
      VLOG(2) << "Failed to call IUpdater2::CheckForUpdate2: " << std::hex
              << hr;
    }
  } else {
    // The priority goes across as its enumerator's integer value cast to LONG, the same as on the
    // IUpdater2 path.
    hr = get_interface()->CheckForUpdate(app_id_w.c_str(),
                                         static_cast<LONG>(priority),
                                         same_version, observer.Get());
    if (FAILED(hr)) {
      VLOG(2) << "Failed to call IUpdater::CheckForUpdate: " << std::hex << hr;
    }
  }
  if (FAILED(hr)) DisconnectAndReport(observer.Get(), hr);
}

void UpdateServiceProxyWinCore::UpdateOnTaskRunner(
    std::string app_id, std::string install_data_index,
    UpdateService::Priority priority,
    UpdateService::PolicySameVersionUpdate policy_same_version_update,
    std::string language, StateChangeCallback state_update,
    ResultCallback<UpdateService::Result> callback) {
  HRESULT hr = Connect();
  if (FAILED(hr)) return ReportError(std::move(callback), hr);
  std::wstring app_id_w, install_data_index_w, language_w;
  if (!ToWideAll({{&app_id, &app_id_w},
                  {&install_data_index, &install_data_index_w},
                  {&language, &language_w}})) {
    return ReportValue(std::move(callback), Result::kServiceFailed);
  }
  ComPtr<UpdaterObserver> observer = new UpdaterObserver(
      scope(), std::move(state_update), std::move(callback));
  const LONG same_version =
      SameVersionUpdateAllowed(policy_same_version_update);
  if (updater2_) {
    // Update2 also takes the language; the IUpdater form does not.
    hr = updater2_->Update2(app_id_w.c_str(), install_data_index_w.c_str(),
                            static_cast<LONG>(priority), same_version,
                            language_w.c_str(), observer.Get());
    if (FAILED(hr)) {
      VLOG(2) << "Failed to call IUpdater2::Update2: " << std::hex << hr;
    }
  } else {
    hr = get_interface()->Update(app_id_w.c_str(), install_data_index_w.c_str(),
                                 static_cast<LONG>(priority), same_version,
                                 observer.Get());
    if (FAILED(hr)) {
      VLOG(2) << "Failed to call IUpdater::Update: " << std::hex << hr;
    }
  }
  if (FAILED(hr)) DisconnectAndReport(observer.Get(), hr);
}

void UpdateServiceProxyWinCore::UpdateAllOnTaskRunner(
    StateChangeCallback state_update,
    ResultCallback<UpdateService::Result> callback) {
  HRESULT hr = Connect();
  if (FAILED(hr)) return ReportError(std::move(callback), hr);
  ComPtr<UpdaterObserver> observer = new UpdaterObserver(
      scope(), std::move(state_update), std::move(callback));
  // UpdateAll has only the IUpdater form here, so updater2_ is not consulted.
  hr = get_interface()->UpdateAll(observer.Get());
  if (FAILED(hr)) {
    VLOG(2) << "Failed to call IUpdater::UpdateAll: " << std::hex << hr;
    DisconnectAndReport(observer.Get(), hr);
  }
}

void UpdateServiceProxyWinCore::InstallOnTaskRunner(
    RegistrationRequest registration, std::string client_install_data,
    std::string install_data_index, UpdateService::Priority priority,
    std::string language, StateChangeCallback state_update,
    ResultCallback<UpdateService::Result> callback) {
  HRESULT hr = Connect();
  if (FAILED(hr)) return ReportError(std::move(callback), hr);
  std::wstring app_id, brand_code, ap, version, client_install_data_w,
      install_data_index_w, install_id, language_w;
  const std::wstring brand_path = registration.brand_path.value();
  const std::wstring ecp = registration.existence_checker_path.value();
  const std::string no_install_id;
  // The eight texts are converted in order. The first refusal ends the call with kServiceFailed
  // before an observer is made, so no COM call happens.
  if (!ToWideAll({{&registration.app_id, &app_id},
                  {&registration.brand_code, &brand_code},
                  {&registration.ap, &ap},
                  {&registration.version, &version},
                  {&client_install_data, &client_install_data_w},
                  {&install_data_index, &install_data_index_w},
                  {registration.install_id ? &*registration.install_id
                                           : &no_install_id,
                   &install_id},
                  {&language, &language_w}})) {
    return ReportValue(std::move(callback), Result::kServiceFailed);
  }
  ComPtr<UpdaterObserver> observer = new UpdaterObserver(
      scope(), std::move(state_update), std::move(callback));
  if (updater2_) {
    // Install2 adds install_id and language; the IUpdater form passes neither.
    hr = updater2_->Install2(
        app_id.c_str(), brand_code.c_str(), brand_path.c_str(), ap.c_str(),
        version.c_str(), ecp.c_str(), client_install_data_w.c_str(),
        install_data_index_w.c_str(), install_id.c_str(),
        static_cast<LONG>(priority), language_w.c_str(), observer.Get());
    if (FAILED(hr)) {
      VLOG(2) << "Failed to call IUpdater2::Install2: " << std::hex << hr;
    }
  } else {
    hr = get_interface()->Install(
        app_id.c_str(), brand_code.c_str(), brand_path.c_str(), ap.c_str(),
        version.c_str(), ecp.c_str(), client_install_data_w.c_str(),
        install_data_index_w.c_str(), static_cast<LONG>(priority),
        observer.Get());
    if (FAILED(hr)) {
      VLOG(2) << "Failed to call IUpdater::Install: " << std::hex << hr;
    }
  }
  if (FAILED(hr)) DisconnectAndReport(observer.Get(), hr);
}

void UpdateServiceProxyWinCore::CancelInstallsOnTaskRunner(std::string app_id) {
  // With no completion to report to, a failed connection ends the call silently, and a refused
  // call is only logged.
  if (FAILED(Connect())) return;
  const HRESULT hr =
      get_interface()->CancelInstalls(base::Utf8ToWide(app_id).c_str());
  if (FAILED(hr)) {
    VLOG(2) << "Failed to call IUpdater::CancelInstalls: " << std::hex << hr;
  }
}

void UpdateServiceProxyWinCore::RunInstallerOnTaskRunner(
    std::string app_id, base::FilePath installer_path, std::string install_args,
    std::string install_data, std::string install_settings,
    std::string language, StateChangeCallback state_update,
    ResultCallback<UpdateService::Result> callback) {
  VLOG(1) << "RunInstallerOnTaskRunner";
  HRESULT hr = Connect();
  if (FAILED(hr)) return ReportError(std::move(callback), hr);
  std::wstring app_id_w, install_args_w, install_data_w, install_settings_w,
      language_w;
  if (!ToWideAll({{&app_id, &app_id_w},
                  {&install_args, &install_args_w},
                  {&install_data, &install_data_w},
                  {&install_settings, &install_settings_w},
                  {&language, &language_w}})) {
    return ReportValue(std::move(callback), Result::kServiceFailed);
  }
  // Already UTF-16, like the registration paths, so the installer path needs no conversion.
  const std::wstring path = installer_path.value();
  ComPtr<UpdaterObserver> observer = new UpdaterObserver(
      scope(), std::move(state_update), std::move(callback));
  if (updater2_) {
    // The language reaches the server only through RunInstaller2.
    hr = updater2_->RunInstaller2(
        app_id_w.c_str(), path.c_str(), install_args_w.c_str(),
        install_data_w.c_str(), install_settings_w.c_str(), language_w.c_str(),
        observer.Get());
    if (FAILED(hr)) {
      VLOG(2) << "Failed to call IUpdater2::RunInstaller2: " << std::hex << hr;
    } else {
      VLOG(2) << "IUpdater2 offline install completed successfully.";
    }
  } else {
    hr = get_interface()->RunInstaller(
        app_id_w.c_str(), path.c_str(), install_args_w.c_str(),
        install_data_w.c_str(), install_settings_w.c_str(), observer.Get());
    if (FAILED(hr)) {
      VLOG(2) << "Failed to call IUpdater::RunInstaller: " << std::hex << hr;
    } else {
      VLOG(2) << "IUpdater offline install completed successfully.";
    }
  }
  if (FAILED(hr)) DisconnectAndReport(observer.Get(), hr);
}

void UpdateServiceProxyWinCore::GetUpdaterStateOnTaskRunner(
    ResultCallback<UpdaterStateSummary> callback) {
  VLOG(2) << "GetUpdaterStateOnTaskRunner"
          << ": This method is only implemented in conduit";
  // Always an E_NOTIMPL error without calling Connect, so no server is contacted.
  ReportError(std::move(callback), E_NOTIMPL);
}

void UpdateServiceProxyWinCore::GetPoliciesJsonOnTaskRunner(
    ResultCallback<std::string> callback) {
  VLOG(2) << "GetPoliciesJsonOnTaskRunner"
          << ": This method is only implemented in conduit";
  ReportError(std::move(callback), E_NOTIMPL);
}

}  // namespace updater
