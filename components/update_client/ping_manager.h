#ifndef COMPONENTS_UPDATE_CLIENT_PING_MANAGER_H_
#define COMPONENTS_UPDATE_CLIENT_PING_MANAGER_H_

// Sends an app's events to the update server in a ping: a request that
// carries the app's identity and its events and no update check. Pings are
// fire-and-forget: their outcome is never reported. Used on the engine's
// sequence; shared by the update client and its engine.

#include <string>
#include <vector>

#include "base/atomic_ref_count.h"
#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/values.h"

namespace update_client {

class Configurator;
struct CrxComponent;

class PingManager {
 public:
  explicit PingManager(base::RefPtr<Configurator> config);
  PingManager(const PingManager&) = delete;
  PingManager& operator=(const PingManager&) = delete;

  // Sends one ping for `component` with `events`; `callback` runs once on
  // this sequence after the ping was sent or failed, or (posted) at once
  // when there is nothing to send.
  virtual void SendPing(const std::string& session_id,
                        const CrxComponent& component,
                        std::vector<base::ValueDict> events,
                        base::OnceClosure callback);

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

 protected:
  virtual ~PingManager();

  const base::RefPtr<Configurator>& config() const { return config_; }

 private:
  mutable base::AtomicRefCount ref_count_;
  const base::RefPtr<Configurator> config_;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_PING_MANAGER_H_
