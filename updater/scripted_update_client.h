/*
 * Tests script and inspect the fake through its public members: install_errors before a call, and
 * installs, completed, components and pings after it. The destructor is private, so the client
 * lives behind a ref-counted pointer. Install binds a reference to itself into the data reply,
 * which keeps the client alive until the component data arrives. Every completion is posted to the
 * current sequenced task runner, except CleanupStaleDownloads, which runs its callback at once.
 */
#ifndef UPDATER_SCRIPTED_UPDATE_CLIENT_H_
#define UPDATER_SCRIPTED_UPDATE_CLIENT_H_

// An update engine for the service's tests: each Install records its app
// id, asks for the app's component, and completes (posted, on the calling
// sequence) with the error scripted for that app, NONE by default. The
// other operations complete at once with NONE.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/task/sequenced_task_runner.h"
#include "components/update_client/crx_component.h"
#include "components/update_client/update_client.h"

namespace updater::test {

class ScriptedUpdateClient : public update_client::UpdateClient {
 public:
  // Looked up by the exact id string. An id with no entry completes with NONE.
  std::map<std::string, update_client::Error> install_errors;
  // An id is added when Install is called. It is added to `completed` only when the component data
  // comes back, so `installs` can list ids that `completed` lacks.
  std::vector<std::string> installs;
  // The installs' ids in the order their completions were posted, which is
  // the order their components came back in.
  std::vector<std::string> completed;
  // Empty entries in a data reply are skipped, so this can hold fewer components than `completed`
  // holds ids.
  std::vector<update_client::CrxComponent> components;

  void AddObserver(Observer*) override {}
  void RemoveObserver(Observer*) override {}

  base::RepeatingClosure Install(const std::string& id,
                                 CrxDataCallback crx_data_callback,
                                 CrxStateChangeCallback /*state_change*/,
                                 Callback callback) override {
    installs.push_back(id);
    const auto scripted = install_errors.find(id);
    const update_client::Error error = scripted == install_errors.end()
                                           ? update_client::Error::NONE
                                           : scripted->second;
    // Asks for data about this one id. The error is chosen before the call and bound into the
    // reply.
    crx_data_callback.Run(
        {id},
        base::BindOnce(
            [](base::RefPtr<ScriptedUpdateClient> self, const std::string& id,
               Callback callback, update_client::Error error,
               const std::vector<std::optional<update_client::CrxComponent>>&
                   components) {
              for (const auto& component : components) {
                if (component) self->components.push_back(*component);
              }
              self->completed.push_back(id);
              base::GetCurrentSequencedTaskRunner()->PostTask(
                  FROM_HERE, base::BindOnce(std::move(callback), error));
            },
            base::RefPtr<ScriptedUpdateClient>(this), id, std::move(callback),
            error));
    // The returned cancel closure does nothing.
    return base::BindRepeating([] {});
  }
  void CheckForUpdate(const std::string&, CrxDataCallback,
                      CrxStateChangeCallback, bool,
                      Callback callback) override {
    Complete(std::move(callback));
  }
  void Update(const std::vector<std::string>&, CrxDataCallback,
              CrxStateChangeCallback, bool, Callback callback) override {
    Complete(std::move(callback));
  }
  void SendPing(const update_client::CrxComponent& component,
                const update_client::PingEventParams& params,
                Callback callback) override {
    // Every ping is recorded and answered with NONE, whatever its content.
    pings.push_back({component, params});
    Complete(std::move(callback));
  }
  bool GetComponentSnapshot(const std::string&,
                            update_client::ComponentSnapshot&) const override {
    return false;
  }
  bool IsUpdating(const std::string&) const override { return false; }
  void Stop() override {}
  void CleanupStaleDownloads(base::Time, base::OnceClosure callback) override {
    std::move(callback).Run();
  }

  struct Ping {
    update_client::CrxComponent component;
    update_client::PingEventParams params;
  };
  std::vector<Ping> pings;

 private:
  ~ScriptedUpdateClient() override = default;

  // Posting rather than running means a caller's callback never runs before the call that
  // triggered it has returned.
  static void Complete(Callback callback) {
    base::GetCurrentSequencedTaskRunner()->PostTask(
        FROM_HERE,
        base::BindOnce(std::move(callback), update_client::Error::NONE));
  }
};

}  // namespace updater::test

#endif  // UPDATER_SCRIPTED_UPDATE_CLIENT_H_
