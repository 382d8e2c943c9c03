#ifndef UPDATER_UPDATER_VERSION_H_
#define UPDATER_UPDATER_VERSION_H_

#include "base/version.h"
#include "build_version.h"

namespace updater {

// The build's version text, from the VERSION file.
inline constexpr char kUpdaterVersion[] = NORV_BUILD_VERSION;

// The program's own version, parsed once from kUpdaterVersion, unless a
// test program set another: code that acts on this version asks here, so
// that one build can stand in for an older and a newer updater.
const base::Version& GetUpdaterVersion();

// Replaces the version above for the rest of the process; an invalid one
// restores the build's. Set before any thread asks.
void SetUpdaterVersionForTesting(const base::Version& version);

}  // namespace updater

#endif  // UPDATER_UPDATER_VERSION_H_
