#ifndef CONDUIT_PUBLIC_CPP_BINDINGS_TEST_MESSAGE_TRANSPORT_H_
#define CONDUIT_PUBLIC_CPP_BINDINGS_TEST_MESSAGE_TRANSPORT_H_

namespace conduit::test {

// Starts this process's message-pipe system (a broker node) once, so that
// tests can make message objects and pipes; later calls do nothing.
void EnsureMessageTransport();

}  // namespace conduit::test

#endif  // CONDUIT_PUBLIC_CPP_BINDINGS_TEST_MESSAGE_TRANSPORT_H_
