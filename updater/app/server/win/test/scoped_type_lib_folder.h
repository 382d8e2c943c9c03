#ifndef UPDATER_APP_SERVER_WIN_TEST_SCOPED_TYPE_LIB_FOLDER_H_
#define UPDATER_APP_SERVER_WIN_TEST_SCOPED_TYPE_LIB_FOLDER_H_

// The test programs' `GetTypeLibFolder()`: the running program's folder
// until a test points elsewhere. Shipped programs link the running
// program's alone.

#include "base/files/file_path.h"

namespace updater {

// Points the type-library lookup at `folder`, which must outlive its use;
// null restores the running program's folder.
void SetTypeLibFolderForTesting(const base::FilePath* folder);

}  // namespace updater

#endif  // UPDATER_APP_SERVER_WIN_TEST_SCOPED_TYPE_LIB_FOLDER_H_
