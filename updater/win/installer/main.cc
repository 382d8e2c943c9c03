// Entry of Quorvex.exe. For now it only tells its name and version.
#include <windows.h>

#include <cstdio>

#include "build_version.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  std::printf("Quorvex %s\n", NORV_BUILD_VERSION);
  return 0;
}
