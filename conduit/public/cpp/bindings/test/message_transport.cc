/*
 * Starts the transport as a broker node once per process.
 */
#include "conduit/public/cpp/bindings/test/message_transport.h"

#include "conduit/core/transport_init.h"

namespace conduit::test {

void EnsureMessageTransport() {
  // The language runs a function-local static initialiser once, even when first calls race.
  static const bool started = [] {
    core::TransportConfiguration configuration;
    configuration.acts_as_broker = true;
    core::InitMessageTransport(configuration);
    return true;
  }();
  (void)started;
}

}  // namespace conduit::test
