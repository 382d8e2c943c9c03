#ifndef BASE_AT_EXIT_H_
#define BASE_AT_EXIT_H_

// ExitCallbackRegistry: closures to run when the process winds down, run in
// reverse order of registration.
//
// One registry is current at a time; constructing one makes it current (the
// previous one comes back when it is destroyed). Registering or running with
// no current registry stops the process. Closures run without the lock held,
// so a closure may register more; those run at the next RunCallbacksNow()
// or at the registry's destruction.

#include <windows.h>

#include "base/containers/circular_deque.h"
#include "base/functional/callback.h"

namespace base {

class ExitCallbackRegistry {
 public:
  using Function = void (*)(void*);

  ExitCallbackRegistry();
  ExitCallbackRegistry(const ExitCallbackRegistry&) = delete;
  ExitCallbackRegistry& operator=(const ExitCallbackRegistry&) = delete;
  // Runs what is registered, then restores the previous registry.
  ~ExitCallbackRegistry();

  // Registers a closure that calls function(argument).
  static void RegisterCallback(Function function, void* argument);
  // Pushes `closure` on the current registry's stack.
  static void RegisterClosure(OnceClosure closure);
  // Runs what is registered so far, most recent first.
  static void RunCallbacksNow();

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
  CircularDeque<OnceClosure> stack_;
  ExitCallbackRegistry* previous_;
};

}  // namespace base

#endif  // BASE_AT_EXIT_H_
