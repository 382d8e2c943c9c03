#ifndef CONDUIT_CORE_TRANSPORT_INIT_H_
#define CONDUIT_CORE_TRANSPORT_INIT_H_

// Start-up of the message-pipe system of a process: InitMessageTransport
// once on the main thread, then an IpcSupportScope that hands the I/O
// thread's task runner to the transports.

#include <cstdint>

#include "base/memory/ref_ptr.h"
#include "base/task/single_thread_task_runner.h"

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

// Keeps the configuration and sets the node options. Called once per
// process; a configuration with the node transport disabled stops the
// process.
void InitMessageTransport(const TransportConfiguration& configuration);

const NodeOptions& GetNodeOptions();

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

}  // namespace conduit::core

#endif  // CONDUIT_CORE_TRANSPORT_INIT_H_
