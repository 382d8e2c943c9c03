/*
 * Exposes internal::WithNewHandlerRetry to tests, running `operation(size)` inside its new-handler
 * retry loop.
 */
#include "base/test/new_handler_retry.h"

#include "base/memory/allocator/new_handler_retry.h"

namespace base::allocator {

void* RetryWithNewHandlerForTesting(size_t size, void* (*operation)(size_t)) {
  return internal::WithNewHandlerRetry(size, [&] { return operation(size); });
}

}  // namespace base::allocator
