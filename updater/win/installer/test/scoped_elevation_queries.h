#ifndef UPDATER_WIN_INSTALLER_TEST_SCOPED_ELEVATION_QUERIES_H_
#define UPDATER_WIN_INSTALLER_TEST_SCOPED_ELEVATION_QUERIES_H_

// The test programs' `GetElevationQueries()`: the system's answers until a
// test sets its own. Shipped programs link the system's alone.

#include "updater/win/installer/elevation.h"

namespace updater {

// Null restores the system's answers. `queries` must outlive its use.
void SetElevationQueriesForTesting(const ElevationQueries* queries);

}  // namespace updater

#endif  // UPDATER_WIN_INSTALLER_TEST_SCOPED_ELEVATION_QUERIES_H_
