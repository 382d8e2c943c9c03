/*
 * Makes this process a broker node of the message transport once, through a function-local static
 * initialized on the first call.
 */
#include "conduit/core/test/process_node.h"

#include "conduit/core/transport_init.h"

namespace conduit::core::test {

void EnsureProcessNode() {
  static const bool done = [] {
    TransportConfiguration configuration;
    configuration.acts_as_broker = true;
    InitMessageTransport(configuration);
    return true;
  }();
  (void)done;
}

}  // namespace conduit::core::test
