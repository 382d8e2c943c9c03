/*
 * Runs a chain of steps that each post the next on the caller's sequence. First it imports legacy
 * registrations not already known. Next it copies each registered app's version and lookup
 * location and compares them with the installed versions on a blocking pool sequence. Last it
 * stores each differing installed version and sends an install ping, one app after another. Each
 * posted step binds a reference to the task, so the task lives until `done` runs.
 */
#include "updater/inconsistent_apps_task.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/string_util.h"
#include "base/task/thread_pool.h"
#include "components/update_client/protocol_definition.h"
#include "components/update_client/update_client.h"
#include "updater/configurator.h"
#include "updater/persisted_data.h"
#include "updater/util/registry_util.h"
#include "updater/win/installer_api.h"

namespace updater {
HandleInconsistentAppsTask::HandleInconsistentAppsTask(
    base::RefPtr<Configurator> config, UpdaterScope scope)
    : config_(std::move(config)),
      persisted_data_(config_->GetPersistedData()),
      scope_(scope),
      task_runner_(base::CreatePoolSequencedTaskRunner(
          base::TaskTraits().WithMayBlock())) {}

HandleInconsistentAppsTask::~HandleInconsistentAppsTask() = default;

void HandleInconsistentAppsTask::Run(base::OnceClosure done) {
  FindUnregisteredApps(std::move(done));
}

void HandleInconsistentAppsTask::FindUnregisteredApps(base::OnceClosure done) {
  const std::vector<std::string> registered = persisted_data_->GetAppIds();
  ImportLegacyAppRegistrations(
      scope_, base::BindRepeating(
                  [](PersistedData* persisted_data,
                     const std::vector<std::string>* registered,
                     const RegistrationRequest& request) {
                    // Registered ids are compared with the lower-cased legacy id, so a legacy
                    // {ABC} matches a stored {abc} and is not imported again.
                    const std::string lower =
                        base::ToLowerAscii(request.app_id);
                    for (const std::string& app_id : *registered) {
                      if (app_id == lower) return;
                    }
                    // Legacy entries with an empty id are not registered.
                    if (request.app_id.empty()) return;
                    VLOG(1) << "Registering app from legacy updater: "
                            << request.app_id;
                    persisted_data->RegisterApp(request);
                  },
                  persisted_data_.get(), &registered));
  // The version check runs as a separate task on this sequence; the bound RefPtr keeps the task
  // alive until it does.
  base::GetCurrentSequencedTaskRunner()->PostTask(
      FROM_HERE,
      base::BindOnce(&HandleInconsistentAppsTask::PingOverinstalledApps,
                     base::RefPtr<HandleInconsistentAppsTask>(this),
                     std::move(done)));
}

void HandleInconsistentAppsTask::PingOverinstalledApps(base::OnceClosure done) {
  // Versions and locations are copied here, so the pool task never touches persisted data.
  std::vector<Record> records;
  for (const std::string& app_id : persisted_data_->GetAppIds()) {
    records.push_back({app_id, persisted_data_->GetProductVersion(app_id),
                       persisted_data_->GetProductVersionKey(app_id),
                       persisted_data_->GetProductVersionPath(app_id)});
  }
  // FindOverinstalledApps runs on the blocking sequence, and its list is handed to
  // SendOverinstallPings back on this sequence.
  base::PostTaskAndReplyWithResult(
      task_runner_.get(), FROM_HERE,
      base::BindOnce(&HandleInconsistentAppsTask::FindOverinstalledApps, scope_,
                     std::move(records)),
      base::BindOnce(&HandleInconsistentAppsTask::SendOverinstallPings,
                     base::RefPtr<HandleInconsistentAppsTask>(this),
                     std::move(done)));
}

std::vector<update_client::CrxComponent>
HandleInconsistentAppsTask::FindOverinstalledApps(UpdaterScope scope,
                                                  std::vector<Record> records) {
  std::vector<update_client::CrxComponent> apps;
  for (const Record& record : records) {
    const base::Version installed =
        LookupAppVersion(scope, record.app_id, record.version_path,
                         record.version_key, base::Version());
    // An app with no readable installed version, such as one whose Clients key has no pv, is left
    // untouched.
    if (!installed.IsValid()) {
      VLOG(2) << "Failed to lookup version for " << record.app_id
              << ". Not sending an overinstall ping.";
      continue;
    }
    // Equals compares version values, and the tests expect registered 1.0 and installed 1.0.0 to
    // match, so no ping is sent for it.
    if (installed.Equals(record.registered_version)) continue;
    VLOG(1) << "App " << record.app_id
            << " has a different version than what is installed. Expected: "
            << record.registered_version.GetString()
            << ", actually installed: " << installed.GetString()
            << ". An install ping will be sent.";
    update_client::CrxComponent component;
    component.app_id = record.app_id;
    component.version = installed;
    component.requires_secure_urls = false;
    apps.push_back(std::move(component));
  }
  return apps;
}

void HandleInconsistentAppsTask::SendOverinstallPings(
    base::OnceClosure done, std::vector<update_client::CrxComponent> apps) {
  base::RefPtr<base::SequencedTaskRunner> current =
      base::GetCurrentSequencedTaskRunner();
  // An empty list ends the chain; `done` is posted, so it runs as its own task on this sequence.
  if (apps.empty()) {
    current->PostTask(FROM_HERE, std::move(done));
    return;
  }
  // Apps are taken from the back: for [A, B, C] the pings go to C, then B, then A.
  update_client::CrxComponent app = std::move(apps.back());
  apps.pop_back();
  // The installed version is stored before the ping is sent and is kept whether or not the ping
  // succeeds.
  persisted_data_->SetProductVersion(app.app_id, app.version);

  // The next ping starts on this sequence once this one has completed.
  base::OnceClosure next = base::BindOnce(
      [](base::RefPtr<base::SequencedTaskRunner> current,
         base::OnceClosure continuation) {
        current->PostTask(FROM_HERE, std::move(continuation));
      },
      current,
      base::BindOnce(&HandleInconsistentAppsTask::SendOverinstallPings,
                     base::RefPtr<HandleInconsistentAppsTask>(this),
                     std::move(done), std::move(apps)));
  task_runner_->PostTask(
      FROM_HERE,
      base::BindOnce(
          [](UpdaterScope scope, update_client::CrxComponent app,
             base::OnceClosure next) {
            // Each ping builds its own client from a ping configurator for the scope, not from
            // config_.
            base::RefPtr<update_client::UpdateClient> client =
                update_client::CreateUpdateClient(MakePingConfigurator(scope));
            update_client::PingEventParams ping;
            ping.event_type = update_client::kEventInstall;
            ping.result = update_client::kEventResultSuccess;
            client->SendPing(
                app, ping,
                base::BindOnce(
                    [](base::RefPtr<update_client::UpdateClient> /*client*/,
                       base::OnceClosure next, update_client::Error error) {
                      if (error != update_client::Error::NONE) {
                        VLOG(1) << "Failed to send overinstall ping: "
                                << static_cast<int32_t>(error);
                      }
                      // A failed ping is only logged; the chain moves on to the next app either
                      // way.
                      std::move(next).Run();
                    },
                    client, std::move(next)));
          },
          scope_, std::move(app), std::move(next)));
}

}  // namespace updater
