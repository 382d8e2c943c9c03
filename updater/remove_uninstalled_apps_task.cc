/*
 * Finds registered apps whose Clients registry key no longer opens, and forgets them. Run collects
 * candidates from persisted data on the calling sequence, skipping the updater's own id. It passes
 * them to a blocking thread-pool task, FindRemovals, that probes the registry. The reply,
 * OnRemovals, returns to the calling sequence, and the reference bound into it keeps the task
 * alive until then. Each removal is recorded in the event history. An uninstall ping is sent only
 * when no licence acceptance is pending. A countdown runs `done` once every removal has either
 * failed or had its ping answered.
 */
#include "updater/remove_uninstalled_apps_task.h"

#include <windows.h>

#include <utility>

#include "base/functional/bind.h"
#include "base/functional/callback_helpers.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/task/thread_pool.h"
#include "base/win/registry.h"
#include "components/update_client/crx_component.h"
#include "components/update_client/protocol_definition.h"
#include "updater/app_ids.h"
#include "updater/configurator.h"
#include "updater/event_history.h"
#include "updater/persisted_data.h"
#include "updater/util/registry_util.h"

namespace updater {
namespace {

// False whenever the read-only open fails, whether the key is absent or cannot be read in that
// view.
bool ClientsKeyOpens(HKEY root, const std::wstring& key, REGSAM view) {
  return base::win::RegistryKey(root, key.c_str(), KEY_READ | view).Valid();
}

}  // namespace

// Both registry views are tried because an app may write its Clients key in either one. A key
// present only in the 64-bit view still counts as installed.
std::optional<int32_t> GetAppUninstallReason(
    UpdaterScope scope, const std::string& app_id,
    const base::FilePath& /*existence_checker_path*/) {
  const HKEY root = ScopeToRegistryRoot(scope);
  const std::wstring key = GetAppClientsKeyUtf8(app_id);
  if (ClientsKeyOpens(root, key, KEY_WOW64_32KEY) ||
      ClientsKeyOpens(root, key, KEY_WOW64_64KEY)) {
    return std::nullopt;
  }
  return static_cast<int32_t>(UninstallReason::kUninstalled);
}

RemoveUninstalledAppsTask::RemoveUninstalledAppsTask(
    base::RefPtr<Configurator> config, UpdaterScope scope)
    : config_(config),
      update_client_(update_client::CreateUpdateClient(config)),
      persisted_data_(config->GetPersistedData()),
      scope_(scope) {}

RemoveUninstalledAppsTask::~RemoveUninstalledAppsTask() = default;

// FindRemovals is static and receives copies, so the pool thread touches only the registry and
// never persisted_data_. AppIdsEqual skips the updater whatever the case of its id.
void RemoveUninstalledAppsTask::Run(base::OnceClosure done) {
  std::vector<Candidate> candidates;
  for (const std::string& app_id : persisted_data_->GetAppIds()) {
    if (AppIdsEqual(app_id, kUpdaterAppId)) continue;
    candidates.push_back({app_id, persisted_data_->GetProductVersion(app_id),
                          persisted_data_->GetExistenceCheckerPath(app_id)});
  }
  // The reply holds a reference to this task, so the task lives until OnRemovals has run. `done`
  // travels along with the reply.
  base::PostPoolTaskAndReplyWithResult(
      FROM_HERE, base::TaskTraits().WithMayBlock(),
      base::BindOnce(&RemoveUninstalledAppsTask::FindRemovals, scope_,
                     std::move(candidates)),
      base::BindOnce(&RemoveUninstalledAppsTask::OnRemovals,
                     base::RefPtr<RemoveUninstalledAppsTask>(this),
                     std::move(done)));
}

std::vector<RemoveUninstalledAppsTask::Removal>
RemoveUninstalledAppsTask::FindRemovals(UpdaterScope scope,
                                        std::vector<Candidate> candidates) {
  std::vector<Removal> removals;
  for (Candidate& candidate : candidates) {
    if (std::optional<int32_t> reason =
            GetAppUninstallReason(scope, candidate.app_id, candidate.ecp)) {
      removals.push_back(
          {std::move(candidate.app_id), std::move(candidate.version), *reason});
    }
  }
  return removals;
}

bool RemoveUninstalledAppsTask::RemoveRegistration(
    PersistedData& persisted_data, const Removal& removal) {
  // The start record is written before RemoveApp and the end record after it, so the history shows
  // the attempt even when the removal fails.
  UninstallEndEvent end_event =
      UninstallStartEvent()
          .SetAppId(removal.app_id)
          .SetVersion(removal.version.GetString())
          .SetReason(static_cast<UninstallReason>(removal.reason))
          .WriteAsyncAndReturnEnd();
  const bool removed = persisted_data.RemoveApp(removal.app_id);
  // On failure the end record carries the error triple {0, 1, 0}.
  if (!removed) end_event.AddError({0, 1, 0});
  end_event.WriteAsync();
  return removed;
}

void RemoveUninstalledAppsTask::OnRemovals(base::OnceClosure done,
                                           std::vector<Removal> removals) {
  if (removals.empty()) {
    std::move(done).Run();
    return;
  }
  // Before the licence is accepted nothing goes to the server.
  if (persisted_data_->GetEulaRequired()) {
    for (const Removal& removal : removals) {
      if (!RemoveRegistration(*persisted_data_, removal)) {
        VLOG(0) << "Could not remove registration of app " << removal.app_id;
      }
    }
    std::move(done).Run();
    return;
  }
  // Every removal runs the countdown exactly once. A failed removal runs it directly, and any
  // other removal runs it from its ping's callback. For example, with three removals of which one
  // fails, the countdown runs once at once and twice from pings, and `done` runs after the third.
  base::RepeatingClosure countdown =
      base::MakeCountdownClosure(removals.size(), std::move(done));
  for (const Removal& removal : removals) {
    // The ap and brand are read before the app's data goes.
    update_client::CrxComponent component;
    component.app_id = removal.app_id;
    component.ap = persisted_data_->GetAP(removal.app_id);
    component.brand = persisted_data_->GetBrandCode(removal.app_id);
    component.version = removal.version;
    component.requires_secure_urls = false;
    if (!RemoveRegistration(*persisted_data_, removal)) {
      VLOG(0) << "Could not remove registration of app " << removal.app_id;
      countdown.Run();
      continue;
    }
    VLOG(1) << "Uninstall ping for app id: " << removal.app_id
            << ". Ping reason: " << removal.reason;
    update_client::PingEventParams ping;
    ping.event_type = update_client::kEventUninstall;
    ping.result = update_client::kEventResultSuccess;
    ping.extra_code1 = removal.reason;
    update_client_->SendPing(
        component, ping,
        base::BindOnce(
            [](base::RepeatingClosure countdown, update_client::Error error) {
              // A ping error is only logged. The countdown still runs, so a failed ping never
              // holds back `done`.
              if (error != update_client::Error::NONE) {
                VLOG(0) << "UninstallPingSent: Error: "
                        << static_cast<int32_t>(error);
              }
              countdown.Run();
            },
            countdown));
  }
}

}  // namespace updater
