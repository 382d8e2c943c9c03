#ifndef CONDUIT_PUBLIC_CPP_BINDINGS_TEST_MESSAGE_MUTATION_H_
#define CONDUIT_PUBLIC_CPP_BINDINGS_TEST_MESSAGE_MUTATION_H_

// What the mutation drivers of an interface's messages share: each mutated
// input is read as a received message and, when it passes the header
// check, handed to the driver's own validation and reading.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "conduit/public/cpp/bindings/message.h"

namespace conduit::test {

// A built message's bytes, as an entry of a driver's corpus.
std::string MessageBytes(const Message& message);

// A driver's whole main: sets up this process's transport, which building
// messages needs, then asks `make_corpus` for the valid inputs, drops the
// log lines that refused inputs write (fatal ones still end the process),
// and runs the shared mutation runner. Each input becomes a message
// carrying `num_handles` stand-in handles; `target` gets those that pass
// the header check.
int MessageMutationDriverMain(
    int argc, char** argv, const std::string& name,
    const std::function<std::vector<std::string>()>& make_corpus,
    size_t num_handles, std::function<void(Message*)> target,
    std::vector<std::string> tokens);

}  // namespace conduit::test

#endif  // CONDUIT_PUBLIC_CPP_BINDINGS_TEST_MESSAGE_MUTATION_H_
