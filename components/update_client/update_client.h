#ifndef COMPONENTS_UPDATE_CLIENT_UPDATE_CLIENT_H_
#define COMPONENTS_UPDATE_CLIENT_UPDATE_CLIENT_H_

// `UpdateClient` is the front door of the update engine. The update service
// makes one with CreateUpdateClient over its configurator and asks it to
// install one app, to update or check a set of apps, to send a ping, to
// tell whether an app is being updated, to give an app's current snapshot,
// to stop, and to clean up stale download folders.
//
// Updates and checks run one at a time in arrival order; installs and pings
// start at once but count as running work. Everything runs on the sequence
// that made the client; every completion is posted back to it, never run
// inside the call.

#include <string>
#include <vector>

#include "base/atomic_ref_count.h"
#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/time/time.h"
#include "components/update_client/component.h"
#include "components/update_client/crx_component.h"
#include "components/update_client/update_client_errors.h"
#include "components/update_client/update_engine.h"

namespace update_client {

class Configurator;

class UpdateClient {
 public:
  using CrxDataCallback = update_client::CrxDataCallback;
  using CrxStateChangeCallback = StateChangeCallback;
  using Callback = CompletionCallback;

  // Hears every snapshot of every session of the client.
  class Observer {
   public:
    virtual ~Observer() = default;
    virtual void OnComponentChange(const ComponentSnapshot& snapshot) = 0;
  };

  UpdateClient(const UpdateClient&) = delete;
  UpdateClient& operator=(const UpdateClient&) = delete;

  // Adding one observer twice stops the process.
  virtual void AddObserver(Observer* observer) = 0;
  virtual void RemoveObserver(Observer* observer) = 0;

  // Installs `id` at once (never queued); answers UPDATE_IN_PROGRESS when
  // the app is already being updated. The closure cancels the install.
  virtual base::RepeatingClosure Install(
      const std::string& id, CrxDataCallback crx_data_callback,
      CrxStateChangeCallback crx_state_change_callback, Callback callback) = 0;

  virtual void CheckForUpdate(const std::string& id,
                              CrxDataCallback crx_data_callback,
                              CrxStateChangeCallback crx_state_change_callback,
                              bool is_foreground, Callback callback) = 0;

  virtual void Update(const std::vector<std::string>& ids,
                      CrxDataCallback crx_data_callback,
                      CrxStateChangeCallback crx_state_change_callback,
                      bool is_foreground, Callback callback) = 0;

  // Sends one event of the caller's at once (never queued).
  virtual void SendPing(const CrxComponent& crx_component,
                        const PingEventParams& ping_params,
                        Callback callback) = 0;

  // True and `snapshot` filled when a running session knows `id`.
  virtual bool GetComponentSnapshot(const std::string& id,
                                    ComponentSnapshot& snapshot) const = 0;

  // Whether a running or queued task holds `id` (exact comparison).
  virtual bool IsUpdating(const std::string& id) const = 0;

  // Cancels queued and running work; queued updates are dropped unanswered
  // and nothing queued starts afterwards.
  virtual void Stop() = 0;

  // When nothing runs or waits, deletes the engine's download folders made
  // before `cutoff`; `callback` always runs.
  virtual void CleanupStaleDownloads(base::Time cutoff,
                                     base::OnceClosure callback) = 0;

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

 protected:
  UpdateClient() = default;
  virtual ~UpdateClient() = default;

 private:
  mutable base::AtomicRefCount ref_count_;
};

base::RefPtr<UpdateClient> CreateUpdateClient(
    base::RefPtr<Configurator> config);

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_UPDATE_CLIENT_H_
