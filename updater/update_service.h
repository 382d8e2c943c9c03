#ifndef UPDATER_UPDATE_SERVICE_H_
#define UPDATER_UPDATE_SERVICE_H_

// The values that cross the update service's interface: the in-process
// service, its clients over COM and over message pipes, and the COM server
// all pass these. The numbers are fixed: they travel between processes and
// appear in the event history.
//
// Every record owns its strings, paths and lists. Copying copies every
// field (an optional one with its presence); move construction leaves the
// source as a default-constructed record. Records are passed by value and
// never shared between threads.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_ref_count.h"
#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/time/time.h"
#include "base/version.h"
// `RegistrationRequest`, the record a client registers an app with, lives
// below this library, beside the registry import that also makes it.
#include "updater/util/registry_util.h"

namespace updater {

struct UpdaterStateSummary;

// Why policies are fetched, as FetchPolicies numbers it: scheduled from the
// periodic tasks, on demand for a client's request or before an on-demand
// update check. No other value is ever passed.
enum class PolicyFetchReason : int32_t {
  kUnspecified = 0,
  kScheduled = 18,
  kOnDemand = 21,
};

class UpdateService {
 public:
  // What the completion of every operation receives.
  enum class Result : int32_t {
    kSuccess = 0,
    kUpdateInProgress = 1,
    kUpdateCanceled = 2,
    kRetryLater = 3,
    kServiceFailed = 4,
    kUpdateCheckFailed = 5,
    kAppNotFound = 6,
    kInvalidArgument = 7,
    kInactive = 8,
    kIPCConnectionFailed = 9,
    kInstallFailed = 10,
    kPermissionDenied = 11,
    kUnknown = 12,
    kServiceStopped = 13,
    kEulaRequiredOrOemMode = 14,
    kFetchPoliciesFailed = 15,
  };

  // The first member of the error triple: the values of the engine's
  // update_client::ErrorCategory (update_states.cc ties each one), and
  // kUnknown.
  enum class ErrorCategory : int32_t {
    kNone = 0,
    kDownload = 1,
    kUnpack = 2,
    kInstall = 3,
    kService = 4,
    kUpdateCheck = 5,
    kUnknown = 6,
    kInstaller = 7,
  };

  // Only kForeground is ever tested for.
  enum class Priority : int32_t {
    kUnknown = 0,
    kBackground = 1,
    kForeground = 2,
  };

  enum class PolicySameVersionUpdate : int32_t {
    kNotAllowed = 0,
    kAllowed = 1,
  };

  // The progress of one app during a check, update or install.
  struct UpdateState {
    // Where one app's request stands, as clients see it.
    enum class State : int32_t {
      kUnknown = 0,
      kNotStarted = 1,
      kCheckingForUpdates = 2,
      kUpdateAvailable = 3,
      kDownloading = 4,
      kInstalling = 5,
      kUpdated = 6,
      kNoUpdate = 7,
      kUpdateError = 8,
      kDecompressing = 9,
      kPatching = 10,
    };

    UpdateState();
    UpdateState(const UpdateState&);
    UpdateState(UpdateState&& other) noexcept;
    UpdateState& operator=(const UpdateState&);
    UpdateState& operator=(UpdateState&&) noexcept;
    ~UpdateState();

    std::string app_id;
    State state = State::kUnknown;
    // Dotted text.
    std::string next_version;
    // -1 while there is no value yet.
    int64_t downloaded_bytes = -1;
    int64_t total_bytes = -1;
    // Percent, or -1 while there is no value yet.
    int8_t install_progress = -1;
    // The error triple.
    ErrorCategory error_category = ErrorCategory::kNone;
    int32_t error_code = 0;
    int32_t extra_code1 = 0;
    std::string installer_text;
    // What the installer asks to run after a successful install.
    std::string installer_cmd_line;
  };

  // One registered app, as GetAppStates reports it.
  struct AppState {
    AppState();
    AppState(const AppState&);
    AppState(AppState&& other) noexcept;
    AppState& operator=(const AppState&);
    AppState& operator=(AppState&&) noexcept;
    ~AppState();

    std::string app_id;
    std::string version;
    std::string ap;
    std::string brand_code;
    base::FilePath brand_path;
    // A path whose presence tells that the app is still installed.
    base::FilePath ecp;
    std::optional<base::FilePath> ap_path;
    std::optional<std::string> ap_key;
    std::optional<base::FilePath> version_path;
    std::optional<std::string> version_key;
    std::optional<std::string> cohort;
  };

  // The operations that the modes call. Each callback runs once on the
  // caller's sequence; state changes may come any number of times before.
  using StateChangeCallback = base::RepeatingCallback<void(const UpdateState&)>;
  using Callback = base::OnceCallback<void(Result)>;

  UpdateService() = default;
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  // The version of the serving program.
  virtual void GetVersion(
      base::OnceCallback<void(const base::Version&)> callback) = 0;
  // Refreshes the policies; `reason` goes to the policy service. Answers 0
  // on success.
  virtual void FetchPolicies(int32_t reason,
                             base::OnceCallback<void(int32_t)> callback) = 0;
  // Answers 0 when the app was registered, 1 when the request was refused.
  virtual void RegisterApp(const RegistrationRequest& request,
                           base::OnceCallback<void(int32_t)> callback) = 0;
  // The registered apps.
  virtual void GetAppStates(
      base::OnceCallback<void(const std::vector<AppState>&)> callback) = 0;
  virtual void RunPeriodicTasks(base::OnceClosure callback) = 0;
  // Asks the server whether one app has an update, without applying it.
  virtual void CheckForUpdate(
      const std::string& app_id, Priority priority,
      PolicySameVersionUpdate policy_same_version_update,
      const std::string& language, StateChangeCallback state_update,
      Callback callback) = 0;
  // Checks for and applies an update of one app.
  virtual void Update(const std::string& app_id,
                      const std::string& install_data_index, Priority priority,
                      PolicySameVersionUpdate policy_same_version_update,
                      const std::string& language,
                      StateChangeCallback state_update, Callback callback) = 0;
  // Updates every registered app.
  virtual void UpdateAll(StateChangeCallback state_update,
                         Callback callback) = 0;
  // Installs a new app through the update server.
  virtual void Install(const RegistrationRequest& registration,
                       const std::string& client_install_data,
                       const std::string& install_data_index, Priority priority,
                       const std::string& language,
                       StateChangeCallback state_update, Callback callback) = 0;
  // Stops every running install of the app.
  virtual void CancelInstalls(const std::string& app_id) = 0;
  // Installs an app from an installer file on the machine.
  virtual void RunInstaller(
      const std::string& app_id, const base::FilePath& installer_path,
      const std::string& install_args, const std::string& install_data,
      const std::string& install_settings, const std::string& language,
      StateChangeCallback state_update, Callback callback) = 0;
  virtual void GetUpdaterState(
      base::OnceCallback<void(const UpdaterStateSummary&)> callback) = 0;
  // The effective policies as compact JSON.
  virtual void GetPoliciesJson(
      base::OnceCallback<void(const std::string&)> callback) = 0;

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

 protected:
  virtual ~UpdateService() = default;

 private:
  mutable base::AtomicRefCount ref_count_;
};

// The answer of GetUpdaterState.
struct UpdaterStateSummary {
  UpdaterStateSummary();
  UpdaterStateSummary(std::string active_version,
                      std::vector<std::string> installed_versions,
                      base::Time last_checked, base::Time last_started);
  UpdaterStateSummary(const UpdaterStateSummary&);
  UpdaterStateSummary(UpdaterStateSummary&& other) noexcept;
  UpdaterStateSummary& operator=(const UpdaterStateSummary&);
  UpdaterStateSummary& operator=(UpdaterStateSummary&&) noexcept;
  ~UpdaterStateSummary();

  // Dotted text of the serving program.
  std::string active_version;
  // Names of the version folders that hold an updater program.
  std::vector<std::string> installed_versions;
  base::Time last_checked;
  base::Time last_started;
};

// The enumerator's name ("kNotStarted", "kInstaller", ...), or none for a
// number outside the enumeration.
std::optional<std::string_view> UpdateStateName(
    UpdateService::UpdateState::State state);
std::optional<std::string_view> ResultName(UpdateService::Result result);
std::optional<std::string_view> ErrorCategoryName(
    UpdateService::ErrorCategory category);
std::optional<std::string_view> PolicySameVersionUpdateName(
    UpdateService::PolicySameVersionUpdate policy);

// The name, or "Unknown <Enum> value: <number>" for a number outside the
// enumeration.
std::ostream& operator<<(std::ostream& out,
                         UpdateService::UpdateState::State state);
std::ostream& operator<<(std::ostream& out, UpdateService::Result result);
std::ostream& operator<<(std::ostream& out,
                         UpdateService::ErrorCategory category);
std::ostream& operator<<(std::ostream& out,
                         UpdateService::PolicySameVersionUpdate policy);

}  // namespace updater

#endif  // UPDATER_UPDATE_SERVICE_H_
