#ifndef BASE_MEMORY_ALLOCATOR_NEW_HANDLER_RETRY_H_
#define BASE_MEMORY_ALLOCATOR_NEW_HANDLER_RETRY_H_

// The new-handler retry of the checked entry points. Inline so that each
// entry point keeps its loop without a call; the test support runs the same
// loop around an operation that no checked slot of the main partition lets
// fail.

#include <cstddef>

#include "base/memory/allocator/allocator_random.h"

namespace base::allocator::internal {

// Whether a failed checked allocation calls the new-handler: the new mode
// is non-zero. Written while the run-time library starts and by the
// out-of-memory set-up, before further threads exist.
extern bool g_call_new_handler;

// Null ends the loop only when no handler is called or the handler gives up.
template <typename Operation>
inline void* WithNewHandlerRetry(size_t size, Operation operation) {
  while (true) {
    if (void* result = operation()) {
      return result;
    }
    if (!g_call_new_handler || !CallNewHandler(size)) {
      return nullptr;
    }
  }
}

}  // namespace base::allocator::internal

#endif  // BASE_MEMORY_ALLOCATOR_NEW_HANDLER_RETRY_H_
