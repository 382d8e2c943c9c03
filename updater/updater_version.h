#ifndef UPDATER_UPDATER_VERSION_H_
#define UPDATER_UPDATER_VERSION_H_

#include "base/version.h"
#include "build_version.h"

namespace updater {

// The build's version text, from the VERSION file.
inline constexpr char kUpdaterVersion[] = NORV_BUILD_VERSION;

// The program's own version, parsed once from kUpdaterVersion: code that
// acts on this version asks here, alone in a file of its own
// (updater_version.cc), so that the test-only program can link another and
// one build stand in for an older and a newer updater.
const base::Version& GetUpdaterVersion();

}  // namespace updater

#endif  // UPDATER_UPDATER_VERSION_H_
