#ifndef COMPONENTS_UPDATE_CLIENT_UPDATE_CLIENT_IMPL_H_
#define COMPONENTS_UPDATE_CLIENT_UPDATE_CLIENT_IMPL_H_

// The update client: a first-in, first-out queue of update and check
// tasks in front of the engine. A task starts at once only when nothing
// runs; installs and pings never wait but count as running.

#include <deque>
#include <string>
#include <vector>

#include "base/memory/ref_ptr.h"
#include "base/memory/weak_pointer.h"
#include "base/observer_list.h"
#include "components/update_client/ping_manager.h"
#include "components/update_client/task.h"
#include "components/update_client/update_checker.h"
#include "components/update_client/update_client.h"
#include "components/update_client/update_engine.h"

namespace update_client {

class UpdateClientImpl : public UpdateClient {
 public:
  UpdateClientImpl(base::RefPtr<Configurator> config,
                   base::RefPtr<PingManager> ping_manager,
                   UpdateChecker::Factory update_checker_factory);

  void AddObserver(Observer* observer) override;
  void RemoveObserver(Observer* observer) override;
  base::RepeatingClosure Install(
      const std::string& id, CrxDataCallback crx_data_callback,
      CrxStateChangeCallback crx_state_change_callback,
      Callback callback) override;
  void CheckForUpdate(const std::string& id, CrxDataCallback crx_data_callback,
                      CrxStateChangeCallback crx_state_change_callback,
                      bool is_foreground, Callback callback) override;
  void Update(const std::vector<std::string>& ids,
              CrxDataCallback crx_data_callback,
              CrxStateChangeCallback crx_state_change_callback,
              bool is_foreground, Callback callback) override;
  void SendPing(const CrxComponent& crx_component,
                const PingEventParams& ping_params, Callback callback) override;
  bool GetComponentSnapshot(const std::string& id,
                            ComponentSnapshot& snapshot) const override;
  bool IsUpdating(const std::string& id) const override;
  void Stop() override;
  void CleanupStaleDownloads(base::Time cutoff,
                             base::OnceClosure callback) override;

 private:
  ~UpdateClientImpl() override;

  void RunTask(base::RefPtr<Task> task);
  // Queues `task` behind running work, or runs it when nothing runs.
  void RunOrQueue(base::RefPtr<Task> task);
  void OnTaskComplete(Callback callback, base::RefPtr<Task> task, Error error);
  void NotifyObservers(const ComponentSnapshot& snapshot);
  Task::Callback MakeTaskCallback(Callback callback);

  bool is_stopped_ = false;
  base::RefPtr<Configurator> config_;
  std::deque<base::RefPtr<Task>> task_queue_;
  // Running tasks; their order does not matter.
  std::vector<base::RefPtr<Task>> tasks_;
  base::RefPtr<PingManager> ping_manager_;
  base::RefPtr<UpdateEngine> update_engine_;
  base::ObserverList<Observer> observers_;
  base::WeakPointerFactory<UpdateClientImpl> weak_factory_{this};
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_UPDATE_CLIENT_IMPL_H_
