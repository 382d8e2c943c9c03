#ifndef UPDATER_UPDATER_VERSION_H_
#define UPDATER_UPDATER_VERSION_H_

#include "base/version.h"
#include "build_version.h"

namespace updater {

// The build's version text, from the VERSION file.
inline constexpr char kUpdaterVersion[] = NORV_BUILD_VERSION;

// The program's own version, parsed once from kUpdaterVersion.
const base::Version& GetUpdaterVersion();

}  // namespace updater

#endif  // UPDATER_UPDATER_VERSION_H_
