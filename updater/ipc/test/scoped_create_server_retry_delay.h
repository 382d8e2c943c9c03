#ifndef UPDATER_IPC_TEST_SCOPED_CREATE_SERVER_RETRY_DELAY_H_
#define UPDATER_IPC_TEST_SCOPED_CREATE_SERVER_RETRY_DELAY_H_

// The test programs' `CreateServerRetryDelay()`: the shipped delay, each
// request counted. A test reads how many sleeps a client took instead of
// telling them apart from slow calls by the clock.

namespace updater {

// The sleeps after failed creations of the server's object so far, in the
// whole process. Thread safe.
int CreateServerRetrySleepsForTesting();

}  // namespace updater

#endif  // UPDATER_IPC_TEST_SCOPED_CREATE_SERVER_RETRY_DELAY_H_
