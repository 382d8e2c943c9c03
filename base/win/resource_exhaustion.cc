#include "base/win/resource_exhaustion.h"

#include "base/immediate_crash.h"
#include "base/logging.h"

namespace base::win {

void OnResourceExhausted() {
  logging::LogMessage(__FILE__, __LINE__, logging::LOGGING_FATAL).stream()
      << "System resource exhausted.";
  IMMEDIATE_CRASH();
}

}  // namespace base::win
