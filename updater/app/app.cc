/*
 * Implements App's run sequence. Run calls Initialize, then RunTasks, then Uninitialize. RunTasks
 * forbids blocking on the main thread, points quit_ at a local exit code and at the loop's
 * quit-when-idle closure, calls FirstTaskRun and runs the loop until Shutdown consumes quit_.
 */
#include "updater/app/app.h"

#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/task/run_loop.h"
#include "base/threading/thread_restrictions.h"
#include "updater/app/scope.h"
#include "updater/constants.h"
#include "updater/util/win_util.h"

namespace updater {

App::App() : App(GetUpdaterScopeForCurrentProcess()) {}

App::App(UpdaterScope scope) : scope_(scope) {}

App::~App() = default;

int32_t App::Initialize() { return 0; }

void App::Uninitialize() {}

int32_t App::Run() {
  // A failed Initialize skips both RunTasks and Uninitialize.
  if (const int32_t result = Initialize(); result != 0) return result;
  const int32_t exit_code = RunTasks();
  Uninitialize();
  return exit_code;
}

int32_t App::RunTasks() {
  // Blocking is forbidden only while `no_blocking` lives; Uninitialize runs after it is gone.
  base::ThreadRestrictionRestorer no_blocking =
      base::DisallowBlockingForScope();
  base::RunLoop run_loop;
  int32_t exit_code = 0;
  quit_ = base::BindOnce(
      [](int32_t* exit_code, base::RepeatingClosure quit_when_idle,
         int32_t code) {
        *exit_code = code;
        quit_when_idle.Run();
      },
      &exit_code, run_loop.MakeQuitWhenIdleClosure());
  FirstTaskRun();
  run_loop.Run(FROM_HERE);
  // The callback points at this frame's exit code.
  quit_ = base::OnceCallback<void(int32_t)>();
  return exit_code;
}

void App::Shutdown(int32_t exit_code) {
  VLOG(1) << "Shutdown"
          << ": " << exit_code;
  // A call made before RunTasks or after the first Shutdown does nothing beyond the log line.
  if (quit_.is_null()) return;
  base::OnceCallback<void(int32_t)> quit = std::move(quit_);
  quit_ = base::OnceCallback<void(int32_t)>();
  std::move(quit).Run(exit_code);
}

int32_t App::CheckUserAndSetupLock(bool holds_setup_lock) const {
  // The user check comes first, so a wrong user is reported even when the lock is also missing.
  if (IsUserIncompatibleWithScope(GetScope())) {
    LOG(INFO) << "The current user is not compatible with the current scope.";
    return kErrorWrongUser;
  }
  if (!holds_setup_lock) {
    LOG(INFO) << "Failed to acquire setup mutex; shutting down.";
    return kErrorFailedToLockSetupMutex;
  }
  return kErrorOk;
}

}  // namespace updater
