/*
 * Ends the process with a logged fatal message once a resource runs out.
 */
#include "base/win/resource_exhaustion.h"

#include "base/immediate_crash.h"
#include "base/logging.h"

namespace base::win {

void OnResourceExhausted() {
  LOG(FATAL) << "System resource exhausted.";
  IMMEDIATE_CRASH();
}

}  // namespace base::win
