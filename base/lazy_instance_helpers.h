#ifndef BASE_LAZY_INSTANCE_HELPERS_H_
#define BASE_LAZY_INSTANCE_HELPERS_H_

// The lock-free protocol by which a process-wide object is created on first
// use by whichever thread gets there first. Its state is one pointer-sized
// atomic word, initially 0: 0 not created, 1 being created, anything else
// the object's address.
//
//   std::atomic<uintptr_t> state;  // zero-initialised static
//   if (LazyInstanceBeginCreate(state)) {
//     auto* object = new Thing;
//     LazyInstanceCompleteCreate(state, object, &DestroyThing, object);
//   }
//   Thing* thing = reinterpret_cast<Thing*>(state.load(acquire));
//
// Exactly one racing caller gets true and must complete the creation; the
// others wait until the address is published. A creator that never
// completes leaves them waiting.

#include <atomic>
#include <cstdint>

namespace base {

// True when the caller claimed creation; false once the object exists
// (after waiting for a creator in progress).
bool LazyInstanceBeginCreate(std::atomic<uintptr_t>& state);

// Publishes `instance` (release ordering). When it is not null and
// `destructor` is given, `destructor(destructor_argument)` is registered to
// run at process exit.
void LazyInstanceCompleteCreate(std::atomic<uintptr_t>& state, void* instance,
                                void (*destructor)(void*),
                                void* destructor_argument);

}  // namespace base

#endif  // BASE_LAZY_INSTANCE_HELPERS_H_
