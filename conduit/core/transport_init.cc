/*
 * Keeps the process-wide transport state, fills it from a configuration, creates this process's
 * node with the core's driver, and gives the bindings their copy of the system table. The getters
 * and the default error handler read what InitMessageTransport wrote. The I/O task runner itself
 * lives in Transport, and IpcSupportScope and GetIoTaskRunner only forward to it.
 */
#include "conduit/core/transport_init.h"

#include <cstring>

#include "base/check.h"
#include "base/synchronization/lock.h"
#include "conduit/core/message_pipe_api.h"
#include "conduit/public/c/system/thunks.h"

namespace conduit::core {
namespace {

struct TransportState {
  TransportConfiguration configuration;
  NodeOptions node_options;
  portalnet::ApiHandle node = 0;
  DefaultProcessErrorHandler default_error_handler = nullptr;
};

TransportState& State() {
  // Allocated once and never freed, so the state outlives static destructors, and the
  // function-local static builds it only once even on first use from several threads.
  static TransportState* const state = new TransportState();
  return *state;
}

constexpr uint32_t kLocalIdAllocationFeatures[] = {
    portalnet::kLocalIdAllocationFeatureId};

}  // namespace

void InitMessageTransport(const TransportConfiguration& configuration) {
  TransportState& state = State();
  // Stored before the check below, so a refused configuration is still kept when the process
  // stops.
  state.configuration = configuration;
  CHECK(!configuration.node_transport_disabled);
  state.node_options.broker_node = configuration.acts_as_broker;
  // A broker always allocates local memory and a non-broker only when forced: broker false with
  // forced true gives true, and both false gives false.
  state.node_options.local_memory_allocation =
      configuration.acts_as_broker || configuration.local_shared_memory_forced;
  state.node_options.local_id_allocation = false;

  portalnet::NodeOptions options = {};
  options.size = sizeof(options);
  options.memory_flags = portalnet::kFixedMemoryCapacity;
  if (state.node_options.local_id_allocation) {
    options.enabled_features = kLocalIdAllocationFeatures;
    options.num_enabled_features = 1;
  }
  const uint32_t flags =
      state.node_options.broker_node ? portalnet::kCreateAsBroker : 0;
  portalnet::ApiHandle node = 0;
  // A failing result or a zero handle stops the process, so GetNode never returns 0 once this has
  // returned.
  CHECK(GetNodeTransportApi().CreateNode(&GetTransportDriver(), flags, &options,
                                         &node) == portalnet::kResultOk);
  CHECK(node);
  state.node = node;

  // The bindings call the system through their own copy of the table.
  static_assert(sizeof(MessagePipeSystemApi) == sizeof(SystemThunkTable));
  SystemThunkTable thunks;
  std::memcpy(&thunks, &GetMessagePipeSystemApi(), sizeof(thunks));
  SetSystemThunks(thunks);
}

const NodeOptions& GetNodeOptions() { return State().node_options; }

portalnet::ApiHandle GetNode() { return State().node; }

base::RefPtr<base::SingleThreadTaskRunner> GetIoTaskRunner() {
  return Transport::GetIoTaskRunner();
}

IpcSupportScope::IpcSupportScope(
    base::RefPtr<base::SingleThreadTaskRunner> io_task_runner,
    uint32_t shutdown_policy)
    : shutdown_policy_(shutdown_policy) {
  Transport::SetIoTaskRunner(std::move(io_task_runner));
}

IpcSupportScope::~IpcSupportScope() = default;

void SetDefaultProcessErrorHandler(DefaultProcessErrorHandler handler) {
  State().default_error_handler = handler;
}

void InvokeDefaultProcessErrorHandler(std::string_view text) {
  const DefaultProcessErrorHandler handler = State().default_error_handler;
  if (!handler) return;
  // The length is cut to 32 bits and a string_view need not end in a zero, so handlers must go by
  // error_message_length.
  const ProcessErrorDetails details{sizeof(ProcessErrorDetails),
                                    static_cast<uint32_t>(text.size()),
                                    text.data(), 0};
  handler(&details);
}

void OwnedApiHandle::reset(portalnet::ApiHandle handle) {
  const portalnet::ApiHandle old = handle_;
  // The new handle is stored before the old one is closed, and a zero old handle closes nothing.
  handle_ = handle;
  if (old) GetNodeTransportApi().Close(old, 0, nullptr);
}

}  // namespace conduit::core
