#ifndef UPDATER_APP_APP_H_
#define UPDATER_APP_APP_H_

// App: the frame of every mode of updater.exe. The program entry makes one
// with the mode's factory and calls Run on the main thread, which must run
// tasks (a SingleThreadExecutor). Run calls Initialize; when that answers 0
// it calls FirstTaskRun and then runs the main thread's tasks until the mode
// calls Shutdown with its exit code, then Uninitialize.
//
// Reference counted with a thread-safe count: callbacks that hold the App
// may be dropped on other sequences, so a mode must not rely on being
// destroyed at any particular moment. Everything else runs on the main
// thread, where blocking is forbidden while the mode runs.

#include <cstdint>

#include "base/atomic_ref_count.h"
#include "base/functional/callback.h"
#include "updater/util/updater_scope.h"

namespace updater {

class App {
 public:
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The only way a mode is run; returns its exit code.
  int32_t Run();

  // The scope of the process, fixed at construction.
  UpdaterScope GetScope() const { return scope_; }

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

 protected:
  App();
  // For tests that decide the scope themselves.
  explicit App(UpdaterScope scope);
  virtual ~App();

  // A result other than 0 ends the run with that code at once.
  virtual int32_t Initialize();
  virtual void Uninitialize();
  // Starts the mode's work and returns; the mode ends it with Shutdown.
  virtual void FirstTaskRun() = 0;

  // Ends the run loop once it is idle, with `exit_code`. Only the first call
  // counts; later ones are logged and ignored.
  void Shutdown(int32_t exit_code);

  // What the modes that change the installation check first: 0 when the
  // user fits the scope and the mode holds the setup lock, else the exit
  // code that says which does not hold (each logged).
  int32_t CheckUserAndSetupLock(bool holds_setup_lock) const;

 private:
  int32_t RunTasks();

  mutable base::AtomicRefCount ref_count_;
  base::OnceCallback<void(int32_t)> quit_;
  const UpdaterScope scope_;
};

}  // namespace updater

#endif  // UPDATER_APP_APP_H_
