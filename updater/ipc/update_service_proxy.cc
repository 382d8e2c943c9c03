#include "updater/ipc/update_service_proxy.h"

#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/task/sequenced_task_runner.h"

namespace updater {
namespace {

// This build carries no transport to the server yet: every call finds it
// unreachable and answers with the call's default.
class UnreachableUpdateService : public UpdateService {
 public:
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
};

}  // namespace

base::RefPtr<UpdateService> MakeUpdateServiceProxy(UpdaterScope /*scope*/,
                                                   base::TimeDelta /*timeout*/) {
  return base::MakeRefCounted<UnreachableUpdateService>();
}

}  // namespace updater
