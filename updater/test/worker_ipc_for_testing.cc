/*
 * Sets up, once per process, the broker node of the message transport and an I/O thread backing
 * its IPC support, both leaked so they outlive every worker connection.
 */
#include "updater/test/worker_ipc_for_testing.h"

#include <utility>

#include "base/check.h"
#include "base/threading/thread.h"
#include "conduit/core/transport_init.h"

namespace updater::test {

void EnsureWorkerIpcForTesting() {
  // The function-local static's initializer runs this set-up exactly once, even when several
  // threads call at the same time.
  static const bool done = [] {
    conduit::core::TransportConfiguration configuration;
    configuration.acts_as_broker = true;
    conduit::core::InitMessageTransport(configuration);
    // Never stopped: the transport may use it until the process ends.
    auto* io_thread = new base::Thread("ipc!");
    base::Thread::Options options;
    options.message_pump_type = base::MessagePumpType::kIo;
    CHECK(io_thread->StartWithOptions(std::move(options)));
    new conduit::core::IpcSupportScope(io_thread->GetTaskRunner(),
                                       /*shutdown_policy=*/0);
    return true;
  }();
  (void)done;
}

}  // namespace updater::test
