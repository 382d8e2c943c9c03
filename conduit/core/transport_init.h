#ifndef CONDUIT_CORE_TRANSPORT_INIT_H_
#define CONDUIT_CORE_TRANSPORT_INIT_H_

// Start-up of the message-pipe system of a process: InitMessageTransport
// once on the main thread creates this process's node with the core's
// driver, then an IpcSupportScope hands the I/O thread's task runner to the
// transports. Also the process-wide default error handler, told of
// misbehaving peers that have no handler of their own.

#include <cstdint>
#include <string_view>

#include "base/memory/ref_ptr.h"
#include "base/task/single_thread_task_runner.h"
#include "conduit/core/transport.h"
#include "portalnet/api.h"

namespace conduit::core {

struct TransportConfiguration {
  bool acts_as_broker = false;
  // Must be false: message pipes exist only over the node transport.
  bool node_transport_disabled = false;
  bool local_shared_memory_forced = false;
  uint64_t limit1 = 0;
  uint64_t limit2 = 0;
  uint64_t limit3 = 0;
  uint64_t limit4 = 0;
};

struct NodeOptions {
  bool broker_node = false;
  bool local_memory_allocation = false;
  bool local_id_allocation = false;
};

// Keeps the configuration, sets the node options and creates this
// process's node. Called once per process; a configuration with the node
// transport disabled, or a node that cannot be made, stops the process.
void InitMessageTransport(const TransportConfiguration& configuration);

const NodeOptions& GetNodeOptions();
// This process's node; 0 before InitMessageTransport.
portalnet::ApiHandle GetNode();
// The driver table the node was made with.
const portalnet::TransportDriver& GetTransportDriver();
// The process's copy of the node transport's entry points, filled on first
// use; a table that cannot be had stops the process.
const portalnet::NodeTransportApi& GetNodeTransportApi();

// The I/O task runner that transports made from now on use; null before an
// IpcSupportScope set one.
base::RefPtr<base::SingleThreadTaskRunner> GetIoTaskRunner();

// Sets the transports' I/O task runner. Its end changes nothing: the runner
// stays set for transports made later.
class IpcSupportScope {
 public:
  IpcSupportScope(base::RefPtr<base::SingleThreadTaskRunner> io_task_runner,
                  uint32_t shutdown_policy);
  IpcSupportScope(const IpcSupportScope&) = delete;
  IpcSupportScope& operator=(const IpcSupportScope&) = delete;
  ~IpcSupportScope();

  uint32_t shutdown_policy() const { return shutdown_policy_; }

 private:
  const uint32_t shutdown_policy_;
};

// The handler of reports that have no connection of their own; null for
// none. Replaced without a lock: set it before other threads report.
using DefaultProcessErrorHandler = void (*)(const ProcessErrorDetails* details);
void SetDefaultProcessErrorHandler(DefaultProcessErrorHandler handler);
// Calls the default handler with `text` (flags 0); nothing without one.
void InvokeDefaultProcessErrorHandler(std::string_view text);

// Owner of one node-transport handle; closes it through the entry points.
class OwnedApiHandle {
 public:
  OwnedApiHandle() = default;
  explicit OwnedApiHandle(portalnet::ApiHandle handle) : handle_(handle) {}
  OwnedApiHandle(OwnedApiHandle&& other) noexcept : handle_(other.release()) {}
  OwnedApiHandle& operator=(OwnedApiHandle&& other) noexcept {
    reset(other.release());
    return *this;
  }
  OwnedApiHandle(const OwnedApiHandle&) = delete;
  OwnedApiHandle& operator=(const OwnedApiHandle&) = delete;
  ~OwnedApiHandle() { reset(); }

  portalnet::ApiHandle get() const { return handle_; }
  bool is_valid() const { return handle_ != 0; }
  [[nodiscard]] portalnet::ApiHandle release() {
    const portalnet::ApiHandle handle = handle_;
    handle_ = 0;
    return handle;
  }
  void reset(portalnet::ApiHandle handle = 0);

 private:
  portalnet::ApiHandle handle_ = 0;
};

}  // namespace conduit::core

#endif  // CONDUIT_CORE_TRANSPORT_INIT_H_
