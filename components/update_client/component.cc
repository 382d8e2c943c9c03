/*
 * Drives one app through an update session as a chain of State objects. Each state's DoHandle
 * reads the Component's fields and posts either the next state or the end of the machine. Handle
 * stores the engine's closure and asks the current state to act; ChangeState, reached through a
 * weak pointer, swaps in the posted state or marks the component handled, then posts that closure,
 * so the engine calls Handle once per step. SetUpdateCheckResult builds the app's pipeline and
 * stores its start callback or error in pipeline_ for StateChecking and StateUpdating to read.
 * Pipeline callbacks feed progress, sub-states, events and installer results into fields that
 * GetSnapshot copies for observers.
 */
#include "components/update_client/component.h"

#include <algorithm>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/functional/callback_helpers.h"
#include "base/location.h"
#include "components/update_client/configurator.h"
#include "components/update_client/crx_cache.h"
#include "components/update_client/persisted_data.h"
#include "components/update_client/protocol_definition.h"
#include "components/update_client/update_engine.h"
#include "components/update_client/utils.h"

namespace update_client {

ComponentSnapshot::ComponentSnapshot() = default;
ComponentSnapshot::ComponentSnapshot(const ComponentSnapshot&) = default;
ComponentSnapshot& ComponentSnapshot::operator=(const ComponentSnapshot&) =
    default;
ComponentSnapshot::ComponentSnapshot(ComponentSnapshot&&) noexcept = default;
ComponentSnapshot& ComponentSnapshot::operator=(ComponentSnapshot&&) noexcept =
    default;
ComponentSnapshot::~ComponentSnapshot() = default;

// Every component starts in StateNew. The context is held by reference, so it must outlive the
// component.
Component::Component(const UpdateContext& update_context, const std::string& id)
    : id_(id),
      state_(std::make_unique<StateNew>(this)),
      update_context_(update_context) {
  CHECK(!id_.empty());
}

Component::~Component() = default;

// One Handle at a time: handle_complete_ holds a single closure, replaced here and consumed by
// ChangeState.
void Component::Handle(base::OnceClosure callback) {
  CHECK(state_);
  handle_complete_ = std::move(callback);
  state_->Handle(
      base::BindOnce(&Component::ChangeState, weak_factory_.GetWeakPointer()));
}

void Component::ChangeState(std::unique_ptr<State> next_state) {
  // A null state is EndState's signal. The old state stays current, so state() keeps reporting the
  // final state, such as kUpdated, while is_handled_ turns true.
  if (next_state) {
    state_ = std::move(next_state);
  } else {
    is_handled_ = true;
  }
  PostToCurrentSequence(FROM_HERE, std::move(handle_complete_));
}

ComponentState Component::state() const {
  CHECK(state_);
  return state_->state();
}

void Component::SetUpdateCheckResult(
    const std::optional<UpdateResponse::App>& result,
    ErrorCategory error_category, int32_t error,
    base::OnceCallback<void(bool)> callback) {
  CHECK(state() == ComponentState::kChecking);
  // StateChecking tests the code stored here first: a nonzero code sends the component to
  // kUpdateError before pipeline_ is looked at.
  error_category_ = error_category;
  error_code_ = error;

  // With no response for the app, the pipeline is just the error. The callback still reports true
  // because that outcome was stored.
  if (!result) {
    pipeline_ = PipelineResult(CategorizedError{error_category, error, 0});
    PostToCurrentSequence(FROM_HERE, base::BindOnce(std::move(callback), true));
    return;
  }

  CHECK(crx_component_);
  custom_attributes_ = result->custom_attributes;
  // Without a valid next version from the server, the installed version stands in, so events and
  // the version written on success stay valid.
  next_version_ = result->next_version.IsValid() ? result->next_version
                                                 : crx_component_->version;
  const base::WeakPointer<Component> weak = weak_factory_.GetWeakPointer();
  const base::RefPtr<Configurator>& config = update_context_.config;
  // The pipeline's callbacks hold a weak pointer, so reports that arrive after the component is
  // destroyed are dropped. The completion lambda then answers false instead of storing the result.
  update_context_.make_pipeline(
      config, update_context_.get_available_space, is_foreground(),
      session_id(), config ? config->GetCrxCache() : nullptr,
      crx_component_->verifier_format, crx_component_->app_id,
      crx_component_->public_key_hash, crx_component_->install_data_index,
      crx_component_->installer,
      base::BindRepeating(&Component::OnStateChanged, weak),
      base::BindRepeating(&Component::OnEvent, weak),
      base::BindRepeating(&Component::OnDownloadProgress, weak),
      base::BindRepeating(&Component::OnInstallProgress, weak),
      base::BindRepeating(&Component::OnInstallerResult, weak),
      crx_component_->action_handler, *result,
      base::BindOnce(
          [](base::WeakPointer<Component> component,
             base::OnceCallback<void(bool)> callback, PipelineResult result) {
            if (!component) {
              std::move(callback).Run(false);
              return;
            }
            component->pipeline_ = std::move(result);
            std::move(callback).Run(true);
          },
          weak, std::move(callback)));
}

void Component::Cancel() {
  if (!state_) return;
  // Only StateUpdating fills cancel_. In other states, or once the closure has been taken, it is
  // empty and nothing runs.
  if (base::OnceClosure cancel = state_->TakeCancelCallback()) {
    std::move(cancel).Run();
  }
}

ComponentSnapshot Component::GetSnapshot() const {
  ComponentSnapshot snapshot;
  snapshot.state = state();
  // While updating, the latest sub-state the pipeline reported replaces kUpdating; for example,
  // substate_ 3 shows as kDownloading. Zero counts as no report yet.
  if (snapshot.state == ComponentState::kUpdating && substate_ != 0) {
    snapshot.state = static_cast<ComponentState>(substate_);
  }
  snapshot.id = id_;
  snapshot.crx_component = crx_component_;
  snapshot.last_check = last_check_;
  snapshot.next_version = next_version_;
  snapshot.downloaded_bytes = downloaded_bytes_;
  snapshot.total_bytes = total_bytes_;
  snapshot.install_progress = install_progress_;
  snapshot.error_category = error_category_;
  snapshot.error_code = error_code_;
  snapshot.extra_code1 = extra_code1_;
  snapshot.custom_attributes = custom_attributes_;
  snapshot.installer_result = installer_result_;
  return snapshot;
}

std::vector<base::ValueDict> Component::GetEvents() const {
  std::vector<base::ValueDict> events;
  events.reserve(events_.size());
  // events_ keeps its contents; each call returns fresh clones.
  for (const base::ValueDict& event : events_) events.push_back(event.Clone());
  return events;
}

base::TimeDelta Component::GetUpdateDuration() const {
  const base::TimeTicks now = base::TimeTicksNow();
  // Zero when the update never began or update_begin_ lies in the future. Otherwise the elapsed
  // time is capped at the configurator's update delay: 90 s elapsed with a 60 s delay gives 60 s.
  // With no configurator the cap is zero, so the result is zero.
  if (update_begin_.is_null() || update_begin_ > now) return base::TimeDelta();
  const base::TimeDelta delay = update_context_.config
                                    ? update_context_.config->GetUpdateDelay()
                                    : base::TimeDelta();
  return std::min(now - update_begin_, delay);
}

std::string Component::session_id() const { return update_context_.session_id; }

bool Component::is_foreground() const { return update_context_.is_foreground; }

void Component::NotifyObservers() const {
  if (update_context_.state_callback) {
    update_context_.state_callback.Run(GetSnapshot());
  }
}

void Component::AppendEvent(base::ValueDict event) {
  // Each event is stamped with the versions known when it is appended, so an event appended before
  // next_version_ is set carries no nextversion.
  if (previous_version_.IsValid()) {
    event.SetStringView("previousversion", previous_version_.GetString());
  }
  if (next_version_.IsValid()) {
    event.SetStringView("nextversion", next_version_.GetString());
  }
  events_.push_back(std::move(event));
}

base::ValueDict Component::MakeEventUpdateComplete() const {
  base::ValueDict event;
  event.SetInt("eventtype",
               update_context_.is_install ? kEventInstall : kEventUpdate);
  // The result is success only in kUpdated. Check-only runs end while in kCanUpdate, so their
  // event reports an error result carrying CHECK_FOR_UPDATE_ONLY. Error fields appear only when
  // set.
  event.SetInt("eventresult", state() == ComponentState::kUpdated
                                  ? kEventResultSuccess
                                  : kEventResultError);
  if (error_category_ != ErrorCategory::kNone) {
    event.SetInt("errorcat", static_cast<int32_t>(error_category_));
  }
  if (error_code_ != 0) event.SetInt("errorcode", error_code_);
  if (extra_code1_ != 0) event.SetInt("extracode1", extra_code1_);
  if (!previous_fp_.empty()) {
    event.SetDict("previousfp",
                  base::ValueDict().WithString("fingerprint", previous_fp_));
  }
  return event;
}

void Component::SetError(ErrorCategory category, int32_t code, int32_t extra) {
  error_category_ = category;
  error_code_ = code;
  extra_code1_ = extra;
}

void Component::OnInstallerResult(const InstallerResult& result) {
  installer_result_ = result;
  // The installer's error overwrites any earlier one. PipelineComplete may overwrite it again if
  // the chain's own result is an error.
  SetError(result.result.category, result.result.code, result.result.extra);
}

void Component::OnInstallProgress(int32_t percent) {
  // Out-of-range percentages are ignored, but observers are still notified.
  if (percent >= 0 && percent <= 100) install_progress_ = percent;
  NotifyObservers();
}

void Component::OnDownloadProgress(int64_t downloaded, int64_t total) {
  downloaded_bytes_ = downloaded;
  total_bytes_ = total;
  NotifyObservers();
}

// Only stored; observers see it at the next notification, through GetSnapshot.
void Component::OnStateChanged(int32_t state) { substate_ = state; }

void Component::OnEvent(base::ValueDict event) {
  AppendEvent(std::move(event));
}

// States.

Component::State::State(Component* component, ComponentState state)
    : component_(component), state_(state) {}

Component::State::~State() = default;

void Component::State::Handle(CallbackNextState callback_next_state) {
  callback_next_state_ = std::move(callback_next_state);
  DoHandle();
}

void Component::State::TransitionState(std::unique_ptr<State> next_state) {
  CHECK(next_state);
  // callback_next_state_ is moved out below, so each state may transition or end exactly once; a
  // second call fails this CHECK.
  CHECK(callback_next_state_);
  PostToCurrentSequence(
      FROM_HERE,
      base::BindOnce(std::move(callback_next_state_), std::move(next_state)));
}

void Component::State::EndState() {
  CHECK(callback_next_state_);
  PostToCurrentSequence(FROM_HERE,
                        base::BindOnce(std::move(callback_next_state_),
                                       std::unique_ptr<State>()));
}

Component::StateNew::StateNew(Component* component)
    : State(component, ComponentState::kNew) {}

void Component::StateNew::DoHandle() {
  Component& c = component();
  // No description means the app is unknown, so it gets APP_NOT_FOUND and goes straight to
  // kUpdateError without a check.
  if (!c.crx_component_) {
    c.SetError(ErrorCategory::kService,
               static_cast<int32_t>(Error::APP_NOT_FOUND), 0);
    TransitionState(std::make_unique<StateUpdateError>(&c));
    return;
  }
  c.last_check_ = base::TimeTicksNow();
  TransitionState(std::make_unique<StateChecking>(&c));
  // Posted after the transition's post, so the notification runs once ChangeState has installed
  // kChecking, and observers see kChecking rather than kNew.
  PostToCurrentSequence(FROM_HERE,
                        base::BindOnce(&Component::NotifyObservers,
                                       c.weak_factory_.GetWeakPointer()));
}

Component::StateChecking::StateChecking(Component* component)
    : State(component, ComponentState::kChecking) {}

void Component::StateChecking::DoHandle() {
  Component& c = component();
  CHECK(c.crx_component_);
  // Checks run in order: the update check's error, then cancellation, then the pipeline. A
  // CategorizedError of kNone means no update, any other category is an error, and a start
  // callback means an update is available.
  if (c.error_code_ != 0) {
    TransitionState(std::make_unique<StateUpdateError>(&c));
    return;
  }
  if (c.update_context_.is_cancelled) {
    // SetError runs after the transition is posted but before ChangeState runs, so the error is in
    // place when the next state handles.
    TransitionState(std::make_unique<StateUpdateError>(&c));
    c.SetError(ErrorCategory::kService,
               static_cast<int32_t>(ServiceError::OPERATION_CANCELLED), 0);
    return;
  }
  CHECK(c.pipeline_);
  if (const auto* error = std::get_if<CategorizedError>(&*c.pipeline_)) {
    if (error->category == ErrorCategory::kNone) {
      TransitionState(std::make_unique<StateUpToDate>(&c));
    } else {
      TransitionState(std::make_unique<StateUpdateError>(&c));
    }
    return;
  }
  TransitionState(std::make_unique<StateCanUpdate>(&c));
}

Component::StateCanUpdate::StateCanUpdate(Component* component)
    : State(component, ComponentState::kCanUpdate) {}

void Component::StateCanUpdate::DoHandle() {
  Component& c = component();
  CHECK(c.crx_component_);
  // Set before the disabled and cancelled checks, so StateUpdateError still appends a completion
  // event for these exits.
  c.is_update_available_ = true;
  c.NotifyObservers();

  // The configurator offers no metered-connection query: the connection
  // counts as not metered, so only the description's own switch and the
  // configurator's suppression can disable the update.
  const bool suppressed = c.update_context_.config &&
                          c.update_context_.config->AreUpdatesSuppressed();
  if (!c.crx_component_->updates_allowed || suppressed) {
    c.SetError(ErrorCategory::kService,
               static_cast<int32_t>(ServiceError::UPDATE_DISABLED), 0);
    TransitionState(std::make_unique<StateUpdateError>(&c));
    return;
  }
  if (c.update_context_.is_cancelled) {
    TransitionState(std::make_unique<StateUpdateError>(&c));
    c.SetError(ErrorCategory::kService,
               static_cast<int32_t>(ServiceError::OPERATION_CANCELLED), 0);
    return;
  }
  // Check-only stops here without entering kUpdating, and the machine ends with the state still
  // kCanUpdate.
  if (c.update_context_.is_update_check_only) {
    c.SetError(ErrorCategory::kService,
               static_cast<int32_t>(ServiceError::CHECK_FOR_UPDATE_ONLY), 0);
    c.AppendEvent(c.MakeEventUpdateComplete());
    EndState();
    return;
  }
  // GetUpdateDuration measures from this moment.
  c.update_begin_ = base::TimeTicksNow();
  TransitionState(std::make_unique<StateUpdating>(&c));
}

Component::StateUpdating::StateUpdating(Component* component)
    : State(component, ComponentState::kUpdating) {}

void Component::StateUpdating::DoHandle() {
  Component& c = component();
  CHECK(c.crx_component_);
  CHECK(c.pipeline_);
  if (const auto* error = std::get_if<CategorizedError>(&*c.pipeline_)) {
    c.SetError(error->category, error->code, error->extra);
    TransitionState(std::make_unique<StateUpdateError>(&c));
    return;
  }
  // The start callback is moved out and pipeline_ cleared, so the chain can start only once. The
  // returned closure is what Cancel runs.
  PipelineStartCallback start =
      std::move(std::get<PipelineStartCallback>(*c.pipeline_));
  c.pipeline_.reset();
  // Completion is bound to this state weakly, so a result arriving after the state is gone is
  // dropped.
  cancel_ = std::move(start).Run(base::BindOnce(
      &StateUpdating::PipelineComplete, weak_factory_.GetWeakPointer()));
}

void Component::StateUpdating::PipelineComplete(
    const CategorizedError& result) {
  cancel_.Reset();
  Component& c = component();
  if (result.category != ErrorCategory::kNone) {
    c.SetError(result.category, result.code, result.extra);
  }
  // Cached packages for the app are removed whether the update succeeded or failed, unless the
  // description keeps them.
  if (!c.crx_component_->keep_cached_packages && c.update_context_.config) {
    if (base::RefPtr<CrxCache> cache =
            c.update_context_.config->GetCrxCache()) {
      cache->RemoveAll(c.crx_component_->app_id, base::DoNothing());
    }
  }
  // The outcome is judged by error_category_, so an error reported earlier through
  // OnInstallerResult also leads to kUpdateError even when the chain's result is kNone.
  if (c.error_category_ != ErrorCategory::kNone) {
    TransitionState(std::make_unique<StateUpdateError>(&c));
  } else {
    TransitionState(std::make_unique<StateUpdated>(&c));
  }
}

Component::StateUpdated::StateUpdated(Component* component)
    : State(component, ComponentState::kUpdated) {}

void Component::StateUpdated::DoHandle() {
  Component& c = component();
  CHECK(c.crx_component_);
  // The description's version becomes the next version before it is persisted, so later snapshots
  // show the new version.
  c.crx_component_->version = c.next_version_;
  // The versions come from the server's answer and the update service's
  // records; an invalid one is left out of the store rather than stopping
  // the process.
  if (EnginePersistedData* data = c.update_context_.persisted_data) {
    const std::string& app_id = c.crx_component_->app_id;
    if (c.crx_component_->version.IsValid()) {
      data->SetProductVersion(app_id, c.crx_component_->version);
    }
    if (c.previous_version_.IsValid()) {
      data->SetMaxPreviousProductVersion(app_id, c.previous_version_);
    }
    data->SetFingerprint(app_id, c.crx_component_->fingerprint);
  }
  c.AppendEvent(c.MakeEventUpdateComplete());
  c.NotifyObservers();
  EndState();
}

Component::StateUpToDate::StateUpToDate(Component* component)
    : State(component, ComponentState::kUpToDate) {}

void Component::StateUpToDate::DoHandle() {
  // Up-to-date apps append no event.
  component().NotifyObservers();
  EndState();
}

Component::StateUpdateError::StateUpdateError(Component* component)
    : State(component, ComponentState::kUpdateError) {}

void Component::StateUpdateError::DoHandle() {
  Component& c = component();
  // An event is appended only if an update had been found, so failed checks produce no completion
  // event here. EndState's post runs after the synchronous notification below, so observers see
  // kUpdateError while is_handled is still false.
  if (c.is_update_available_) c.AppendEvent(c.MakeEventUpdateComplete());
  EndState();
  c.NotifyObservers();
}

}  // namespace update_client
