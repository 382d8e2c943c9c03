#include "base/win/win_util.h"

#include <windows.h>

namespace base::win {

bool AreWin32kCallsAllowed() {
  static const bool allowed = [] {
    PROCESS_MITIGATION_SYSTEM_CALL_DISABLE_POLICY policy = {};
    if (!GetProcessMitigationPolicy(GetCurrentProcess(),
                                    ProcessSystemCallDisablePolicy, &policy,
                                    sizeof(policy))) {
      return true;
    }
    return (policy.Flags & 1) == 0;
  }();
  return allowed;
}

}  // namespace base::win
