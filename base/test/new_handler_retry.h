#ifndef BASE_TEST_NEW_HANDLER_RETRY_H_
#define BASE_TEST_NEW_HANDLER_RETRY_H_

#include <cstddef>

namespace base::allocator {

// The retry loop of the checked entry points around `operation`, which no
// checked slot of the main partition lets fail.
void* RetryWithNewHandlerForTesting(size_t size, void* (*operation)(size_t));

}  // namespace base::allocator

#endif  // BASE_TEST_NEW_HANDLER_RETRY_H_
