#include "conduit/core/transport_init.h"

#include "base/check.h"
#include "base/synchronization/lock.h"

namespace conduit::core {
namespace {

struct TransportState {
  base::Lock lock;
  TransportConfiguration configuration;
  NodeOptions node_options;
  base::RefPtr<base::SingleThreadTaskRunner> io_task_runner;
};

TransportState& State() {
  static TransportState* const state = new TransportState();
  return *state;
}

}  // namespace

void InitMessageTransport(const TransportConfiguration& configuration) {
  CHECK(!configuration.node_transport_disabled);
  TransportState& state = State();
  base::AutoLock hold(state.lock);
  state.configuration = configuration;
  state.node_options.broker_node = configuration.acts_as_broker;
  state.node_options.local_memory_allocation =
      configuration.acts_as_broker || configuration.local_shared_memory_forced;
  state.node_options.local_id_allocation = false;
}

const NodeOptions& GetNodeOptions() { return State().node_options; }

base::RefPtr<base::SingleThreadTaskRunner> GetIoTaskRunner() {
  TransportState& state = State();
  base::AutoLock hold(state.lock);
  return state.io_task_runner;
}

IpcSupportScope::IpcSupportScope(
    base::RefPtr<base::SingleThreadTaskRunner> io_task_runner,
    uint32_t shutdown_policy)
    : shutdown_policy_(shutdown_policy) {
  TransportState& state = State();
  base::AutoLock hold(state.lock);
  state.io_task_runner = std::move(io_task_runner);
}

IpcSupportScope::~IpcSupportScope() = default;

}  // namespace conduit::core
