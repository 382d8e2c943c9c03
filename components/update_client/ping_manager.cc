#include "components/update_client/ping_manager.h"

#include <utility>

#include "base/location.h"
#include "base/task/sequenced_task_runner.h"
#include "components/update_client/configurator.h"
#include "components/update_client/crx_component.h"

namespace update_client {

PingManager::PingManager(base::RefPtr<Configurator> config)
    : config_(std::move(config)) {}

PingManager::~PingManager() = default;

// Until the request sender exists nothing is sent; the caller only learns
// that the ping was attempted.
void PingManager::SendPing(const std::string& /*session_id*/,
                           const CrxComponent& /*component*/,
                           std::vector<base::ValueDict> /*events*/,
                           base::OnceClosure callback) {
  base::GetCurrentSequencedTaskRunner()->PostTask(FROM_HERE,
                                                  std::move(callback));
}

}  // namespace update_client
