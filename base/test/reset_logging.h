#ifndef BASE_TEST_RESET_LOGGING_H_
#define BASE_TEST_RESET_LOGGING_H_

namespace logging {

// Forgets the verbose table, the log file and the settings.
void ResetLoggingForTesting();

}  // namespace logging

#endif  // BASE_TEST_RESET_LOGGING_H_
