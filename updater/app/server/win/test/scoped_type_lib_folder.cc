/*
 * GetTypeLibFolder() copies out the path a test stored, or else asks PathService for the running
 * executable's folder and returns whether that succeeded. Only the pointer is stored, so the path
 * must outlive its use.
 */
#include "updater/app/server/win/test/scoped_type_lib_folder.h"

#include <atomic>

#include "base/path_service.h"
#include "updater/app/server/win/dispatch_impl.h"

namespace updater {
namespace {

std::atomic<const base::FilePath*> g_folder{nullptr};

}  // namespace

bool GetTypeLibFolder(base::FilePath* folder) {
  if (const base::FilePath* chosen = g_folder.load()) {
    *folder = *chosen;
    return true;
  }
  return base::PathService::Get(base::PathKey::ExecutableDir, folder);
}

void SetTypeLibFolderForTesting(const base::FilePath* folder) {
  g_folder.store(folder);
}

}  // namespace updater
