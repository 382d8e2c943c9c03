#ifndef CONDUIT_CORE_TEST_PROCESS_NODE_H_
#define CONDUIT_CORE_TEST_PROCESS_NODE_H_

namespace conduit::core::test {

// Sets up this process's broker node once; later calls do nothing.
void EnsureProcessNode();

}  // namespace conduit::core::test

#endif  // CONDUIT_CORE_TEST_PROCESS_NODE_H_
