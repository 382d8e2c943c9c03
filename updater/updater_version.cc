#include "updater/updater_version.h"

namespace updater {
namespace {

base::Version*& OverriddenVersion() {
  static base::Version* version = nullptr;
  return version;
}

}  // namespace

const base::Version& GetUpdaterVersion() {
  if (const base::Version* overridden = OverriddenVersion()) return *overridden;
  static const base::Version* const version =
      new base::Version(base::Version::ConstructFromString(kUpdaterVersion));
  return *version;
}

void SetUpdaterVersionForTesting(const base::Version& version) {
  delete OverriddenVersion();
  OverriddenVersion() = version.IsValid() ? new base::Version(version) : nullptr;
}

}  // namespace updater
