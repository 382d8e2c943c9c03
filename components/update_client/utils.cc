#include "components/update_client/utils.h"

#include "base/system/sys_info.h"
#include "base/win/windows_version.h"

namespace update_client {

std::string GetReportedArchitecture() {
  const base::win::WindowsVersionInfo& info =
      base::win::WindowsVersionInfo::Instance();
  if (info.RunsX86OnArm64Host() || info.RunsWithoutWowOnArm64Host())
    return "arm64";
  return base::GetOsArchitectureName();
}

}  // namespace update_client
