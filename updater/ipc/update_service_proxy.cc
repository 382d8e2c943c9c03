#include "updater/ipc/update_service_proxy.h"

#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/task/sequenced_task_runner.h"
#include "updater/configurator.h"
#include "updater/external_constants.h"
#include "updater/prefs.h"
#include "updater/update_service_impl.h"

namespace updater {
namespace {

// Answers every call with its default, as a client whose server cannot be
// reached does.
class UnreachableUpdateService : public UpdateService {
 public:
  void GetVersion(
      base::OnceCallback<void(const base::Version&)> callback) override {
    Reply("GetVersion", std::move(callback), base::Version());
  }
  void FetchPolicies(int32_t,
                     base::OnceCallback<void(int32_t)> callback) override {
    Reply("FetchPolicies", std::move(callback),
          static_cast<int32_t>(Result::kIPCConnectionFailed));
  }
  void RegisterApp(const RegistrationRequest&,
                   base::OnceCallback<void(int32_t)> callback) override {
    Reply("RegisterApp", std::move(callback),
          static_cast<int32_t>(Result::kIPCConnectionFailed));
  }
  void RunPeriodicTasks(base::OnceClosure callback) override {
    VLOG(1) << "RunPeriodicTasks: the update service cannot be reached.";
    base::GetCurrentSequencedTaskRunner()->PostTask(FROM_HERE,
                                                    std::move(callback));
  }
  void CheckForUpdate(const std::string&, Priority, PolicySameVersionUpdate,
                      const std::string&, StateChangeCallback,
                      Callback callback) override {
    Reply("CheckForUpdate", std::move(callback), Result::kIPCConnectionFailed);
  }
  void UpdateAll(StateChangeCallback, Callback callback) override {
    Reply("UpdateAll", std::move(callback), Result::kIPCConnectionFailed);
  }
  void Install(const RegistrationRequest&, const std::string&,
               const std::string&, Priority, const std::string&,
               StateChangeCallback, Callback callback) override {
    Reply("Install", std::move(callback), Result::kIPCConnectionFailed);
  }
  void CancelInstalls(const std::string&) override {
    VLOG(1) << "CancelInstalls: the update service cannot be reached.";
  }
  void RunInstaller(const std::string&, const base::FilePath&,
                    const std::string&, const std::string&, const std::string&,
                    const std::string&, StateChangeCallback,
                    Callback callback) override {
    Reply("RunInstaller", std::move(callback), Result::kIPCConnectionFailed);
  }
  void GetUpdaterState(base::OnceCallback<void(const UpdaterStateSummary&)>
                           callback) override {
    Reply("GetUpdaterState", std::move(callback), UpdaterStateSummary());
  }
  void GetPoliciesJson(
      base::OnceCallback<void(const std::string&)> callback) override {
    Reply("GetPoliciesJson", std::move(callback), std::string());
  }
  void GetAppStates(base::OnceCallback<void(const std::vector<AppState>&)>
                        callback) override {
    VLOG(1) << "GetAppStates: the update service cannot be reached.";
    base::GetCurrentSequencedTaskRunner()->PostTask(
        FROM_HERE, base::BindOnce(std::move(callback), std::vector<AppState>()));
  }
  void Update(const std::string& app_id, const std::string&, Priority,
              PolicySameVersionUpdate, const std::string&, StateChangeCallback,
              Callback callback) override {
    VLOG(1) << "Update " << app_id
            << ": the update service cannot be reached.";
    base::GetCurrentSequencedTaskRunner()->PostTask(
        FROM_HERE,
        base::BindOnce(std::move(callback), Result::kIPCConnectionFailed));
  }

 private:
  ~UnreachableUpdateService() override = default;

  template <typename ReplyCallback, typename Value>
  static void Reply(const char* operation, ReplyCallback callback,
                    Value value) {
    VLOG(1) << operation << ": the update service cannot be reached.";
    base::GetCurrentSequencedTaskRunner()->PostTask(
        FROM_HERE, base::BindOnce(std::move(callback), std::move(value)));
  }
};

}  // namespace

base::RefPtr<UpdateService> MakeInProcessUpdateService(
    UpdaterScope scope, base::RefPtr<ExternalConstants> constants) {
  // The scope's preferences are the service's persisted data; without them
  // there is nothing to serve, as when no server runs.
  base::RefPtr<GlobalPrefs> prefs = CreateGlobalPrefs(scope);
  if (!prefs) {
    LOG(ERROR) << "The scope's preferences cannot be opened; the update "
                  "service is unreachable.";
    return base::MakeRefCounted<UnreachableUpdateService>();
  }
  return base::MakeRefCounted<UpdateServiceImpl>(
      scope, base::MakeRefCounted<Configurator>(std::move(prefs),
                                                std::move(constants), scope));
}

base::RefPtr<UpdateService> MakeUpdateServiceProxy(UpdaterScope scope,
                                                   base::TimeDelta /*timeout*/) {
  return MakeInProcessUpdateService(scope, CreateExternalConstants());
}

}  // namespace updater
