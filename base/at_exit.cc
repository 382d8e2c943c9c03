/*
 * Registries nest. Each constructed one becomes current through g_current_registry and remembers
 * the one before it in previous_, which its destructor restores. The static methods always act on
 * whichever registry is current, under that registry's lock.
 */
#include "base/at_exit.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/immediate_crash.h"

namespace base {
namespace {

ExitCallbackRegistry* g_current_registry = nullptr;

// Every entry point goes through this, so using the registry with none current stops the process
// instead of dereferencing null.
ExitCallbackRegistry* CurrentOrCrash(ExitCallbackRegistry* current) {
  if (!current) IMMEDIATE_CRASH();
  return current;
}

}  // namespace

ExitCallbackRegistry::ExitCallbackRegistry() : previous_(g_current_registry) {
  g_current_registry = this;
}

ExitCallbackRegistry::~ExitCallbackRegistry() {
  CurrentOrCrash(g_current_registry);
  RunCallbacksNow();
  g_current_registry = previous_;
}

void ExitCallbackRegistry::RegisterCallback(Function function, void* argument) {
  RegisterClosure(BindOnce(function, argument));
}

void ExitCallbackRegistry::RegisterClosure(OnceClosure closure) {
  ExitCallbackRegistry* registry = CurrentOrCrash(g_current_registry);
  AcquireSRWLockExclusive(&registry->lock_);
  registry->stack_.PushBack(std::move(closure));
  ReleaseSRWLockExclusive(&registry->lock_);
}

void ExitCallbackRegistry::RunCallbacksNow() {
  ExitCallbackRegistry* registry = CurrentOrCrash(g_current_registry);
  CircularDeque<OnceClosure> taken;
  AcquireSRWLockExclusive(&registry->lock_);
  taken.Swap(registry->stack_);
  ReleaseSRWLockExclusive(&registry->lock_);
  // Iterating from the back runs the latest registration first: closures registered as A, B, C run
  // as C, B, A.
  for (size_t i = taken.size(); i > 0; --i) {
    OnceClosure closure = std::move(taken[i - 1]);
    std::move(closure).Run();
  }
}

}  // namespace base
