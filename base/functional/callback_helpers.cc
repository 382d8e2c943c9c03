/*
 * Holds a closure that runs when its holder goes out of scope or on demand, and builds a repeating
 * closure that runs a once-closure on its n-th call. ClosureOnScopeExit keeps at most one
 * OnceClosure, and the destructor and move-assignment both go through RunNow. MakeCountdownClosure
 * puts an atomic counter and the target closure in a heap CountdownState. A move-only holder bound
 * into the returned repeating callback owns that state and deletes it when destroyed. Each run
 * decrements the counter, and the run that brings it to zero runs the closure.
 */
#include "base/functional/callback_helpers.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"

namespace base {

ClosureOnScopeExit::ClosureOnScopeExit(OnceClosure closure)
    : closure_(std::move(closure)) {}

ClosureOnScopeExit::ClosureOnScopeExit(ClosureOnScopeExit&& other) noexcept
    : closure_(std::move(other.closure_)) {}

ClosureOnScopeExit& ClosureOnScopeExit::operator=(
    ClosureOnScopeExit&& other) noexcept {
  // Without this check, self-assignment would run the closure early through RunNow and then leave
  // the holder empty.
  if (this != &other) {
    RunNow();
    closure_ = std::move(other.closure_);
  }
  return *this;
}

ClosureOnScopeExit::~ClosureOnScopeExit() { RunNow(); }

void ClosureOnScopeExit::RunNow() {
  // The closure is moved out before Run, so the holder is left null. A second RunNow or the
  // destructor then finds nothing to run.
  if (closure_) std::move(closure_).Run();
}

void ClosureOnScopeExit::Replace(OnceClosure closure) {
  closure_ = std::move(closure);
}

namespace {

class CountdownState {
 public:
  CountdownState(int32_t count, OnceClosure closure)
      : remaining_(count), closure_(std::move(closure)) {}

  // fetch_sub returns the value held before the subtraction. With a count of 3 the runs see 3, 2
  // and 1, so only the third run reaches the closure, and later runs see 0 or less.
  void Count() {
    // Only the run that moves the count from 1 to 0 may touch the closure.
    if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::move(closure_).Run();
    }
  }

 private:
  std::atomic<int32_t> remaining_;
  OnceClosure closure_;
};

void CountDown(CountdownState* state) { state->Count(); }

// Owns the countdown state for as long as the last copy of the closure.
struct CountdownHolder {
  explicit CountdownHolder(CountdownState* s) : state(s) {}
  CountdownHolder(CountdownHolder&& other) noexcept
      : state(std::exchange(other.state, nullptr)) {}
  CountdownHolder(const CountdownHolder&) = delete;
  ~CountdownHolder() { delete state; }
  void operator()() const { CountDown(state); }
  CountdownState* state;
};

}  // namespace

RepeatingClosure MakeCountdownClosure(size_t count, OnceClosure closure) {
  // A count of zero needs no runs, so the closure runs during this call and the returned closure
  // does nothing.
  if (count == 0) {
    std::move(closure).Run();
    return DoNothing();
  }
  // The counter is an int32_t, so a larger count stops the process here instead of being truncated
  // by the cast below.
  CHECK(count <= static_cast<size_t>(std::numeric_limits<int32_t>::max()));
  return BindRepeating(CountdownHolder(
      new CountdownState(static_cast<int32_t>(count), std::move(closure))));
}

RepeatingClosure DoNothing() {
  return BindRepeating([] {});
}

}  // namespace base
