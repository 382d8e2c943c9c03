#ifndef UPDATER_TEST_WORKER_IPC_FOR_TESTING_H_
#define UPDATER_TEST_WORKER_IPC_FOR_TESTING_H_

// What a test process needs before it starts workers, as the updater's own
// start-up provides it: this process's broker node of the message
// transport and an "ipc!" I/O thread serving it.

namespace updater::test {

// Sets both up on the first call; they last as long as the process.
void EnsureWorkerIpcForTesting();

}  // namespace updater::test

#endif  // UPDATER_TEST_WORKER_IPC_FOR_TESTING_H_
