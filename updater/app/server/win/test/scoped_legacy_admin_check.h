#ifndef UPDATER_APP_SERVER_WIN_TEST_SCOPED_LEGACY_ADMIN_CHECK_H_
#define UPDATER_APP_SERVER_WIN_TEST_SCOPED_LEGACY_ADMIN_CHECK_H_

// The test programs' `LegacyAdminCheck()`: the COM caller's check until a
// test sets its own. Shipped programs link the caller's check alone.

#include <windows.h>

namespace updater {

// Null restores `CheckCOMCallerAdmin`.
void SetLegacyAdminCheckForTesting(HRESULT (*check)());

}  // namespace updater

#endif  // UPDATER_APP_SERVER_WIN_TEST_SCOPED_LEGACY_ADMIN_CHECK_H_
