#ifndef UPDATER_UTIL_TEST_SCOPED_SECURITY_QUERIES_H_
#define UPDATER_UTIL_TEST_SCOPED_SECURITY_QUERIES_H_

// The test programs' `GetSecurityQueries()`: the system's answers until a
// test sets its own. Shipped programs link the system's alone.

#include "updater/util/win_util.h"

namespace updater {

// Null restores the system's answers. `queries` must outlive its use.
void SetSecurityQueriesForTesting(const SecurityQueries* queries);

// The system's answer on the user's rights, with UAC taken as off: Wine's
// user is an administrator with UAC on, whom the user scope refuses. The
// test-only program answers so, and what times its user scope in process.
const SecurityQueries& AdminWithUacOffForTesting();

}  // namespace updater

#endif  // UPDATER_UTIL_TEST_SCOPED_SECURITY_QUERIES_H_
