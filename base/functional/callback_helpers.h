#ifndef BASE_FUNCTIONAL_CALLBACK_HELPERS_H_
#define BASE_FUNCTIONAL_CALLBACK_HELPERS_H_

// Small tools over callbacks:
// - ClosureOnScopeExit runs the closure it holds when it goes out of scope
//   (or earlier through RunNow); replacing the closure drops the old one
//   unrun, move-assigning runs the old one first.
// - MakeCountdownClosure(n, closure) gives a repeating closure whose n-th
//   run runs `closure`; runs after that do nothing. Thread-safe: exactly one
//   run reaches the end.
// - DoNothing() gives a closure that does nothing.

#include <cstddef>

#include "base/functional/callback.h"

namespace base {

class ClosureOnScopeExit {
 public:
  ClosureOnScopeExit() = default;
  explicit ClosureOnScopeExit(OnceClosure closure);
  ClosureOnScopeExit(ClosureOnScopeExit&& other) noexcept;
  // Runs the closure held so far (if any), then takes the other's.
  ClosureOnScopeExit& operator=(ClosureOnScopeExit&& other) noexcept;
  ClosureOnScopeExit(const ClosureOnScopeExit&) = delete;
  ClosureOnScopeExit& operator=(const ClosureOnScopeExit&) = delete;
  ~ClosureOnScopeExit();

  // Runs the held closure now (if any) and leaves the holder empty.
  void RunNow();
  // Takes `closure`; the old one is released without being run.
  void Replace(OnceClosure closure);

  explicit operator bool() const { return !closure_.is_null(); }

 private:
  OnceClosure closure_;
};

RepeatingClosure MakeCountdownClosure(size_t count, OnceClosure closure);

RepeatingClosure DoNothing();

}  // namespace base

#endif  // BASE_FUNCTIONAL_CALLBACK_HELPERS_H_
