#ifndef UPDATER_TEST_SCOPED_WORKER_PROGRAM_H_
#define UPDATER_TEST_SCOPED_WORKER_PROGRAM_H_

// The test programs' `WorkerProgram()`: the scope's updater program unless
// a `ScopedWorkerProgramForTesting` lives. Shipped programs link the
// updater program alone.

#include "base/files/file_path.h"
#include "updater/worker_launcher.h"

namespace updater {

// While alive, LaunchWorker starts `program` in place of the scope's
// updater program (the existence check still applies). One at a time, made
// and destroyed while no worker is being started.
class ScopedWorkerProgramForTesting {
 public:
  explicit ScopedWorkerProgramForTesting(const base::FilePath& program);
  ScopedWorkerProgramForTesting(const ScopedWorkerProgramForTesting&) = delete;
  ScopedWorkerProgramForTesting& operator=(
      const ScopedWorkerProgramForTesting&) = delete;
  ~ScopedWorkerProgramForTesting();

 private:
  const base::FilePath program_;
};

}  // namespace updater

#endif  // UPDATER_TEST_SCOPED_WORKER_PROGRAM_H_
