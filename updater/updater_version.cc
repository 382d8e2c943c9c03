/*
 * Parses kUpdaterVersion once, on the first call, and keeps the result for the program's lifetime
 * without ever destroying it.
 */
#include "updater/updater_version.h"

namespace updater {

const base::Version& GetUpdaterVersion() {
  static const base::Version* const version =
      new base::Version(base::Version::ConstructFromString(kUpdaterVersion));
  return *version;
}

}  // namespace updater
