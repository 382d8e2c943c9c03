#ifndef BASE_TEST_SEAMS_ETW_SESSION_FUNCTIONS_H_
#define BASE_TEST_SEAMS_ETW_SESSION_FUNCTIONS_H_

// The test programs' `GetEtwSessionFunctions`: the system's until a test
// names its own. Shipped programs link the system's alone.

#include "base/win/event_trace_provider.h"

namespace base::win {

// Null restores the system's functions. `functions` must outlive its use.
void SetEtwSessionFunctionsForTesting(
    const EtwProvider::SessionFunctions* functions);

}  // namespace base::win

#endif  // BASE_TEST_SEAMS_ETW_SESSION_FUNCTIONS_H_
