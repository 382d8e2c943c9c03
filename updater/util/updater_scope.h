#ifndef UPDATER_UTIL_UPDATER_SCOPE_H_
#define UPDATER_UTIL_UPDATER_SCOPE_H_

#include <cstdint>

namespace updater {

// Whether the updater is installed for one user or for the whole machine.
// It chooses registry roots, folders, lock names, services and tasks.
enum class UpdaterScope : int32_t {
  kUser = 1,
  kSystem = 2,
};

}  // namespace updater

#endif  // UPDATER_UTIL_UPDATER_SCOPE_H_
