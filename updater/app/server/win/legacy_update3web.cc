/*
 * Puts the legacy web-update COM objects in front of the update service. Update3WebImpl hands out
 * AppBundleWebImpl objects. Each bundle holds at most one AppWebImpl, made either by createApp for
 * an install (administrators only, pre-registered) or by createInstalledApp for an update, and it
 * forwards checkForUpdate, download, install and cancel to that app. The app posts each service
 * call as an RPC task. It receives the service's reports and result in order on its own sequenced
 * runner and stores them under lock_. get_currentState copies those into a CurrentStateImpl
 * through MakeLegacyCurrentState. Destroying an app that pre-registered a new install removes the
 * registration if no install stored a real version.
 */
#include "updater/app/server/win/legacy_update3web.h"

#include <oleauto.h>
#include <wrl/client.h>

#include <cstdint>
#include <limits>
#include <utility>

#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/task/thread_pool.h"
#include "base/utf_string_conversions.h"
#include "base/version.h"
#include "base/win/com_server_module.h"
#include "base/win/registry.h"
#include "updater/app/scope.h"
#include "updater/app/server/win/app_server_win.h"
#include "updater/app/server/win/com_arguments.h"
#include "updater/app/server/win/legacy_app_command.h"
#include "updater/app/server/win/legacy_main_sequence.h"
#include "updater/configurator.h"
#include "updater/persisted_data.h"
#include "updater/update_service_impl_impl.h"
#include "updater/util/registry_util.h"
#include "updater/util/win_util.h"

namespace updater {
namespace {

using Microsoft::WRL::ComPtr;
using State = UpdateService::UpdateState::State;

// The version stored for an app registered before its install completes; UnregisterIfNotInstalled
// treats an app still at this version as not installed.
constexpr char kPreRegisteredVersion[] = "0.0.0.0";
// The window and minimum range given to both progress samplers of every AppWebImpl.
constexpr base::TimeDelta kSampleWindow = base::TimeDelta::FromSeconds(5);
constexpr base::TimeDelta kMinimumSampleRange = base::TimeDelta::FromSeconds(1);

// Allocates with an explicit length, so an empty string gives a non-null BSTR of length zero.
// Ownership of the BSTR passes to the caller; a failed allocation gives E_OUTOFMEMORY.
HRESULT NewBstr(const std::wstring& text, BSTR* out) {
  if (!out) return E_INVALIDARG;
  *out = ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

// Shared by the scalar getters: a null output is refused with E_INVALIDARG and nothing is written.
template <typename T>
HRESULT CopyOut(const T& value, T* out) {
  if (!out) return E_INVALIDARG;
  *out = value;
  return S_OK;
}

// Logs which method was reached, so calls to the unsupported parts of the interfaces show up in
// the log.
HRESULT NotImplemented(const char* method) {
  LOG(ERROR) << "Reached unimplemented COM method: " << method;
  return E_NOTIMPL;
}

// The remaining time in whole milliseconds, of which the low 32 bits are
// reported; -1 without an estimate.
LONG RemainingMs(const std::optional<base::TimeDelta>& remaining) {
  if (!remaining) return -1;
  // The int64 extremes, which an unbounded duration gives, are passed on unchanged instead of
  // being divided. The maximum's low 32 bits are all ones, so it reads as -1. A finite estimate of
  // 2.5 s, that is 2,500,000 us, reads as 2500.
  const int64_t us = remaining->InMicroseconds();
  const int64_t ms = us == std::numeric_limits<int64_t>::max() ||
                             us == std::numeric_limits<int64_t>::min()
                         ? us
                         : us / 1000;
  return static_cast<LONG>(static_cast<uint32_t>(ms));
}

// Maps one service report to a legacy state value. For kUpdateAvailable the order of tests
// matters: a requested download shows ready-to-install first, then a check still running without a
// result shows checking, and only otherwise does it show update-available. kUpdated and kNoUpdate
// keep showing the in-progress value until the call's result is stored.
LONG StateValue(State state, bool has_result, LegacyCall running_call,
                bool download_requested) {
  switch (state) {
    case State::kUnknown:
    case State::kNotStarted:
      return static_cast<LONG>(LegacyState::kLegacyInitial);
    case State::kCheckingForUpdates:
      return static_cast<LONG>(LegacyState::kLegacyChecking);
    case State::kUpdateAvailable:
      if (download_requested) {
        return static_cast<LONG>(LegacyState::kLegacyReadyToInstall);
      }
      if (running_call == LegacyCall::kCheckForUpdateCall && !has_result) {
        return static_cast<LONG>(LegacyState::kLegacyChecking);
      }
      return static_cast<LONG>(LegacyState::kLegacyUpdateAvailable);
    case State::kDownloading:
      return static_cast<LONG>(LegacyState::kLegacyDownloading);
    case State::kInstalling:
      return static_cast<LONG>(LegacyState::kLegacyInstalling);
    case State::kUpdated:
      return static_cast<LONG>(has_result ? LegacyState::kLegacyInstallComplete
                                          : LegacyState::kLegacyInstalling);
    case State::kNoUpdate:
      return static_cast<LONG>(has_result ? LegacyState::kLegacyNoUpdate
                                          : LegacyState::kLegacyChecking);
    case State::kUpdateError:
      return static_cast<LONG>(LegacyState::kLegacyError);
    case State::kDecompressing:
      return static_cast<LONG>(LegacyState::kLegacyExtracting);
    case State::kPatching:
      return static_cast<LONG>(LegacyState::kLegacyApplyingPatch);
  }
  // Reached by a state value that no case names, which maps to the initial value.
  return static_cast<LONG>(LegacyState::kLegacyInitial);
}

// Returns the object's IDispatch through QueryInterface, which adds the reference that the caller
// receives.
template <typename T>
HRESULT QueryDispatch(const ComPtr<T>& object, IDispatch** out) {
  return object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(out));
}

HRESULT MakeVersionObject(const std::wstring& version, IDispatch** out) {
  ComPtr<AppVersionWebImpl> made;
  const HRESULT hr =
      base::win::MakeAndInitialize<AppVersionWebImpl>(&made, version);
  if (FAILED(hr)) return hr;
  return QueryDispatch(made, out);
}

// A null string from COM is read as empty.
std::wstring ToWide(const wchar_t* text) {
  return text ? std::wstring(text) : std::wstring();
}

// The registration of an app that persisted data and the registry do not
// know yet; whether it was made. Main sequence.
bool PreRegisterApp(const std::string& app_id, const std::string& brand_code,
                    const std::string& ap) {
  const base::RefPtr<Configurator>& config = GetAppServerSingleton()->config();
  // Without a configurator nothing is registered, and false keeps the destructor from trying a
  // clean-up.
  if (!config) return false;
  base::RefPtr<PersistedData> persisted_data = config->GetPersistedData();
  RegistrationRequest request;
  request.app_id = app_id;
  request.ap = ap;
  bool new_install = false;
  // Only an app with no valid stored version gets the brand code and the placeholder version; an
  // app already known is re-registered with just its id and ap.
  if (!persisted_data->GetProductVersion(app_id).IsValid()) {
    new_install = true;
    request.brand_code = brand_code;
    request.version = kPreRegisteredVersion;
  }
  persisted_data->RegisterApp(request);
  return new_install;
}

// Main sequence: removes a registration that no install completed.
bool UnregisterIfNotInstalled(const std::string& app_id) {
  const base::RefPtr<Configurator>& config = GetAppServerSingleton()->config();
  if (!config) return false;
  base::RefPtr<PersistedData> persisted_data = config->GetPersistedData();
  const base::Version version = persisted_data->GetProductVersion(app_id);
  // A real version stored by a completed install keeps the registration; only a missing or
  // placeholder version removes it. The result only answers RunOnMainSequenceAndWait and is false
  // only without a configurator.
  if (!version.IsValid() ||
      version.CompareTo(
          base::Version::ConstructFromString(kPreRegisteredVersion)) == 0) {
    persisted_data->RemoveApp(app_id);
  }
  return true;
}

// Each pair joins a scope-specific interface id to its shared base; every constructor below passes
// its user list and its system list to IDispatchImpl.
const IidPair kCurrentStateUserIids[] = {
    {__uuidof(ICurrentStateUser), __uuidof(ICurrentState)}};
const IidPair kCurrentStateSystemIids[] = {
    {__uuidof(ICurrentStateSystem), __uuidof(ICurrentState)}};
const IidPair kAppVersionUserIids[] = {
    {__uuidof(IAppVersionWebUser), __uuidof(IAppVersionWeb)}};
const IidPair kAppVersionSystemIids[] = {
    {__uuidof(IAppVersionWebSystem), __uuidof(IAppVersionWeb)}};
const IidPair kAppUserIids[] = {{__uuidof(IAppWebUser), __uuidof(IAppWeb)}};
const IidPair kAppSystemIids[] = {{__uuidof(IAppWebSystem), __uuidof(IAppWeb)}};
const IidPair kBundleUserIids[] = {
    {__uuidof(IAppBundleWebUser), __uuidof(IAppBundleWeb)}};
const IidPair kBundleSystemIids[] = {
    {__uuidof(IAppBundleWebSystem), __uuidof(IAppBundleWeb)}};
const IidPair kUpdate3WebUserIids[] = {
    {__uuidof(IPendraUpdate3WebUser), __uuidof(IPendraUpdate3Web)}};
const IidPair kUpdate3WebSystemIids[] = {
    {__uuidof(IPendraUpdate3WebSystem), __uuidof(IPendraUpdate3Web)}};

}  // namespace

// Each call adds a sample to both samplers, so every poll of get_currentState feeds the
// remaining-time estimates. Byte counts keep only their low 32 bits; a count of -1 reads as
// 0xFFFFFFFF. Install progress is sampled against a total of 100. Fields that are not set here
// keep LegacyCurrentState's defaults.
LegacyCurrentState MakeLegacyCurrentState(
    const std::optional<UpdateService::UpdateState>& state, bool has_result,
    LegacyCall running_call, bool download_requested,
    ProgressSampler& download_sampler, ProgressSampler& install_sampler) {
  LegacyCurrentState values;
  if (state) {
    values.state_value =
        StateValue(state->state, has_result, running_call, download_requested);
    values.available_version = base::Utf8ToWide(state->next_version);
    values.bytes_downloaded =
        static_cast<ULONG>(static_cast<uint32_t>(state->downloaded_bytes));
    values.total_bytes_to_download =
        static_cast<ULONG>(static_cast<uint32_t>(state->total_bytes));
    download_sampler.AddSample(values.bytes_downloaded);
    values.download_time_remaining_ms = RemainingMs(
        download_sampler.GetRemainingTime(values.total_bytes_to_download));
    values.install_progress = state->install_progress;
    install_sampler.AddSample(values.install_progress);
    values.install_time_remaining_ms =
        RemainingMs(install_sampler.GetRemainingTime(100));
    values.error_code = state->error_code;
    values.extra_code1 = state->extra_code1;
    values.completion_message = base::Utf8ToWide(state->installer_text);
    values.installer_result_code = state->error_code;
    values.installer_result_extra_code1 = state->extra_code1;
    values.post_install_launch_command_line =
        base::Utf8ToWide(state->installer_cmd_line);
  } else if (has_result) {
    // A call refused before any state, or a server without a service.
    values.state_value = static_cast<LONG>(LegacyState::kLegacyError);
    // With no report, -1 stands in both error codes so a caller sees a failure code alongside the
    // error state.
    values.error_code = -1;
    values.installer_result_code = -1;
  }
  return values;
}

// CurrentStateImpl.

CurrentStateImpl::CurrentStateImpl()
    : IDispatchImpl(kCurrentStateUserIids, kCurrentStateSystemIids) {}

// Keeps a copy of the values; later reports do not change this object, so a caller polls
// get_currentState again for newer values.
HRESULT CurrentStateImpl::RuntimeClassInitialize(
    const LegacyCurrentState& values) {
  VLOG(2) << "RuntimeClassInitialize";
  values_ = values;
  return S_OK;
}

HRESULT CurrentStateImpl::get_stateValue(LONG* value) {
  return CopyOut(values_.state_value, value);
}
HRESULT CurrentStateImpl::get_availableVersion(BSTR* value) {
  return NewBstr(values_.available_version, value);
}
HRESULT CurrentStateImpl::get_bytesDownloaded(ULONG* value) {
  return CopyOut(values_.bytes_downloaded, value);
}
HRESULT CurrentStateImpl::get_totalBytesToDownload(ULONG* value) {
  return CopyOut(values_.total_bytes_to_download, value);
}
HRESULT CurrentStateImpl::get_downloadTimeRemainingMs(LONG* value) {
  return CopyOut(values_.download_time_remaining_ms, value);
}
HRESULT CurrentStateImpl::get_nextRetryTime(ULONGLONG* value) {
  return CopyOut(values_.next_retry_time, value);
}
HRESULT CurrentStateImpl::get_installProgress(LONG* value) {
  return CopyOut(values_.install_progress, value);
}
HRESULT CurrentStateImpl::get_installTimeRemainingMs(LONG* value) {
  return CopyOut(values_.install_time_remaining_ms, value);
}
HRESULT CurrentStateImpl::get_isCanceled(VARIANT_BOOL* value) {
  return CopyOut(values_.is_canceled, value);
}
HRESULT CurrentStateImpl::get_errorCode(LONG* value) {
  return CopyOut(values_.error_code, value);
}
HRESULT CurrentStateImpl::get_extraCode1(LONG* value) {
  return CopyOut(values_.extra_code1, value);
}
HRESULT CurrentStateImpl::get_completionMessage(BSTR* value) {
  return NewBstr(values_.completion_message, value);
}
HRESULT CurrentStateImpl::get_installerResultCode(LONG* value) {
  return CopyOut(values_.installer_result_code, value);
}
HRESULT CurrentStateImpl::get_installerResultExtraCode1(LONG* value) {
  return CopyOut(values_.installer_result_extra_code1, value);
}
HRESULT CurrentStateImpl::get_postInstallLaunchCommandLine(BSTR* value) {
  return NewBstr(values_.post_install_launch_command_line, value);
}
HRESULT CurrentStateImpl::get_postInstallUrl(BSTR* value) {
  return NewBstr(values_.post_install_url, value);
}
HRESULT CurrentStateImpl::get_postInstallAction(LONG* value) {
  return CopyOut(values_.post_install_action, value);
}

// AppVersionWebImpl.

AppVersionWebImpl::AppVersionWebImpl()
    : IDispatchImpl(kAppVersionUserIids, kAppVersionSystemIids) {}

// Holds the version text given at creation; get_version returns it as a new BSTR.
HRESULT AppVersionWebImpl::RuntimeClassInitialize(const std::wstring& version) {
  VLOG(2) << "RuntimeClassInitialize";
  version_ = version;
  return S_OK;
}

HRESULT AppVersionWebImpl::get_version(BSTR* version) {
  return NewBstr(version_, version);
}
HRESULT AppVersionWebImpl::get_packageCount(long*) {
  return NotImplemented("get_packageCount");
}
HRESULT AppVersionWebImpl::get_packageWeb(long, IDispatch**) {
  return NotImplemented("get_packageWeb");
}

// AppWebImpl.

AppWebImpl::AppWebImpl()
    : IDispatchImpl(kAppUserIids, kAppSystemIids),
      sequenced_runner_(base::CreatePoolSequencedTaskRunner(
          base::TaskTraits().WithMayBlock())),
      download_sampler_(kSampleWindow, kMinimumSampleRange),
      install_sampler_(kSampleWindow, kMinimumSampleRange) {}

// Only an app that pre-registered a new install cleans up. The clean-up runs on the main sequence:
// inline when released there, otherwise after a wait that can time out, in which case the
// registration is left in place.
AppWebImpl::~AppWebImpl() {
  VLOG(1) << "~AppWebImpl: new_install_: " << new_install_;
  if (!new_install_) return;
  // Released on the main sequence the clean-up runs there at once.
  RunOnMainSequenceAndWait<bool>(base::BindOnce(
      [](std::string app_id) -> std::optional<bool> {
        return UnregisterIfNotInstalled(app_id);
      },
      app_id_));
}

// The admin check comes first, so a refused install changes no registry or persisted data. Updates
// only store their fields. An install whose Clients key already has a "pv" value is treated as
// registered and only gets its ap written; any other install is pre-registered on the main
// sequence, and getting no answer from there gives E_FAIL.
HRESULT AppWebImpl::RuntimeClassInitialize(
    bool is_install, const wchar_t* app_id, const wchar_t* brand_code,
    const wchar_t* ap, const wchar_t* language,
    UpdateService::PolicySameVersionUpdate policy_same_version_update) {
  VLOG(2) << "RuntimeClassInitialize";
  if (is_install && FAILED(LegacyAdminCheck())) {
    VLOG(1) << "RuntimeClassInitialize: admin rights required for installs";
    return E_ACCESSDENIED;
  }
  const std::wstring app_id_wide = ToWide(app_id);
  if (app_id_wide.empty()) {
    VLOG(1) << "RuntimeClassInitialize: refusing to handle an empty app_id.";
    return E_INVALIDARG;
  }
  is_install_ = is_install;
  app_id_ = base::WideToUtf8(app_id_wide);
  brand_code_ = base::WideToUtf8(ToWide(brand_code));
  ap_ = base::WideToUtf8(ToWide(ap));
  language_ = base::WideToUtf8(ToWide(language));
  policy_same_version_update_ = policy_same_version_update;
  if (!is_install_) {
    VLOG(2) << "RuntimeClassInitialize: !is_install_, app not pre-registered";
    return S_OK;
  }

  const HKEY root = ScopeToRegistryRoot(GetUpdaterScopeForCurrentProcess());
  base::win::RegistryKey clients(root, (kClientsKey + app_id_wide).c_str(),
                                 AddWow6432Flag(KEY_QUERY_VALUE));
  if (clients.Valid() && clients.HasValue(L"pv")) {
    VLOG(2) << "RuntimeClassInitialize: app is already registered";
    if (!ap_.empty()) {
      WriteRegistryString(root, kClientStateKey + app_id_wide, L"ap",
                          base::Utf8ToWide(ap_));
    }
    return S_OK;
  }
  // The task holds a reference to this object, so the object outlives the task even when the wait
  // gives up first.
  const std::optional<bool> new_install =
      RunOnMainSequenceAndWait<bool>(base::BindOnce(
          [](ComPtr<AppWebImpl>, std::string app_id, std::string brand_code,
             std::string ap) -> std::optional<bool> {
            return PreRegisterApp(app_id, brand_code, ap);
          },
          ComPtr<AppWebImpl>(this), app_id_, brand_code_, ap_));
  if (!new_install) return E_FAIL;
  // True only when PreRegisterApp made a new registration, so the destructor never removes a
  // registration that existed before.
  new_install_ = *new_install;
  VLOG(2) << "RuntimeClassInitialize: new_install_: " << new_install_;
  return S_OK;
}

// Returns as soon as the call is posted; progress and the outcome are read later through
// get_currentState.
HRESULT AppWebImpl::CheckForUpdate() {
  VLOG(2) << "CheckForUpdate";
  StartServiceCall(LegacyCall::kCheckForUpdateCall);
  return S_OK;
}

HRESULT AppWebImpl::UpdateOrInstall() {
  VLOG(2) << "UpdateOrInstall";
  StartServiceCall(LegacyCall::kUpdateOrInstallCall);
  return S_OK;
}

// Only sets a flag: install() does the download. The flag makes an available update read as
// ready-to-install.
void AppWebImpl::SetDownloadRequested() {
  base::AutoLock hold(lock_);
  download_requested_ = true;
}

// The running call is recorded under lock_ before anything is posted, so get_currentState maps the
// reports with this call. Each callback holds a reference to the app and posts the storing to the
// app's sequenced runner, which keeps reports in the order the service sent them.
void AppWebImpl::StartServiceCall(LegacyCall call) {
  {
    base::AutoLock hold(lock_);
    running_call_ = call;
  }
  ComPtr<AppWebImpl> self(this);
  // Reports reach the app's own sequence in the order the service made
  // them; each holds the app until it is stored.
  UpdateService::StateChangeCallback state_update = base::BindRepeating(
      [](ComPtr<AppWebImpl> app, const UpdateService::UpdateState& state) {
        AppServerPostRpcTaskOnRunner(
            app->sequenced_runner_,
            base::BindOnce(
                [](ComPtr<AppWebImpl> app, UpdateService::UpdateState state,
                   base::OnceClosure end) {
                  {
                    base::AutoLock hold(app->lock_);
                    app->state_update_ = std::move(state);
                  }
                  // The app's reference is dropped before end runs, so the task releases the app
                  // before it reports its end.
                  app.Reset();
                  std::move(end).Run();
                },
                app, state));
      },
      self);
  UpdateService::Callback completion = base::BindOnce(
      [](ComPtr<AppWebImpl> app, UpdateService::Result result) {
        AppServerPostRpcTaskOnRunner(
            app->sequenced_runner_,
            base::BindOnce(
                [](ComPtr<AppWebImpl> app, UpdateService::Result result,
                   base::OnceClosure end) {
                  {
                    base::AutoLock hold(app->lock_);
                    app->result_ = result;
                  }
                  app.Reset();
                  std::move(end).Run();
                },
                app, result));
      },
      self);
  // The service call itself runs as an RPC task, with its own reference keeping the app alive
  // until it starts.
  AppServerPostRpcTask(base::BindOnce(
      [](ComPtr<AppWebImpl> app, LegacyCall call,
         UpdateService::StateChangeCallback state_update,
         UpdateService::Callback completion) {
        app->RunServiceCall(call, std::move(state_update),
                            std::move(completion));
      },
      self, call, std::move(state_update), std::move(completion)));
}

// Without a service the callback gets kServiceStopped at once; the stored result with no report
// then reads as an error. The index is copied under its own lock when the call runs, so a later
// put does not affect a call already started. A check ignores the index. An install sends a
// registration with the placeholder version and no client install data.
void AppWebImpl::RunServiceCall(LegacyCall call,
                                UpdateService::StateChangeCallback state_update,
                                UpdateService::Callback callback) {
  base::RefPtr<UpdateService> service =
      GetAppServerSingleton()->update_service();
  if (!service) {
    std::move(callback).Run(UpdateService::Result::kServiceStopped);
    return;
  }
  std::string install_data_index;
  {
    base::AutoLock hold(index_lock_);
    install_data_index = install_data_index_;
  }
  if (call == LegacyCall::kCheckForUpdateCall) {
    VLOG(2) << "CheckForUpdateImpl";
    service->CheckForUpdate(app_id_, UpdateService::Priority::kForeground,
                            policy_same_version_update_, language_,
                            std::move(state_update), std::move(callback));
  } else if (!is_install_) {
    service->Update(app_id_, install_data_index,
                    UpdateService::Priority::kForeground,
                    policy_same_version_update_, language_,
                    std::move(state_update), std::move(callback));
  } else {
    RegistrationRequest request;
    request.app_id = app_id_;
    request.brand_code = brand_code_;
    request.ap = ap_;
    request.version = kPreRegisteredVersion;
    service->Install(request, /*client_install_data=*/"", install_data_index,
                     UpdateService::Priority::kForeground, language_,
                     std::move(state_update), std::move(callback));
  }
}

HRESULT AppWebImpl::get_appId(BSTR* app_id) {
  return NewBstr(base::Utf8ToWide(app_id_), app_id);
}

HRESULT AppWebImpl::get_currentVersionWeb(IDispatch** current) {
  if (!current) return E_INVALIDARG;
  // Reads the stored version on the main sequence through a PersistedData made from the prefs. No
  // prefs, an invalid version or no answer in time gives E_FAIL.
  const std::optional<base::Version> version =
      RunOnMainSequenceAndWait<base::Version>(base::BindOnce(
          [](std::string app_id) -> std::optional<base::Version> {
            const base::RefPtr<UpdaterPrefs>& prefs =
                GetAppServerSingleton()->prefs();
            if (!prefs) return std::nullopt;
            const base::Version version =
                base::MakeRefCounted<PersistedData>(
                    GetUpdaterScopeForCurrentProcess(), prefs->GetPrefService(),
                    nullptr)
                    ->GetProductVersion(app_id);
            if (!version.IsValid()) return std::nullopt;
            return version;
          },
          app_id_));
  if (!version) return E_FAIL;
  return MakeVersionObject(base::Utf8ToWide(version->GetString()), current);
}

// E_FAIL before the first report or when the reported next version does not parse; the text is
// copied under lock_ and the object is made outside it.
HRESULT AppWebImpl::get_nextVersionWeb(IDispatch** next) {
  if (!next) return E_INVALIDARG;
  std::string next_version;
  {
    base::AutoLock hold(lock_);
    if (!state_update_) return E_FAIL;
    next_version = state_update_->next_version;
  }
  if (!base::Version::ConstructFromString(next_version).IsValid())
    return E_FAIL;
  return MakeVersionObject(base::Utf8ToWide(next_version), next);
}

HRESULT AppWebImpl::get_command(BSTR command_id, IDispatch** command) {
  // The command id must be a non-null string within kMaxStringLength, and the output must be
  // non-null; the command object is made for the process's scope.
  if (!ToRequiredUtf8(command_id, kMaxStringLength) || !command) {
    return E_INVALIDARG;
  }
  ComPtr<AppCommandWebImpl> made;
  const HRESULT hr = base::win::MakeAndInitialize<AppCommandWebImpl>(
      &made, GetUpdaterScopeForCurrentProcess(), base::Utf8ToWide(app_id_),
      std::wstring(command_id),
      base::BindRepeating(&AppCommandWebImpl::SendPing));
  if (FAILED(hr)) return hr;
  return QueryDispatch(made, command);
}

// Returns S_OK before the cancel runs; the posted task does nothing if the service is gone by
// then.
HRESULT AppWebImpl::cancel() {
  VLOG(2) << "cancel";
  AppServerPostRpcTask(base::BindOnce(
      [](std::string app_id) {
        base::RefPtr<UpdateService> service =
            GetAppServerSingleton()->update_service();
        if (service) service->CancelInstalls(app_id);
      },
      app_id_));
  return S_OK;
}

// The report, the result, the running call, the download flag and both samplers are read and the
// samplers updated under one hold of lock_, which the report tasks also take; the object is made
// outside the lock.
HRESULT AppWebImpl::get_currentState(IDispatch** current_state) {
  if (!current_state) return E_INVALIDARG;
  LegacyCurrentState values;
  {
    base::AutoLock hold(lock_);
    values = MakeLegacyCurrentState(state_update_, result_.has_value(),
                                    running_call_, download_requested_,
                                    download_sampler_, install_sampler_);
  }
  ComPtr<CurrentStateImpl> made;
  const HRESULT hr =
      base::win::MakeAndInitialize<CurrentStateImpl>(&made, values);
  if (FAILED(hr)) return hr;
  return QueryDispatch(made, current_state);
}

HRESULT AppWebImpl::launch() { return NotImplemented("launch"); }
HRESULT AppWebImpl::uninstall() { return NotImplemented("uninstall"); }

HRESULT AppWebImpl::get_serverInstallDataIndex(BSTR* index) {
  if (!index) return E_INVALIDARG;
  base::AutoLock hold(index_lock_);
  return NewBstr(base::Utf8ToWide(install_data_index_), index);
}

// Copies the BSTR by its stored length, so text past an embedded null is kept. The value is read
// when the service call runs.
HRESULT AppWebImpl::put_serverInstallDataIndex(BSTR index) {
  if (!index) return E_INVALIDARG;
  base::AutoLock hold(index_lock_);
  install_data_index_ =
      base::WideToUtf8(std::wstring(index, ::SysStringLen(index)));
  return S_OK;
}

// AppBundleWebImpl.

AppBundleWebImpl::AppBundleWebImpl()
    : IDispatchImpl(kBundleUserIids, kBundleSystemIids) {}

AppBundleWebImpl::~AppBundleWebImpl() = default;

// All strings are checked before the lock is taken; brand code, language and ap may be null. A
// bundle holds at most one app, so a second create gives E_UNEXPECTED. The app is made while lock_
// is held, including its wait for pre-registration on the main sequence.
HRESULT AppBundleWebImpl::createApp(BSTR app_guid, BSTR brand_code,
                                    BSTR language, BSTR ap) {
  VLOG(2) << "createApp";
  const std::optional<std::string> app_id =
      ToRequiredUtf8(app_guid, kMaxStringLength);
  if (!app_id || !ToOptionalUtf8(brand_code, kMaxStringLength) ||
      !ToOptionalUtf8(language, kMaxLanguageLength) ||
      !ToOptionalUtf8(ap, kMaxStringLength)) {
    return E_INVALIDARG;
  }
  // The id names the app's registry keys and folders: one that the update
  // service would refuse to store must not be registered here either.
  if (!IsAppIdSafeToStore(*app_id)) return E_INVALIDARG;
  base::AutoLock hold(lock_);
  if (app_) return E_UNEXPECTED;
  ComPtr<AppWebImpl> app;
  const HRESULT hr = base::win::MakeAndInitialize<AppWebImpl>(
      &app, /*is_install=*/true, app_guid, brand_code, ap, language,
      UpdateService::PolicySameVersionUpdate::kAllowed);
  if (FAILED(hr)) return hr;
  app_ = std::move(app);
  return S_OK;
}

// Only the id is checked, since an update registers nothing; same-version updates are not allowed
// here, unlike for installs.
HRESULT AppBundleWebImpl::createInstalledApp(BSTR app_id) {
  VLOG(2) << "createInstalledApp";
  if (!ToRequiredUtf8(app_id, kMaxStringLength)) return E_INVALIDARG;
  base::AutoLock hold(lock_);
  if (app_) return E_UNEXPECTED;
  ComPtr<AppWebImpl> app;
  const HRESULT hr = base::win::MakeAndInitialize<AppWebImpl>(
      &app, /*is_install=*/false, app_id, nullptr, nullptr, nullptr,
      UpdateService::PolicySameVersionUpdate::kNotAllowed);
  if (FAILED(hr)) return hr;
  app_ = std::move(app);
  return S_OK;
}

HRESULT AppBundleWebImpl::createAllInstalledApps() {
  return NotImplemented("createAllInstalledApps");
}
HRESULT AppBundleWebImpl::get_displayLanguage(BSTR*) {
  return NotImplemented("get_displayLanguage");
}
// The language and the parent window are accepted and ignored.
HRESULT AppBundleWebImpl::put_displayLanguage(BSTR) { return S_OK; }
HRESULT AppBundleWebImpl::put_parentHWND(ULONG_PTR) { return S_OK; }
HRESULT AppBundleWebImpl::get_length(int*) {
  return NotImplemented("get_length");
}

// Arguments are checked before the lock, so a bad index or a null output gives E_INVALIDARG even
// when no app exists.
HRESULT AppBundleWebImpl::get_appWeb(int index, IDispatch** app_web) {
  if (index != 0 || !app_web) return E_INVALIDARG;
  base::AutoLock hold(lock_);
  if (!app_) return E_UNEXPECTED;
  return QueryDispatch(app_, app_web);
}

// Nothing to prepare: the app is made by createApp or createInstalledApp.
HRESULT AppBundleWebImpl::initialize() { return S_OK; }

HRESULT AppBundleWebImpl::checkForUpdate() {
  VLOG(2) << "checkForUpdate";
  base::AutoLock hold(lock_);
  if (!app_) return E_UNEXPECTED;
  return app_->CheckForUpdate();
}

// Only marks the app; the download happens as part of install().
HRESULT AppBundleWebImpl::download() {
  VLOG(1) << "`install()` implements the download: download";
  base::AutoLock hold(lock_);
  if (!app_) return E_UNEXPECTED;
  app_->SetDownloadRequested();
  return S_OK;
}

HRESULT AppBundleWebImpl::install() {
  VLOG(2) << "install";
  base::AutoLock hold(lock_);
  if (!app_) return E_UNEXPECTED;
  return app_->UpdateOrInstall();
}

HRESULT AppBundleWebImpl::pause() { return NotImplemented("pause"); }
HRESULT AppBundleWebImpl::resume() { return NotImplemented("resume"); }

HRESULT AppBundleWebImpl::cancel() {
  VLOG(2) << "cancel";
  base::AutoLock hold(lock_);
  if (!app_) return E_UNEXPECTED;
  return app_->cancel();
}

HRESULT AppBundleWebImpl::downloadPackage(BSTR, BSTR) {
  return NotImplemented("downloadPackage");
}
HRESULT AppBundleWebImpl::get_currentState(VARIANT*) {
  return NotImplemented("get_currentState");
}

// Update3WebImpl.

Update3WebImpl::Update3WebImpl()
    : IDispatchImpl(kUpdate3WebUserIids, kUpdate3WebSystemIids) {}

// The output is cleared before anything is made, so a failure leaves it null. The bundle starts
// empty and is returned through its IDispatch after the caller's process is logged.
HRESULT Update3WebImpl::createAppBundleWeb(IDispatch** app_bundle_web) {
  VLOG(2) << "createAppBundleWeb";
  if (!app_bundle_web) return E_INVALIDARG;
  *app_bundle_web = nullptr;
  ComPtr<AppBundleWebImpl> bundle(new (std::nothrow) AppBundleWebImpl());
  if (!bundle) return E_OUTOFMEMORY;
  LogComCallerProcess("updater::AppBundleWebImpl::RuntimeClassInitialize");
  return QueryDispatch(bundle, app_bundle_web);
}

}  // namespace updater
