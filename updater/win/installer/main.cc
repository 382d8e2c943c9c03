// Entry of Quorvex.exe. For now it only tells its name and version.
#include <windows.h>

#include <cstdio>

#include "build_version.h"
#include "updater/win/installer/exit_code.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  std::printf("Quorvex %s\n", NORV_BUILD_VERSION);
  return static_cast<int>(updater::ExitCode::kSuccess);
}
