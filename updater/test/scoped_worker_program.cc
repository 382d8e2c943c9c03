/*
 * Chooses the program a worker is started from: the path held by the one live
 * ScopedWorkerProgramForTesting, published through an atomic pointer, or else the scope's updater
 * executable.
 */
#include "updater/test/scoped_worker_program.h"

#include <atomic>

#include "base/check.h"
#include "updater/util/updater_paths.h"

namespace updater {
namespace {

std::atomic<const base::FilePath*> g_program{nullptr};

}  // namespace

std::optional<base::FilePath> WorkerProgram(UpdaterScope scope) {
  if (const base::FilePath* program = g_program.load()) return *program;
  return GetUpdaterExecutablePath(scope);
}

ScopedWorkerProgramForTesting::ScopedWorkerProgramForTesting(
    const base::FilePath& program)
    : program_(program) {
  // Fails when another instance is already registered.
  CHECK(!g_program.exchange(&program_));
}

ScopedWorkerProgramForTesting::~ScopedWorkerProgramForTesting() {
  CHECK(g_program.exchange(nullptr) == &program_);
}

}  // namespace updater
