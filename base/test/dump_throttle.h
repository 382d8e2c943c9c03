#ifndef BASE_TEST_DUMP_THROTTLE_H_
#define BASE_TEST_DUMP_THROTTLE_H_

namespace base::debug {

// Forgets every call site's last dump.
void ClearDumpThrottleForTesting();

}  // namespace base::debug

#endif  // BASE_TEST_DUMP_THROTTLE_H_
