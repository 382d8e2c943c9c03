/*
 * Runs one update check for a session's components and reports the result once, through the stored
 * callback. CheckForUpdates asks the CRX cache for its hashes and then the persisted data for the
 * active bits. CheckForUpdatesHelper builds one request from those answers and sends it to the
 * first URL. After a failure with no retry-after, it calls itself again with the remaining URLs.
 * OnRequestSenderComplete parses the answer and keeps only the apps it asked about.
 * UpdateCheckSucceeded then stores their cohorts and the check date before replying.
 */
#include "components/update_client/update_checker.h"

#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/memory/weak_pointer.h"
#include "base/task/sequenced_task_runner.h"
#include "components/update_client/component.h"
#include "components/update_client/configurator.h"
#include "components/update_client/crx_cache.h"
#include "components/update_client/crx_component.h"
#include "components/update_client/persisted_data.h"
#include "components/update_client/pipeline.h"
#include "components/update_client/protocol_definition.h"
#include "components/update_client/protocol_handler.h"
#include "components/update_client/protocol_serializer.h"
#include "components/update_client/request_sender.h"
#include "components/update_client/update_engine.h"

namespace update_client {
namespace {

using ActiveIds = std::set<std::string>;

// Only https and wss count as secure; components that demand secure URLs are left out of requests
// sent to any other scheme.
bool IsSecure(const url::Url& url) {
  return url.HasScheme("https") || url.HasScheme("wss");
}

class UpdateCheckerImpl final : public UpdateChecker {
 public:
  explicit UpdateCheckerImpl(base::RefPtr<Configurator> config)
      : config_(std::move(config)),
        cancellation_(base::MakeRefCounted<Cancellation>()) {}

  // Stops a send still in flight; its completion also checks the weak pointer.
  ~UpdateCheckerImpl() override { cancellation_->Cancel(); }

  void CheckForUpdates(
      base::RefPtr<UpdateContext> context,
      const std::map<std::string, std::string>& additional_attributes,
      UpdateCheckCallback update_check_callback) override {
    // Runs at most once, from UpdateCheckSucceeded or UpdateCheckFailed.
    callback_ = std::move(update_check_callback);
    // Taken now and tried in order; each fallback gets the tail of this list.
    std::vector<url::Url> urls = config_->GetUpdateUrls();
    // Only the last step needs the checker; the two queries finish even
    // when it is gone.
    auto helper = base::BindOnce(&UpdateCheckerImpl::CheckForUpdatesHelper,
                                 weak_factory_.GetWeakPointer(), context,
                                 std::move(urls), additional_attributes);
    EnginePersistedData* persisted_data = config_->GetEnginePersistedData();
    const std::vector<std::string> ids =
        context->components_to_check_for_updates;
    config_->GetCrxCache()->ListHashesByAppId(base::BindOnce(
        [](EnginePersistedData* persisted_data, std::vector<std::string> ids,
           base::OnceCallback<void(CacheEntries, ActiveIds)> helper,
           const CacheEntries& hashes) {
          // The listing is bound by copy, since the cache passes it only by reference for the
          // length of this call.
          persisted_data->GetActiveBits(
              ids,
              base::BindOnce(
                  [](base::OnceCallback<void(CacheEntries, ActiveIds)> helper,
                     CacheEntries hashes, const ActiveIds& active) {
                    std::move(helper).Run(std::move(hashes), active);
                  },
                  std::move(helper), hashes));
        },
        persisted_data, ids, std::move(helper)));
  }

 private:
  void CheckForUpdatesHelper(
      base::RefPtr<UpdateContext> context, std::vector<url::Url> urls,
      std::map<std::string, std::string> additional_attributes,
      CacheEntries hashes, ActiveIds active) {
    // Without URLs, the check fails before any component is looked at.
    if (urls.empty()) {
      UpdateCheckFailed(static_cast<int32_t>(ProtocolError::MISSING_URLS), 0);
      return;
    }
    // All components of one check must share the foreground flag, which sets the install source
    // and a request header; a mix stops the process.
    CHECK(!context->components.empty());
    const bool is_foreground =
        context->components.begin()->second->is_foreground();
    for (const auto& [id, component] : context->components)
      CHECK(component->is_foreground() == is_foreground);

    EnginePersistedData* persisted_data = config_->GetEnginePersistedData();
    std::vector<std::string> sent_ids;
    std::vector<UpdateRequest::App> apps;
    for (const std::string& app_id : context->components_to_check_for_updates) {
      const auto it = context->components.find(app_id);
      // Every id to check must have a component with CRX data; a missing one stops the process.
      CHECK(it != context->components.end());
      const std::optional<CrxComponent>& crx = it->second->crx_component();
      CHECK(crx.has_value());
      // Judged against the URL this attempt uses. A component skipped here can still be sent on a
      // fallback to a later https URL.
      if (crx->requires_secure_urls && !IsSecure(urls.front())) continue;
      sent_ids.push_back(app_id);

      // Inactive apps send no install id, and their ping is built as inactive.
      const bool is_active = active.contains(app_id);
      std::string install_source = crx->install_source;
      // A foreground check with no install source reports "ondemand".
      if (install_source.empty() && is_foreground) install_source = "ondemand";
      std::vector<std::string> cached_hashes;
      // Every hash the cache lists under this id, in the listing's order.
      const auto [first, last] = hashes.equal_range(app_id);
      for (auto hash = first; hash != last; ++hash)
        cached_hashes.push_back(hash->second);
      std::vector<UpdateRequest::Data> data;
      if (!crx->install_data_index.empty())
        data.push_back({"install", crx->install_data_index, ""});
      // The configurator never reports a metered connection, so only
      // `updates_allowed` can disable the update.
      apps.push_back(MakeRequestApp(
          app_id, crx->version, crx->ap, crx->brand,
          is_active ? persisted_data->GetInstallId(app_id) : std::string(),
          crx->lang.empty() ? config_->GetLang() : crx->lang,
          persisted_data->GetInstallDate(app_id), install_source,
          crx->installed_by, crx->installer_attributes,
          persisted_data->GetCohort(app_id),
          persisted_data->GetCohortHint(app_id),
          persisted_data->GetCohortName(app_id), crx->release_channel,
          crx->disabled_reasons, cached_hashes,
          MakeRequestUpdateCheck(
              !crx->updates_allowed, crx->target_version_prefix,
              crx->rollback_allowed, crx->same_version_update_allowed),
          std::move(data), MakeRequestPing(app_id, *persisted_data, is_active),
          std::nullopt));
    }
    // When every component was skipped, the check fails with the missing-URLs code and no later
    // URL is tried.
    if (apps.empty()) {
      UpdateCheckFailed(static_cast<int32_t>(ProtocolError::MISSING_URLS), 0);
      return;
    }

    UpdateRequest request = MakeUpdateRequest(
        !config_->IsPerUserInstall(), context->session_id, config_->GetProdId(),
        config_->GetProductVersion().GetString(), config_->GetChannel(),
        config_->GetOsLongName(), config_->GetDownloadPreference(),
        config_->IsMachineExternallyManaged(), additional_attributes,
        std::move(apps));

    auto sender = base::MakeRefCounted<RequestSender>(
        config_->GetNetworkFetcherFactory());
    std::optional<base::OnceClosure> fallback;
    // A fallback reuses the cache listing and the active bits instead of asking again. With URLs
    // [A, B, C], the first attempt posts to A and binds [B, C]; that one posts to B and binds [C];
    // the attempt on C has no fallback.
    if (urls.size() >= 2) {
      fallback = base::BindOnce(
          &UpdateCheckerImpl::CheckForUpdatesHelper,
          weak_factory_.GetWeakPointer(), context,
          std::vector<url::Url>(std::next(urls.begin()), urls.end()),
          additional_attributes, hashes, active);
    }
    const std::string body =
        config_->GetProtocolHandlerFactory()->CreateSerializer()->Serialize(
            request);
    const std::map<std::string, std::string> headers = BuildUpdateCheckHeaders(
        config_->GetProdId(), config_->GetProductVersion(), sent_ids,
        is_foreground);
    // Only the front URL goes to the sender, so trying other URLs happens here. What Send returns
    // is registered with `cancellation_` until the reply comes.
    cancellation_->OnCancel(sender->Send(
        {urls.front()}, headers, body, config_->EnabledCupSigning(),
        base::BindOnce(
            [](base::WeakPointer<UpdateCheckerImpl> checker,
               base::RefPtr<UpdateContext> context,
               std::vector<std::string> sent_ids,
               std::optional<base::OnceClosure> fallback, int32_t error,
               const std::string& response, int32_t retry_after_sec) {
              // A reply for a destroyed checker is dropped, and its callback never runs.
              if (!checker) return;
              checker->OnRequestSenderComplete(
                  std::move(context), std::move(sent_ids), std::move(fallback),
                  error, response, retry_after_sec);
            },
            weak_factory_.GetWeakPointer(), context, std::move(sent_ids),
            std::move(fallback))));
  }

  void OnRequestSenderComplete(base::RefPtr<UpdateContext> context,
                               std::vector<std::string> sent_ids,
                               std::optional<base::OnceClosure> fallback,
                               int32_t error, const std::string& response,
                               int32_t retry_after_sec) {
    // The send is over, so there is nothing left to cancel.
    cancellation_->Clear();
    if (error != 0) {
      VLOG(1) << "RequestSender failed " << error;
      // A positive retry-after ends the check even with URLs left. An error with retry-after 60 on
      // A reports that error and 60 rather than trying B.
      if (retry_after_sec <= 0 && fallback) {
        std::move(*fallback).Run();
        return;
      }
      UpdateCheckFailed(error, retry_after_sec);
      return;
    }
    std::unique_ptr<ResponseParser> parser =
        config_->GetProtocolHandlerFactory()->CreateParser();
    // A response that does not parse fails the check with PARSE_FAILED and keeps the server's
    // retry-after.
    if (!parser->Parse(response)) {
      VLOG(1) << "Parse failed " << parser->errors();
      UpdateCheckFailed(static_cast<int32_t>(ProtocolError::PARSE_FAILED),
                        retry_after_sec);
      return;
    }
    UpdateResponse results = parser->results();
    // Only the apps this check asked about: an answer for any other app
    // must not touch that app's stored state.
    const std::set<std::string> asked(sent_ids.begin(), sent_ids.end());
    std::erase_if(results.apps, [&asked](const UpdateResponse::App& app) {
      return !asked.contains(app.app_id);
    });
    UpdateCheckSucceeded(std::move(context), std::move(results),
                         retry_after_sec);
  }

  void UpdateCheckSucceeded(base::RefPtr<UpdateContext> context,
                            UpdateResponse results, int32_t retry_after_sec) {
    EnginePersistedData* persisted_data = config_->GetEnginePersistedData();
    for (const UpdateResponse::App& app : results.apps) {
      // Only cohort values present in the response overwrite what is stored.
      if (app.cohort) persisted_data->SetCohort(app.app_id, *app.cohort);
      if (app.cohort_name)
        persisted_data->SetCohortName(app.app_id, *app.cohort_name);
      if (app.cohort_hint)
        persisted_data->SetCohortHint(app.app_id, *app.cohort_hint);
    }
    const int32_t daystart = results.daystart_elapsed_days;
    base::OnceClosure reply = base::BindOnce(
        std::move(callback_), std::optional<UpdateResponse>(std::move(results)),
        ErrorCategory::kNone, 0, retry_after_sec);
    // With a day count of -1, no date is recorded, the last check error is cleared and the reply
    // is posted. Otherwise the date goes to every component that was to be checked, including
    // those left out of the request, and the reply runs once the date is stored.
    if (daystart == -1) {
      persisted_data->SetLastUpdateCheckError(CategorizedError{});
      base::GetCurrentSequencedTaskRunner()->PostTask(FROM_HERE,
                                                      std::move(reply));
      return;
    }
    persisted_data->SetDateLastData(context->components_to_check_for_updates,
                                    daystart, std::move(reply));
  }

  // The error is stored under the update-check category, and the reply is posted so the callback
  // never runs inside the caller's own call.
  void UpdateCheckFailed(int32_t error, int32_t retry_after_sec) {
    config_->GetEnginePersistedData()->SetLastUpdateCheckError(
        CategorizedError{ErrorCategory::kUpdateCheck, error, 0});
    base::GetCurrentSequencedTaskRunner()->PostTask(
        FROM_HERE,
        base::BindOnce(std::move(callback_), std::optional<UpdateResponse>(),
                       ErrorCategory::kUpdateCheck, error, retry_after_sec));
  }

  const base::RefPtr<Configurator> config_;
  UpdateCheckCallback callback_;
  const base::RefPtr<Cancellation> cancellation_;
  // Declared last so it is destroyed first, invalidating weak pointers before the other members
  // go.
  base::WeakPointerFactory<UpdateCheckerImpl> weak_factory_{this};
};

}  // namespace

std::unique_ptr<UpdateChecker> UpdateChecker::Create(
    base::RefPtr<Configurator> config) {
  return std::make_unique<UpdateCheckerImpl>(std::move(config));
}

}  // namespace update_client
