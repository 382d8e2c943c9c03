/*
 * Runs update sessions for a set of app ids, with one context per session registered by session
 * id. InvokeOperation rejects empty ids, refuses background work while a stored throttle is in
 * force, builds the context and asks the caller for crx data. StartOperation then splits the apps
 * into those sent to the server and those handled without data. Checked apps pass through
 * DoUpdateCheck, UpdateCheckResultsAvailable and UpdateCheckComplete. HandleComponent and
 * HandleComponentComplete then step each queued app one state at a time, pinging between apps,
 * until UpdateComplete unregisters the session and posts its result. Each step holds references to
 * the engine and the context, keeping both alive until the session ends.
 */
#include "components/update_client/update_engine.h"

#include <algorithm>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/functional/callback_helpers.h"
#include "base/location.h"
#include "base/system/sys_info.h"
#include "base/task/sequenced_task_runner.h"
#include "base/uuid.h"
#include "components/update_client/configurator.h"
#include "components/update_client/persisted_data.h"
#include "components/update_client/ping_manager.h"
#include "components/update_client/utils.h"

namespace update_client {
namespace {

// Caps a server retry-after at one day.
constexpr base::TimeDelta kMaxThrottle = base::TimeDelta::FromSeconds(86400);

// A random UUID wrapped in braces, fresh for every session and for every standalone ping.
std::string MakeSessionId() {
  std::string id = "{";
  id.append(base::GenerateRandomUuid());
  id.push_back('}');
  return id;
}

// The error the engine gives an app for its status in the response.
int32_t StatusToErrorCode(const std::string& status) {
  struct Entry {
    const char* status;
    ProtocolError error;
  };
  static constexpr Entry kTable[] = {
      {"ok", ProtocolError::NONE},
      {"noupdate", ProtocolError::NONE},
      {"error-unknownApplication", ProtocolError::APP_UNKNOWN_TO_SERVER},
      {"restricted", ProtocolError::APP_RESTRICTED},
      {"error-invalidAppId", ProtocolError::INVALID_APPID},
      {"error-osnotsupported", ProtocolError::OS_UNSUPPORTED},
      {"error-hwnotsupported", ProtocolError::HARDWARE_UNSUPPORTED},
      {"error-hash", ProtocolError::NO_HASH_DATA},
      {"error-unsupportedprotocol", ProtocolError::PROTOCOL_UNSUPPORTED},
      {"error-internal", ProtocolError::SERVER_INTERNAL_ERROR},
      {"error-inexpressible", ProtocolError::STATUS_INEXPRESSIBLE},
  };
  // Matching is exact and case-sensitive. Both "ok" and "noupdate" give NONE, and any status not
  // listed gives UNRECOGNIZED_STATUS.
  for (const Entry& entry : kTable) {
    if (status == entry.status) return static_cast<int32_t>(entry.error);
  }
  return static_cast<int32_t>(ProtocolError::UNRECOGNIZED_STATUS);
}

int64_t GetAvailableSpace(const base::FilePath& folder) {
  const std::optional<std::pair<int64_t, int64_t>> space =
      base::AmountOfDiskSpace(folder);
  // Returns -1 when the disk-space query yields nothing.
  return space ? space->second : -1;
}

}  // namespace

UpdateContext::UpdateContext(
    base::RefPtr<Configurator> config, bool is_foreground, bool is_install,
    const std::vector<std::string>& ids, StateChangeCallback state_callback,
    CompletionCallback callback, EnginePersistedData* persisted_data,
    bool is_update_check_only, AvailableSpaceCallback get_available_space,
    MakePipelineFunction make_pipeline)
    : config(std::move(config)),
      is_foreground(is_foreground),
      is_install(is_install),
      ids(ids),
      state_callback(std::move(state_callback)),
      callback(std::move(callback)),
      session_id(MakeSessionId()),
      persisted_data(persisted_data),
      is_update_check_only(is_update_check_only),
      get_available_space(std::move(get_available_space)),
      make_pipeline(make_pipeline) {
  // One Component per id; emplace keeps the first, so a repeated id shares one component.
  for (const std::string& id : ids) {
    components.emplace(id, std::make_unique<Component>(*this, id));
  }
}

UpdateContext::~UpdateContext() = default;

UpdateEngine::UpdateEngine(base::RefPtr<Configurator> config,
                           UpdateChecker::Factory update_checker_factory,
                           base::RefPtr<PingManager> ping_manager,
                           NotifyObserversCallback notify_observers_callback,
                           MakePipelineFunction make_pipeline)
    : config_(std::move(config)),
      update_checker_factory_(std::move(update_checker_factory)),
      ping_manager_(std::move(ping_manager)),
      notify_observers_callback_(std::move(notify_observers_callback)),
      make_pipeline_(make_pipeline) {}

UpdateEngine::~UpdateEngine() = default;

// Returns the session's cancel closure.
base::RepeatingClosure UpdateEngine::Update(bool is_foreground, bool is_install,
                                            const std::vector<std::string>& ids,
                                            CrxDataCallback crx_data_callback,
                                            StateChangeCallback state_callback,
                                            CompletionCallback callback) {
  return InvokeOperation(is_foreground, /*is_update_check_only=*/false,
                         is_install, ids, std::move(crx_data_callback),
                         std::move(state_callback), std::move(callback));
}

void UpdateEngine::CheckForUpdate(bool is_foreground, const std::string& id,
                                  CrxDataCallback crx_data_callback,
                                  StateChangeCallback state_callback,
                                  CompletionCallback callback) {
  // Checks discard the closure; InvokeOperation returns DoNothing for them anyway.
  InvokeOperation(is_foreground, /*is_update_check_only=*/true,
                  /*is_install=*/false, {id}, std::move(crx_data_callback),
                  std::move(state_callback), std::move(callback));
}

base::RepeatingClosure UpdateEngine::InvokeOperation(
    bool is_foreground, bool is_update_check_only, bool is_install,
    const std::vector<std::string>& ids, CrxDataCallback crx_data_callback,
    StateChangeCallback state_callback, CompletionCallback callback) {
  // Rejected before any context exists, so nothing is registered and GetUpdateState finds nothing.
  if (ids.empty()) {
    PostToCurrentSequence(FROM_HERE, base::BindOnce(std::move(callback),
                                                    Error::INVALID_ARGUMENT));
    return base::DoNothing();
  }

  EnginePersistedData* persisted_data =
      config_ ? config_->GetEnginePersistedData() : nullptr;
  // Only background work is throttled, and only when persisted data exists.
  if (!is_foreground && persisted_data) {
    const base::Time throttle = persisted_data->GetThrottleUpdatesUntil();
    const base::Time now = base::TimeNow();
    // Work is throttled while now lies strictly between one day before the stored time and the
    // stored time. Example: a retry-after of 3600 s stored at 12:00 gives 13:00; a background call
    // at 12:30 gets RETRY_LATER, and one at 13:00 proceeds. A stored time more than a day ahead is
    // ignored.
    if (!throttle.is_null() && now < throttle &&
        now > throttle - base::TimeDelta::FromMicroseconds(86'400'000'000)) {
      PostToCurrentSequence(
          FROM_HERE, base::BindOnce(std::move(callback), Error::RETRY_LATER));
      return base::DoNothing();
    }
  }

  // The caller's callback sees each snapshot before the observers do; without a caller callback,
  // the observers get it directly.
  StateChangeCallback session_state_callback =
      state_callback
          ? base::BindRepeating(
                [](StateChangeCallback caller, StateChangeCallback observers,
                   const ComponentSnapshot& snapshot) {
                  caller.Run(snapshot);
                  if (observers) observers.Run(snapshot);
                },
                std::move(state_callback), notify_observers_callback_)
          : notify_observers_callback_;

  base::RefPtr<UpdateContext> context(new UpdateContext(
      config_, is_foreground, is_install, ids,
      std::move(session_state_callback), std::move(callback), persisted_data,
      is_update_check_only, base::BindRepeating(&GetAvailableSpace),
      make_pipeline_));
  // Session ids must be unique; a repeated id stops the process.
  CHECK(!update_contexts_.contains(context->session_id));
  update_contexts_.emplace(context->session_id, context);

  // The caller may answer at once or later. Until StartOperation runs, the context stays
  // registered with its components in kNew.
  crx_data_callback.Run(
      ids, base::BindOnce(&UpdateEngine::StartOperation,
                          base::RefPtr<UpdateEngine>(this), context));

  // Update checks get no cancel closure.
  if (is_update_check_only) return base::DoNothing();
  return base::BindRepeating(
      [](base::RefPtr<UpdateContext> context) {
        // The closure may run repeatedly; it marks the session cancelled and cancels every
        // component.
        context->is_cancelled = true;
        for (auto& [id, component] : context->components) component->Cancel();
      },
      context);
}

void UpdateEngine::StartOperation(
    base::RefPtr<UpdateContext> context,
    const std::vector<std::optional<CrxComponent>>& crx_data) {
  // The data must give one entry per id; otherwise the session ends with BAD_COMPONENT_DATA.
  if (crx_data.size() != context->ids.size()) {
    PostToCurrentSequence(FROM_HERE,
                          base::BindOnce(std::move(context->callback),
                                         Error::BAD_COMPONENT_DATA));
    return;
  }
  for (size_t i = 0; i < context->ids.size(); ++i) {
    const std::string& id = context->ids[i];
    Component& component = *context->components.at(id);
    CHECK(component.state() == ComponentState::kNew);
    const std::optional<CrxComponent>& crx = crx_data[i];
    // Data is matched by position and counts only if present and its id equals the requested one.
    // Example: ids {a, b} with data {a's crx, nullopt}: a waits for the update check while b is
    // queued at once, so b is handled before a.
    if (crx && ComponentIdOf(*crx) == id) {
      component.set_crx_component(*crx);
      component.set_previous_version(crx->version);
      component.set_previous_fp(crx->fingerprint);
      context->components_to_check_for_updates.push_back(id);
    } else {
      context->component_queue.push(id);
    }
  }
  // With nothing to check, handling starts without contacting the server.
  if (context->components_to_check_for_updates.empty()) {
    PostToCurrentSequence(
        FROM_HERE, base::BindOnce(&UpdateEngine::HandleComponent,
                                  base::RefPtr<UpdateEngine>(this), context));
  } else {
    PostToCurrentSequence(
        FROM_HERE, base::BindOnce(&UpdateEngine::DoUpdateCheck,
                                  base::RefPtr<UpdateEngine>(this), context));
  }
}

void UpdateEngine::DoUpdateCheck(base::RefPtr<UpdateContext> context) {
  for (const std::string& id : context->components_to_check_for_updates) {
    // Advances each checked component one step; UpdateCheckComplete later requires each of them to
    // be in kChecking.
    context->components.at(id)->Handle(base::DoNothing());
  }
  // The checker is kept in the context so it lives while the request runs.
  context->update_checker = update_checker_factory_.Run(config_);
  context->update_checker->CheckForUpdates(
      context,
      config_ ? config_->GetExtraRequestParams()
              : std::map<std::string, std::string>(),
      base::BindOnce(&UpdateEngine::UpdateCheckResultsAvailable,
                     base::RefPtr<UpdateEngine>(this), context));
}

void UpdateEngine::UpdateCheckResultsAvailable(
    base::RefPtr<UpdateContext> context,
    const std::optional<UpdateResponse>& results,
    ErrorCategory /*error_category*/, int32_t error, int32_t retry_after_sec) {
  context->retry_after_sec = retry_after_sec;
  // A negative retry-after leaves the throttle untouched, zero clears it, and a positive value
  // sets now plus the value capped at one day, so 200000 s becomes 86400 s. This happens whether
  // or not the check failed.
  if (retry_after_sec >= 0 && context->persisted_data) {
    context->persisted_data->SetThrottleUpdatesUntil(
        retry_after_sec == 0
            ? base::Time()
            : base::TimeNow() +
                  std::min(base::TimeDelta::FromSeconds(retry_after_sec),
                           kMaxThrottle));
  }
  context->update_check_error = error;

  const std::vector<std::string>& ids =
      context->components_to_check_for_updates;
  // Counts one answer per checked app, then completes the check; the last
  // answer completes it directly.
  base::RepeatingClosure barrier =
      ids.empty()
          ? base::RepeatingClosure()
          : base::MakeCountdownClosure(
                ids.size(),
                base::BindOnce(&UpdateEngine::UpdateCheckComplete,
                               base::RefPtr<UpdateEngine>(this), context));
  // Without checked apps no barrier exists, and the check completes at once.
  if (ids.empty()) {
    UpdateCheckComplete(context);
    return;
  }
  // The component's bool is ignored; each answer only counts toward the barrier.
  const auto answer = [barrier](bool) { barrier.Run(); };
  constexpr ErrorCategory kCategory = ErrorCategory::kUpdateCheck;

  if (error != 0) {
    // A failed request gives every checked app the same error and no response.
    for (const std::string& id : ids) {
      context->components.at(id)->SetUpdateCheckResult(
          std::nullopt, kCategory, error, base::BindOnce(answer));
    }
    return;
  }

  CHECK(results);
  std::map<std::string, const UpdateResponse::App*> apps;
  // A later entry with the same app id replaces an earlier one.
  for (const UpdateResponse::App& app : results->apps) apps[app.app_id] = &app;
  for (const std::string& id : ids) {
    const auto it = apps.find(id);
    // An app missing from the response gets UPDATE_RESPONSE_NOT_FOUND.
    if (it == apps.end()) {
      context->components.at(id)->SetUpdateCheckResult(
          std::nullopt, kCategory,
          static_cast<int32_t>(ProtocolError::UPDATE_RESPONSE_NOT_FOUND),
          base::BindOnce(answer));
      continue;
    }
    const int32_t code = StatusToErrorCode(it->second->status);
    // A status that maps to zero carries no error category.
    context->components.at(id)->SetUpdateCheckResult(
        *it->second, code == 0 ? ErrorCategory::kNone : kCategory, code,
        base::BindOnce(answer));
  }
}

void UpdateEngine::UpdateCheckComplete(base::RefPtr<UpdateContext> context) {
  // Checked apps join the queue behind those queued without data, and each is advanced one more
  // step from kChecking.
  for (const std::string& id : context->components_to_check_for_updates) {
    context->component_queue.push(id);
    Component& component = *context->components.at(id);
    CHECK(component.state() == ComponentState::kChecking);
    component.Handle(base::DoNothing());
  }
  PostToCurrentSequence(
      FROM_HERE, base::BindOnce(&UpdateEngine::HandleComponent,
                                base::RefPtr<UpdateEngine>(this), context));
}

void UpdateEngine::HandleComponent(base::RefPtr<UpdateContext> context) {
  if (context->component_queue.empty()) {
    // The session result reflects only a failure of the whole request; per-app errors still give
    // NONE.
    const Error error = context->update_check_error != 0
                            ? Error::UPDATE_CHECK_FAILED
                            : Error::NONE;
    PostToCurrentSequence(
        FROM_HERE,
        base::BindOnce(&UpdateEngine::UpdateComplete,
                       base::RefPtr<UpdateEngine>(this), context, error));
    return;
  }
  const auto it = context->components.find(context->component_queue.front());
  CHECK(it != context->components.end());
  Component& component = *it->second;
  // The previous app's update duration delays the next app that has an update, once. The delay is
  // then cleared so the reposted call proceeds. Example: if the app before took 5 s to update,
  // this app starts 5 s later.
  if (!context->next_update_delay.is_zero() &&
      component.is_update_available()) {
    base::GetCurrentSequencedTaskRunner()->PostDelayedTask(
        FROM_HERE,
        base::BindOnce(&UpdateEngine::HandleComponent,
                       base::RefPtr<UpdateEngine>(this), context),
        context->next_update_delay);
    context->next_update_delay = base::TimeDelta();
    return;
  }
  // Handle advances the component one step and then calls HandleComponentComplete.
  component.Handle(base::BindOnce(&UpdateEngine::HandleComponentComplete,
                                  base::RefPtr<UpdateEngine>(this), context));
}

void UpdateEngine::HandleComponentComplete(
    base::RefPtr<UpdateContext> context) {
  CHECK(!context->component_queue.empty());
  const auto it = context->components.find(context->component_queue.front());
  CHECK(it != context->components.end());
  Component& component = *it->second;
  // A finished app leaves the queue and leaves its duration for the next app. An unfinished one is
  // stepped again through a posted HandleComponent.
  if (component.is_handled()) {
    context->next_update_delay = component.GetUpdateDuration();
    context->component_queue.pop();
    std::vector<base::ValueDict> events = component.GetEvents();
    // A ping is sent only for apps with both events and crx data. Handling then continues when the
    // ping completes, not through a post.
    if (!events.empty() && component.crx_component()) {
      ping_manager_->SendPing(
          context->session_id, *component.crx_component(), std::move(events),
          base::BindOnce(&UpdateEngine::HandleComponent,
                         base::RefPtr<UpdateEngine>(this), context));
      return;
    }
  }
  PostToCurrentSequence(
      FROM_HERE, base::BindOnce(&UpdateEngine::HandleComponent,
                                base::RefPtr<UpdateEngine>(this), context));
}

void UpdateEngine::UpdateComplete(base::RefPtr<UpdateContext> context,
                                  Error error) {
  // The session must still be registered. It is removed before its callback runs, so snapshots for
  // its apps end with it.
  CHECK(update_contexts_.erase(context->session_id) == 1);
  PostToCurrentSequence(FROM_HERE,
                        base::BindOnce(std::move(context->callback), error));
}

bool UpdateEngine::GetUpdateState(const std::string& id,
                                  ComponentSnapshot& snapshot) {
  // The first session found holding the id answers; the result is false once no session holds it.
  for (const auto& [session_id, context] : update_contexts_) {
    const auto it = context->components.find(id);
    if (it != context->components.end()) {
      snapshot = it->second->GetSnapshot();
      return true;
    }
  }
  return false;
}

void UpdateEngine::SendPing(const CrxComponent& crx_component,
                            const PingEventParams& ping_params,
                            CompletionCallback callback) {
  base::ValueDict event;
  event.SetInt("eventtype", ping_params.event_type);
  event.SetInt("eventresult", ping_params.result);
  // Error and extra codes are sent only when non-zero, and the command id only when non-empty.
  // previousversion is always the component's version.
  if (ping_params.error_code != 0) {
    event.SetInt("errorcode", ping_params.error_code);
  }
  if (ping_params.extra_code1 != 0) {
    event.SetInt("extracode1", ping_params.extra_code1);
  }
  if (!ping_params.app_command_id.empty()) {
    event.SetStringView("appcommandid", ping_params.app_command_id);
  }
  event.SetStringView("previousversion", crx_component.version.GetString());
  std::vector<base::ValueDict> events;
  events.push_back(std::move(event));
  // Each standalone ping gets its own session id, and the caller always receives NONE once the
  // ping manager completes.
  ping_manager_->SendPing(MakeSessionId(), crx_component, std::move(events),
                          base::BindOnce(
                              [](CompletionCallback callback) {
                                std::move(callback).Run(Error::NONE);
                              },
                              std::move(callback)));
}

}  // namespace update_client
