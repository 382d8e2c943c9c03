#ifndef COMPONENTS_UPDATE_CLIENT_UPDATE_ENGINE_H_
#define COMPONENTS_UPDATE_CLIENT_UPDATE_ENGINE_H_

// `UpdateEngine` runs update sessions. A session (`UpdateContext`) covers
// a set of app ids and one request: an update (with or without install) or
// an update check only. The engine asks the update service for the apps'
// descriptions, makes one `Component` per app, runs one update check for
// the apps that have a description, then drives the apps one after another
// through their state machines, pings each app's events as soon as the app
// is done and reports one `Error` for the session. It also honours the
// server's request to back off, answers snapshot queries and sends single
// pings for the update service.
//
// Everything runs on the sequence of the update client that owns it; every
// completion is posted back to it.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <vector>

#include "base/atomic_ref_count.h"
#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/time/time.h"
#include "components/update_client/component.h"
#include "components/update_client/crx_component.h"
#include "components/update_client/pipeline.h"
#include "components/update_client/update_checker.h"
#include "components/update_client/update_client_errors.h"

namespace update_client {

class Configurator;
class EnginePersistedData;
class PingManager;

// The update service's answer for a session's ids: one entry per id, in
// order; an empty entry for an app it does not know.
using CrxDataCallback = base::RepeatingCallback<void(
    const std::vector<std::string>& ids,
    base::OnceCallback<void(const std::vector<std::optional<CrxComponent>>&)>
        callback)>;
using StateChangeCallback =
    base::RepeatingCallback<void(const ComponentSnapshot& snapshot)>;
using CompletionCallback = base::OnceCallback<void(Error error)>;

// One session. Shared by the engine, every pending step of the session and
// (through a plain back reference) its components.
struct UpdateContext {
  UpdateContext(base::RefPtr<Configurator> config, bool is_foreground,
                bool is_install, const std::vector<std::string>& ids,
                StateChangeCallback state_callback, CompletionCallback callback,
                EnginePersistedData* persisted_data, bool is_update_check_only,
                AvailableSpaceCallback get_available_space,
                MakePipelineFunction make_pipeline = &MakePipeline);
  UpdateContext(const UpdateContext&) = delete;
  UpdateContext& operator=(const UpdateContext&) = delete;

  void AddRef() const { ref_count.Increment(); }
  void Release() const {
    if (ref_count.Decrement()) delete this;
  }

  mutable base::AtomicRefCount ref_count;
  const base::RefPtr<Configurator> config;
  const bool is_foreground = false;
  const bool is_install = false;
  bool is_cancelled = false;
  // In the caller's order.
  const std::vector<std::string> ids;
  std::map<std::string, std::unique_ptr<Component>> components;
  const StateChangeCallback state_callback;
  CompletionCallback callback;
  std::unique_ptr<UpdateChecker> update_checker;
  // Negative: the server gave none.
  int32_t retry_after_sec = 0;
  std::vector<std::string> components_to_check_for_updates;
  int32_t update_check_error = 0;
  std::queue<std::string> component_queue;
  base::TimeDelta next_update_delay;
  // "{" + random UUID + "}".
  const std::string session_id;
  EnginePersistedData* const persisted_data;
  const bool is_update_check_only = false;
  const AvailableSpaceCallback get_available_space;
  const MakePipelineFunction make_pipeline;

 private:
  ~UpdateContext();
};

class UpdateEngine {
 public:
  using NotifyObserversCallback = StateChangeCallback;

  UpdateEngine(base::RefPtr<Configurator> config,
               UpdateChecker::Factory update_checker_factory,
               base::RefPtr<PingManager> ping_manager,
               NotifyObserversCallback notify_observers_callback,
               MakePipelineFunction make_pipeline = &MakePipeline);
  UpdateEngine(const UpdateEngine&) = delete;
  UpdateEngine& operator=(const UpdateEngine&) = delete;

  // Updates (or installs) `ids`; the returned closure cancels the session.
  base::RepeatingClosure Update(bool is_foreground, bool is_install,
                                const std::vector<std::string>& ids,
                                CrxDataCallback crx_data_callback,
                                StateChangeCallback state_callback,
                                CompletionCallback callback);

  // Checks `id` for an update without applying it.
  void CheckForUpdate(bool is_foreground, const std::string& id,
                      CrxDataCallback crx_data_callback,
                      StateChangeCallback state_callback,
                      CompletionCallback callback);

  // The snapshot of `id` in the first running session that knows it.
  bool GetUpdateState(const std::string& id, ComponentSnapshot& snapshot);

  // Sends one event of the caller's; `callback` hears NONE once the ping
  // was attempted.
  void SendPing(const CrxComponent& crx_component,
                const PingEventParams& ping_params,
                CompletionCallback callback);

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

 private:
  ~UpdateEngine();

  base::RepeatingClosure InvokeOperation(
      bool is_foreground, bool is_update_check_only, bool is_install,
      const std::vector<std::string>& ids, CrxDataCallback crx_data_callback,
      StateChangeCallback state_callback, CompletionCallback callback);
  void StartOperation(base::RefPtr<UpdateContext> context,
                      const std::vector<std::optional<CrxComponent>>& crx_data);
  void DoUpdateCheck(base::RefPtr<UpdateContext> context);
  void UpdateCheckResultsAvailable(base::RefPtr<UpdateContext> context,
                                   const std::optional<UpdateResponse>& results,
                                   ErrorCategory error_category, int32_t error,
                                   int32_t retry_after_sec);
  void UpdateCheckComplete(base::RefPtr<UpdateContext> context);
  void HandleComponent(base::RefPtr<UpdateContext> context);
  void HandleComponentComplete(base::RefPtr<UpdateContext> context);
  void UpdateComplete(base::RefPtr<UpdateContext> context, Error error);

  mutable base::AtomicRefCount ref_count_;
  const base::RefPtr<Configurator> config_;
  const UpdateChecker::Factory update_checker_factory_;
  const base::RefPtr<PingManager> ping_manager_;
  const NotifyObserversCallback notify_observers_callback_;
  const MakePipelineFunction make_pipeline_;
  std::map<std::string, base::RefPtr<UpdateContext>> update_contexts_;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_UPDATE_ENGINE_H_
