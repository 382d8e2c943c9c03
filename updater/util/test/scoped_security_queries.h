#ifndef UPDATER_UTIL_TEST_SCOPED_SECURITY_QUERIES_H_
#define UPDATER_UTIL_TEST_SCOPED_SECURITY_QUERIES_H_

// The test programs' `GetSecurityQueries()`: the system's answers until a
// test sets its own. Shipped programs link the system's alone.

#include "updater/util/win_util.h"

namespace updater {

// Null restores the system's answers. `queries` must outlive its use.
void SetSecurityQueriesForTesting(const SecurityQueries* queries);

}  // namespace updater

#endif  // UPDATER_UTIL_TEST_SCOPED_SECURITY_QUERIES_H_
