#ifndef INSTALLER_UTIL_TEST_SCOPED_SCM_CALLS_H_
#define INSTALLER_UTIL_TEST_SCOPED_SCM_CALLS_H_

// The test programs' `GetScmCalls()`: the system's calls until a test sets
// its own. Shipped programs link the system's alone.

#include "installer/util/install_service_work_item.h"

namespace installer {

// Null restores the system's calls. `calls` must outlive its use.
void SetScmCallsForTesting(ScmCalls* calls);

}  // namespace installer

#endif  // INSTALLER_UTIL_TEST_SCOPED_SCM_CALLS_H_
