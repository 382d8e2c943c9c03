#ifndef UPDATER_APP_SERVER_WIN_LEGACY_UPDATE3WEB_H_
#define UPDATER_APP_SERVER_WIN_LEGACY_UPDATE3WEB_H_

// The legacy on-demand interface: a client makes the on-demand class
// (`Update3WebImpl`), asks it for a bundle (`AppBundleWebImpl`), adds one
// app to it (`AppWebImpl`, by `createApp` to install or by
// `createInstalledApp` to update), starts a check or an install on the
// bundle, and polls the app's `currentState`, a snapshot object
// (`CurrentStateImpl`) whose `stateValue` is one of the legacy state
// numbers below. Versions come as `AppVersionWebImpl` objects.
//
// The update service does the work on the server's main sequence; the app
// only starts its calls, stores the last state and the last result they
// report (on a sequence of its own, under its lock) and maps them to the
// legacy values when read. An app that `createApp` registered for the
// install (version "0.0.0.0") is unregistered again when the object goes
// before an install stored a real version.
//
// Everything the server cannot serve answers E_NOTIMPL; refused arguments
// answer E_INVALIDARG before anything is posted.

#include <windows.h>

#include <oaidl.h>

#include <optional>
#include <string>

#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "base/task/sequenced_task_runner.h"
#include "base/time/time.h"
#include "updater/app/server/win/dispatch_impl.h"
#include "updater/app/server/win/idl/updater_idl.h"
#include "updater/update_service.h"
#include "updater/util/progress_sampler.h"

namespace updater {

// The legacy state numbers; no other is reported.
enum class LegacyState : LONG {
  kLegacyInitial = 1,
  kLegacyChecking = 3,
  kLegacyUpdateAvailable = 4,
  kLegacyDownloading = 7,
  kLegacyExtracting = 9,
  kLegacyApplyingPatch = 10,
  kLegacyReadyToInstall = 11,
  kLegacyInstalling = 13,
  kLegacyInstallComplete = 14,
  kLegacyNoUpdate = 16,
  kLegacyError = 17,
};

// The kind of the call an app started last.
enum class LegacyCall : int32_t {
  kNoCall = 0,
  kCheckForUpdateCall = 1,
  kUpdateOrInstallCall = 2,
};

// The seventeen values of `ICurrentState`, at their start values.
struct LegacyCurrentState {
  LONG state_value = static_cast<LONG>(LegacyState::kLegacyInitial);
  std::wstring available_version;
  ULONG bytes_downloaded = 0;
  ULONG total_bytes_to_download = 0;
  LONG download_time_remaining_ms = -1;
  ULONGLONG next_retry_time = ~0ULL;
  LONG install_progress = -1;
  LONG install_time_remaining_ms = -1;
  VARIANT_BOOL is_canceled = VARIANT_FALSE;
  LONG error_code = 0;
  LONG extra_code1 = 0;
  std::wstring completion_message;
  LONG installer_result_code = 0;
  LONG installer_result_extra_code1 = 0;
  std::wstring post_install_launch_command_line;
  std::wstring post_install_url;
  LONG post_install_action = 0;
};

// What an app's stored state and result read as now; feeds the samplers
// with the state's progress.
LegacyCurrentState MakeLegacyCurrentState(
    const std::optional<UpdateService::UpdateState>& state, bool has_result,
    LegacyCall running_call, bool download_requested,
    ProgressSampler& download_sampler, ProgressSampler& install_sampler);

// The admin check of installs: `CheckCOMCallerAdmin`, from a file of its own
// (legacy_admin_check.cc) that test programs replace at link time, since
// Wine's callers are always administrators.
HRESULT LegacyAdminCheck();

class CurrentStateImpl : public IDispatchImpl<ICurrentState> {
 public:
  CurrentStateImpl();
  HRESULT RuntimeClassInitialize(const LegacyCurrentState& values);

  IFACEMETHODIMP get_stateValue(LONG* value) override;
  IFACEMETHODIMP get_availableVersion(BSTR* value) override;
  IFACEMETHODIMP get_bytesDownloaded(ULONG* value) override;
  IFACEMETHODIMP get_totalBytesToDownload(ULONG* value) override;
  IFACEMETHODIMP get_downloadTimeRemainingMs(LONG* value) override;
  IFACEMETHODIMP get_nextRetryTime(ULONGLONG* value) override;
  IFACEMETHODIMP get_installProgress(LONG* value) override;
  IFACEMETHODIMP get_installTimeRemainingMs(LONG* value) override;
  IFACEMETHODIMP get_isCanceled(VARIANT_BOOL* value) override;
  IFACEMETHODIMP get_errorCode(LONG* value) override;
  IFACEMETHODIMP get_extraCode1(LONG* value) override;
  IFACEMETHODIMP get_completionMessage(BSTR* value) override;
  IFACEMETHODIMP get_installerResultCode(LONG* value) override;
  IFACEMETHODIMP get_installerResultExtraCode1(LONG* value) override;
  IFACEMETHODIMP get_postInstallLaunchCommandLine(BSTR* value) override;
  IFACEMETHODIMP get_postInstallUrl(BSTR* value) override;
  IFACEMETHODIMP get_postInstallAction(LONG* value) override;

 private:
  ~CurrentStateImpl() override = default;

  LegacyCurrentState values_;
};

class AppVersionWebImpl : public IDispatchImpl<IAppVersionWeb> {
 public:
  AppVersionWebImpl();
  HRESULT RuntimeClassInitialize(const std::wstring& version);

  IFACEMETHODIMP get_version(BSTR* version) override;
  IFACEMETHODIMP get_packageCount(long* count) override;
  IFACEMETHODIMP get_packageWeb(long index, IDispatch** package) override;

 private:
  ~AppVersionWebImpl() override = default;

  std::wstring version_;
};

class AppWebImpl : public IDispatchImpl<IAppWeb> {
 public:
  AppWebImpl();

  // Null texts are empty. Installs need an administrator (system scope)
  // and register an app that is not registered yet.
  HRESULT RuntimeClassInitialize(
      bool is_install, const wchar_t* app_id, const wchar_t* brand_code,
      const wchar_t* ap, const wchar_t* language,
      UpdateService::PolicySameVersionUpdate policy_same_version_update);

  // What the bundle starts; both only post and answer S_OK.
  HRESULT CheckForUpdate();
  HRESULT UpdateOrInstall();
  void SetDownloadRequested();

  IFACEMETHODIMP get_appId(BSTR* app_id) override;
  IFACEMETHODIMP get_currentVersionWeb(IDispatch** current) override;
  IFACEMETHODIMP get_nextVersionWeb(IDispatch** next) override;
  IFACEMETHODIMP get_command(BSTR command_id, IDispatch** command) override;
  IFACEMETHODIMP cancel() override;
  IFACEMETHODIMP get_currentState(IDispatch** current_state) override;
  IFACEMETHODIMP launch() override;
  IFACEMETHODIMP uninstall() override;
  IFACEMETHODIMP get_serverInstallDataIndex(BSTR* index) override;
  IFACEMETHODIMP put_serverInstallDataIndex(BSTR index) override;

 private:
  ~AppWebImpl() override;

  void StartServiceCall(LegacyCall call);
  void RunServiceCall(LegacyCall call,
                      UpdateService::StateChangeCallback state_update,
                      UpdateService::Callback callback);

  const base::RefPtr<base::SequencedTaskRunner> sequenced_runner_;
  bool new_install_ = false;
  bool is_install_ = false;
  std::string app_id_;
  std::string brand_code_;
  std::string ap_;
  std::string language_;
  base::Lock index_lock_;
  std::string install_data_index_;  // Guarded by `index_lock_`.
  UpdateService::PolicySameVersionUpdate policy_same_version_update_ =
      UpdateService::PolicySameVersionUpdate::kNotAllowed;

  base::Lock lock_;
  // Guarded by `lock_`.
  bool download_requested_ = false;
  ProgressSampler download_sampler_;
  ProgressSampler install_sampler_;
  std::optional<UpdateService::UpdateState> state_update_;
  std::optional<UpdateService::Result> result_;
  LegacyCall running_call_ = LegacyCall::kNoCall;
};

class AppBundleWebImpl : public IDispatchImpl<IAppBundleWeb> {
 public:
  AppBundleWebImpl();

  IFACEMETHODIMP createApp(BSTR app_guid, BSTR brand_code, BSTR language,
                           BSTR ap) override;
  IFACEMETHODIMP createInstalledApp(BSTR app_id) override;
  IFACEMETHODIMP createAllInstalledApps() override;
  IFACEMETHODIMP get_displayLanguage(BSTR* language) override;
  IFACEMETHODIMP put_displayLanguage(BSTR language) override;
  IFACEMETHODIMP put_parentHWND(ULONG_PTR hwnd) override;
  IFACEMETHODIMP get_length(int* length) override;
  IFACEMETHODIMP get_appWeb(int index, IDispatch** app_web) override;
  IFACEMETHODIMP initialize() override;
  IFACEMETHODIMP checkForUpdate() override;
  IFACEMETHODIMP download() override;
  IFACEMETHODIMP install() override;
  IFACEMETHODIMP pause() override;
  IFACEMETHODIMP resume() override;
  IFACEMETHODIMP cancel() override;
  IFACEMETHODIMP downloadPackage(BSTR app_id, BSTR package_name) override;
  IFACEMETHODIMP get_currentState(VARIANT* current_state) override;

 private:
  ~AppBundleWebImpl() override;

  base::Lock lock_;
  Microsoft::WRL::ComPtr<AppWebImpl> app_;  // Guarded by `lock_`.
};

class Update3WebImpl : public IDispatchImpl<IPendraUpdate3Web> {
 public:
  Update3WebImpl();

  IFACEMETHODIMP createAppBundleWeb(IDispatch** app_bundle_web) override;

 private:
  ~Update3WebImpl() override = default;
};

}  // namespace updater

#endif  // UPDATER_APP_SERVER_WIN_LEGACY_UPDATE3WEB_H_
