#ifndef COMPONENTS_UPDATE_CLIENT_COMPONENT_H_
#define COMPONENTS_UPDATE_CLIENT_COMPONENT_H_

// One app of an update session and its small state machine. The engine
// gives it the app's description and its part of the update response, then
// calls Handle again and again until the component is handled. On the way
// it decides whether an update can run, runs the app's pipeline, records
// the outcome in the engine's persisted data, collects the events for the
// server and publishes every visible change as a `ComponentSnapshot`.
//
// Lives on the engine's sequence as long as its session. State changes,
// answers to Handle and the first notification are posted, never run
// inline, so no state re-enters the engine.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/functional/callback.h"
#include "base/memory/weak_pointer.h"
#include "base/time/time.h"
#include "base/values.h"
#include "base/version.h"
#include "components/update_client/crx_component.h"
#include "components/update_client/crx_installer.h"
#include "components/update_client/pipeline.h"
#include "components/update_client/protocol_parser.h"
#include "components/update_client/update_client_errors.h"

namespace update_client {

struct UpdateContext;

// The engine's state numbers. kDownloading, kDecompressing and kPatching
// are never a state of their own: operations report them (as sub-states)
// while the component is kUpdating.
enum class ComponentState : int32_t {
  kNew = 0,
  kChecking = 1,
  kCanUpdate = 2,
  kDownloading = 3,
  kDecompressing = 4,
  kPatching = 5,
  kUpdating = 6,
  kUpdated = 7,
  kUpToDate = 8,
  kUpdateError = 9,
};

// What observers receive. `state` is the sub-state an operation reported
// while updating, when there is one. Byte counts and the install progress
// are -1 until known.
struct ComponentSnapshot {
  ComponentSnapshot();
  ComponentSnapshot(const ComponentSnapshot&);
  ComponentSnapshot& operator=(const ComponentSnapshot&);
  ComponentSnapshot(ComponentSnapshot&&) noexcept;
  ComponentSnapshot& operator=(ComponentSnapshot&&) noexcept;
  ~ComponentSnapshot();

  ComponentState state = ComponentState::kNew;
  std::string id;
  std::optional<CrxComponent> crx_component;
  base::TimeTicks last_check;
  base::Version next_version;
  int64_t downloaded_bytes = -1;
  int64_t total_bytes = -1;
  int32_t install_progress = -1;
  ErrorCategory error_category = ErrorCategory::kNone;
  int32_t error_code = 0;
  int32_t extra_code1 = 0;
  std::map<std::string, std::string> custom_attributes;
  std::optional<InstallerResult> installer_result;
};

// What builds a component's pipeline: MakePipeline, or what the engine was
// given in its place (tests script the pipeline's outcome with it).
using MakePipelineFunction = decltype(&MakePipeline);

class Component {
 public:
  // `id` must not be empty. `update_context` owns the component.
  Component(const UpdateContext& update_context, const std::string& id);
  Component(const Component&) = delete;
  Component& operator=(const Component&) = delete;
  ~Component();

  // Lets the current state do its work; `callback` is posted once the state
  // has changed (or the component is handled).
  void Handle(base::OnceClosure callback);

  // Gives the component its part of the response (or none), with the
  // error the engine mapped from its status; only in kChecking. `callback`
  // hears whether the outcome was stored.
  void SetUpdateCheckResult(const std::optional<UpdateResponse::App>& result,
                            ErrorCategory error_category, int32_t error,
                            base::OnceCallback<void(bool)> callback);

  // Runs the cancel closure of a running pipeline, if any.
  void Cancel();

  ComponentSnapshot GetSnapshot() const;
  // Deep copies, in order.
  std::vector<base::ValueDict> GetEvents() const;
  // How long the update took, capped by the configurator's update delay;
  // zero before the update began.
  base::TimeDelta GetUpdateDuration() const;

  std::string session_id() const;
  bool is_foreground() const;

  const std::string& id() const { return id_; }
  ComponentState state() const;
  bool is_update_available() const { return is_update_available_; }
  bool is_handled() const { return is_handled_; }

  const std::optional<CrxComponent>& crx_component() const {
    return crx_component_;
  }
  void set_crx_component(const CrxComponent& crx_component) {
    crx_component_ = crx_component;
  }
  const base::Version& previous_version() const { return previous_version_; }
  void set_previous_version(const base::Version& version) {
    previous_version_ = version;
  }
  const std::string& previous_fp() const { return previous_fp_; }
  void set_previous_fp(const std::string& fp) { previous_fp_ = fp; }
  const base::Version& next_version() const { return next_version_; }
  ErrorCategory error_category() const { return error_category_; }
  int32_t error_code() const { return error_code_; }
  int32_t extra_code1() const { return extra_code1_; }

 private:
  class State {
   public:
    using CallbackNextState =
        base::OnceCallback<void(std::unique_ptr<State> next_state)>;

    State(Component* component, ComponentState state);
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    virtual ~State();

    // Stores `callback_next_state` and does the state's work.
    void Handle(CallbackNextState callback_next_state);

    ComponentState state() const { return state_; }
    // The running pipeline's cancel closure; empty otherwise.
    base::OnceClosure TakeCancelCallback() { return std::move(cancel_); }

   protected:
    // Posts the move to `next_state`.
    void TransitionState(std::unique_ptr<State> next_state);
    // Posts the end of the machine.
    void EndState();

    Component& component() { return *component_; }
    const Component& component() const { return *component_; }

    base::OnceClosure cancel_;

   private:
    virtual void DoHandle() = 0;

    Component* const component_;
    CallbackNextState callback_next_state_;
    const ComponentState state_;
  };

  class StateNew : public State {
   public:
    explicit StateNew(Component* component);

   private:
    void DoHandle() override;
  };

  class StateChecking : public State {
   public:
    explicit StateChecking(Component* component);

   private:
    void DoHandle() override;
  };

  class StateCanUpdate : public State {
   public:
    explicit StateCanUpdate(Component* component);

   private:
    void DoHandle() override;
  };

  class StateUpdating : public State {
   public:
    explicit StateUpdating(Component* component);

   private:
    void DoHandle() override;
    void PipelineComplete(const CategorizedError& result);

    base::WeakPointerFactory<StateUpdating> weak_factory_{this};
  };

  class StateUpdated : public State {
   public:
    explicit StateUpdated(Component* component);

   private:
    void DoHandle() override;
  };

  class StateUpToDate : public State {
   public:
    explicit StateUpToDate(Component* component);

   private:
    void DoHandle() override;
  };

  class StateUpdateError : public State {
   public:
    explicit StateUpdateError(Component* component);

   private:
    void DoHandle() override;
  };

  void ChangeState(std::unique_ptr<State> next_state);
  void NotifyObservers() const;
  void AppendEvent(base::ValueDict event);
  base::ValueDict MakeEventUpdateComplete() const;
  void SetError(ErrorCategory category, int32_t code, int32_t extra);

  // Callbacks the pipeline reports through.
  void PipelineReady(base::OnceCallback<void(bool)> callback,
                     PipelineResult result);
  void OnInstallerResult(const InstallerResult& result);
  void OnInstallProgress(int32_t percent);
  void OnDownloadProgress(int64_t downloaded, int64_t total);
  void OnStateChanged(int32_t state);
  void OnEvent(base::ValueDict event);

  const std::string id_;
  std::optional<CrxComponent> crx_component_;
  // The start of the app's chain, or the error that stands in its place.
  std::optional<PipelineResult> pipeline_;
  base::TimeTicks last_check_;
  base::TimeTicks update_begin_;
  base::Version previous_version_;
  base::Version next_version_;
  std::string previous_fp_;
  bool is_update_available_ = false;
  int64_t downloaded_bytes_ = -1;
  int64_t total_bytes_ = -1;
  int32_t install_progress_ = -1;
  ErrorCategory error_category_ = ErrorCategory::kNone;
  int32_t error_code_ = 0;
  int32_t extra_code1_ = 0;
  std::optional<InstallerResult> installer_result_;
  std::map<std::string, std::string> custom_attributes_;
  std::vector<base::ValueDict> events_;
  base::OnceClosure handle_complete_;
  std::unique_ptr<State> state_;
  const UpdateContext& update_context_;
  int32_t substate_ = 0;
  bool is_handled_ = false;
  base::WeakPointerFactory<Component> weak_factory_{this};
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_COMPONENT_H_
