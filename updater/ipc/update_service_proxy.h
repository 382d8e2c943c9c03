#ifndef UPDATER_IPC_UPDATE_SERVICE_PROXY_H_
#define UPDATER_IPC_UPDATE_SERVICE_PROXY_H_

// The client side of the scope's update service.
//
// - `UpdateServiceProxyImpl`: what a transport client (over COM, or over
//   message pipes) implements: the operations of `UpdateService`, each
//   result arriving as an `RpcResult`, a value or the transport's error.
// - `UpdateServiceProxy`: the `UpdateService` that callers hold. It issues a
//   call again, at once, while its transport client reports an error, up
//   to `kMaxRpcAttempts` attempts, and then gives the caller the
//   operation's default (an invalid version, 75035, an empty list,
//   kIPCConnectionFailed, an empty summary or text). A value is never
//   retried, whatever it says. CancelInstalls is forwarded once.
// - `MakeUpdateServiceProxy`: the service a mode of this program uses.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/atomic_ref_count.h"
#include "base/check.h"
#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/time/time.h"
#include "base/version.h"
#include "updater/external_constants.h"
#include "updater/update_service.h"
#include "updater/util/updater_scope.h"

namespace updater {

// The code of a failed transport call: an HRESULT over COM,
// `kErrorIpcFailed` over message pipes.
using RpcError = int32_t;

// The code a lost reply is reported with.
inline constexpr RpcError kErrorIpcFailed = 75035;

// How often one call is issued at most.
inline constexpr int kMaxRpcAttempts = 3;

// A value of T or an `RpcError`, never both.
template <typename T>
class RpcResult {
 public:
  static RpcResult Value(T value) {
    return RpcResult(std::in_place_index<0>, std::move(value));
  }
  static RpcResult Error(RpcError error) {
    return RpcResult(std::in_place_index<1>, error);
  }

  bool has_value() const { return result_.index() == 0; }
  T& value() {
    CHECK(has_value());
    return std::get<0>(result_);
  }
  RpcError error() const {
    CHECK(!has_value());
    return std::get<1>(result_);
  }

 private:
  template <size_t I, typename U>
  RpcResult(std::in_place_index_t<I> index, U&& value)
      : result_(index, std::forward<U>(value)) {}

  std::variant<T, RpcError> result_;
};

// The transport client behind the facade. Results arrive on the calling
// sequence; every result callback runs exactly once.
class UpdateServiceProxyImpl {
 public:
  using StateChangeCallback = UpdateService::StateChangeCallback;
  template <typename T>
  using ResultCallback = base::OnceCallback<void(RpcResult<T>)>;

  UpdateServiceProxyImpl() = default;
  UpdateServiceProxyImpl(const UpdateServiceProxyImpl&) = delete;
  UpdateServiceProxyImpl& operator=(const UpdateServiceProxyImpl&) = delete;

  virtual void GetVersion(ResultCallback<base::Version> callback) = 0;
  virtual void FetchPolicies(int32_t reason,
                             ResultCallback<int32_t> callback) = 0;
  virtual void RegisterApp(const RegistrationRequest& request,
                           ResultCallback<int32_t> callback) = 0;
  virtual void GetAppStates(
      ResultCallback<std::vector<UpdateService::AppState>> callback) = 0;
  // The value carries no meaning.
  virtual void RunPeriodicTasks(ResultCallback<int32_t> callback) = 0;
  virtual void CheckForUpdate(
      const std::string& app_id, UpdateService::Priority priority,
      UpdateService::PolicySameVersionUpdate policy_same_version_update,
      const std::string& language, StateChangeCallback state_update,
      ResultCallback<UpdateService::Result> callback) = 0;
  virtual void Update(
      const std::string& app_id, const std::string& install_data_index,
      UpdateService::Priority priority,
      UpdateService::PolicySameVersionUpdate policy_same_version_update,
      const std::string& language, StateChangeCallback state_update,
      ResultCallback<UpdateService::Result> callback) = 0;
  virtual void UpdateAll(StateChangeCallback state_update,
                         ResultCallback<UpdateService::Result> callback) = 0;
  virtual void Install(const RegistrationRequest& registration,
                       const std::string& client_install_data,
                       const std::string& install_data_index,
                       UpdateService::Priority priority,
                       const std::string& language,
                       StateChangeCallback state_update,
                       ResultCallback<UpdateService::Result> callback) = 0;
  virtual void CancelInstalls(const std::string& app_id) = 0;
  virtual void RunInstaller(const std::string& app_id,
                            const base::FilePath& installer_path,
                            const std::string& install_args,
                            const std::string& install_data,
                            const std::string& install_settings,
                            const std::string& language,
                            StateChangeCallback state_update,
                            ResultCallback<UpdateService::Result> callback) = 0;
  virtual void GetUpdaterState(
      ResultCallback<UpdaterStateSummary> callback) = 0;
  virtual void GetPoliciesJson(ResultCallback<std::string> callback) = 0;

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

 protected:
  virtual ~UpdateServiceProxyImpl() = default;

 private:
  mutable base::AtomicRefCount ref_count_;
};

class UpdateServiceProxy : public UpdateService {
 public:
  explicit UpdateServiceProxy(base::RefPtr<UpdateServiceProxyImpl> proxy);

  // UpdateService:
  void GetVersion(
      base::OnceCallback<void(const base::Version&)> callback) override;
  void FetchPolicies(int32_t reason,
                     base::OnceCallback<void(int32_t)> callback) override;
  void RegisterApp(const RegistrationRequest& request,
                   base::OnceCallback<void(int32_t)> callback) override;
  void GetAppStates(
      base::OnceCallback<void(const std::vector<AppState>&)> callback) override;
  void RunPeriodicTasks(base::OnceClosure callback) override;
  void CheckForUpdate(const std::string& app_id, Priority priority,
                      PolicySameVersionUpdate policy_same_version_update,
                      const std::string& language,
                      StateChangeCallback state_update,
                      Callback callback) override;
  void Update(const std::string& app_id, const std::string& install_data_index,
              Priority priority,
              PolicySameVersionUpdate policy_same_version_update,
              const std::string& language, StateChangeCallback state_update,
              Callback callback) override;
  void UpdateAll(StateChangeCallback state_update, Callback callback) override;
  void Install(const RegistrationRequest& registration,
               const std::string& client_install_data,
               const std::string& install_data_index, Priority priority,
               const std::string& language, StateChangeCallback state_update,
               Callback callback) override;
  void CancelInstalls(const std::string& app_id) override;
  void RunInstaller(
      const std::string& app_id, const base::FilePath& installer_path,
      const std::string& install_args, const std::string& install_data,
      const std::string& install_settings, const std::string& language,
      StateChangeCallback state_update, Callback callback) override;
  void GetUpdaterState(
      base::OnceCallback<void(const UpdaterStateSummary&)> callback) override;
  void GetPoliciesJson(
      base::OnceCallback<void(const std::string&)> callback) override;

 private:
  ~UpdateServiceProxy() override;

  // One issue of the call, with the handler of its result.
  template <typename T>
  using Call =
      base::RepeatingCallback<void(UpdateServiceProxyImpl::ResultCallback<T>)>;

  template <typename T, typename Reply>
  void Start(Call<T> call, Reply reply, T default_value);
  template <typename T, typename Reply>
  void OnRpcResult(Call<T> call, Reply reply, T default_value, int attempt,
                   RpcResult<T> result);

  const base::RefPtr<UpdateServiceProxyImpl> proxy_;
};

// The scope's update service for this program's modes: the retrying facade
// over the COM client of the scope's server, which COM starts
// ("updater.exe --server"). Nothing is created in COM until the first call;
// a server that cannot be reached answers every call with its default.
// Must be called on a sequence with a default task runner, where results
// and states arrive. `timeout` is not used.
base::RefPtr<UpdateService> MakeUpdateServiceProxy(UpdaterScope scope,
                                                   base::TimeDelta timeout);

// Whether MakeUpdateServiceProxy gives the service inside the calling
// process (with the program's configuration constants) for `scope` rather
// than the COM client: never, from a file of its own
// (in_process_scopes.cc) that the test-only program replaces at link time,
// since Wine's COM reaches no per-user server.
bool ServesScopeInProcess(UpdaterScope scope);

// The service inside the calling process over the scope's preferences (held
// for the service's life; when they cannot be opened every call answers
// with its default), with the given configuration constants; for tests.
// May block while the preferences are locked (see CreateGlobalPrefs).
base::RefPtr<UpdateService> MakeInProcessUpdateService(
    UpdaterScope scope, base::RefPtr<ExternalConstants> constants);

}  // namespace updater

#endif  // UPDATER_IPC_UPDATE_SERVICE_PROXY_H_
