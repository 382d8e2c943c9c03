/*
 * Returns logging to its starting state for tests. It closes the log file, frees its name and the
 * verbose table, and restores the destinations, level, line items and handler.
 */
#include "base/test/reset_logging.h"

#include <utility>

#include "base/logging.h"
#include "base/logging_internal.h"

namespace logging {

void ResetLoggingForTesting() {
  internal::CloseLogFile();
  delete std::exchange(internal::g_log_file_name, nullptr);
  delete internal::g_verbose_table.exchange(nullptr);
  internal::g_destinations = LOG_TO_FILE;
  SetMinimumLogLevel(LOGGING_INFO);
  SetLogLineItems(false, false, true, false);
  InstallLogMessageHandler(nullptr);
}

}  // namespace logging
