/*
 * Builds and sends one ping for one app. The ping is a single-app update request filled from the
 * component, the configurator and the engine's persisted data. It is serialized by the configured
 * protocol handler and handed to a new RequestSender. SendPing's callback runs once in every case:
 * posted when there is nothing to send, or after the sender reports, with the reported values
 * dropped.
 */
#include "components/update_client/ping_manager.h"

#include <optional>
#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/memory/ref_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "components/update_client/configurator.h"
#include "components/update_client/crx_component.h"
#include "components/update_client/persisted_data.h"
#include "components/update_client/protocol_definition.h"
#include "components/update_client/protocol_handler.h"
#include "components/update_client/protocol_serializer.h"
#include "components/update_client/request_sender.h"
#include "components/update_client/utils.h"

namespace update_client {

PingManager::PingManager(base::RefPtr<Configurator> config)
    : config_(std::move(config)) {}

PingManager::~PingManager() = default;

void PingManager::SendPing(const std::string& session_id,
                           const CrxComponent& component,
                           std::vector<base::ValueDict> events,
                           base::OnceClosure callback) {
  // Posting instead of running keeps the callback from ever running inside SendPing.
  if (events.empty()) {
    base::GetCurrentSequencedTaskRunner()->PostTask(FROM_HERE,
                                                    std::move(callback));
    return;
  }
  std::vector<url::Url> urls = config_->GetPingUrls();
  // Such components can only be pinged through the URLs left after the insecure ones are dropped;
  // if none are left, nothing is sent.
  if (component.requires_secure_urls) DropInsecureUrls(urls);
  if (urls.empty()) {
    base::GetCurrentSequencedTaskRunner()->PostTask(FROM_HERE,
                                                    std::move(callback));
    return;
  }

  // The install id is sent only when at least one event has the install type; otherwise an empty
  // string goes in its place.
  bool is_install = false;
  for (const base::ValueDict& event : events) {
    if (event.FindInt("eventtype") == kEventInstall) is_install = true;
  }
  EnginePersistedData* persisted_data = config_->GetEnginePersistedData();
  const std::string& app_id = component.app_id;
  std::vector<UpdateRequest::App> apps;
  // The component's language is used when set, and the configurator's language otherwise; install
  // date and cohort values come from the persisted data.
  apps.push_back(MakeRequestApp(
      app_id, component.version, component.ap, component.brand,
      is_install ? persisted_data->GetInstallId(app_id) : std::string(),
      component.lang.empty() ? config_->GetLang() : component.lang,
      persisted_data->GetInstallDate(app_id), component.install_source,
      component.installed_by, component.installer_attributes,
      persisted_data->GetCohort(app_id), persisted_data->GetCohortHint(app_id),
      persisted_data->GetCohortName(app_id), component.release_channel,
      component.disabled_reasons, {}, std::nullopt, {}, std::nullopt,
      std::move(events)));
  // The first argument is the negation of IsPerUserInstall.
  const UpdateRequest request = MakeUpdateRequest(
      !config_->IsPerUserInstall(), session_id, config_->GetProdId(),
      config_->GetProductVersion().GetString(), config_->GetChannel(),
      config_->GetOsLongName(), config_->GetDownloadPreference(),
      config_->IsMachineExternallyManaged(), config_->GetExtraRequestParams(),
      std::move(apps));
  // A fresh sender is made for every ping.
  auto sender =
      base::MakeRefCounted<RequestSender>(config_->GetNetworkFetcherFactory());
  // The completion lambda ignores the three values the sender reports and only runs `callback`.
  sender->Send(
      urls, {},
      config_->GetProtocolHandlerFactory()->CreateSerializer()->Serialize(
          request),
      false,
      base::BindOnce([](base::OnceClosure callback, int32_t, const std::string&,
                        int32_t) { std::move(callback).Run(); },
                     std::move(callback)));
}

}  // namespace update_client
