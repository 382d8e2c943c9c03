// Entry of updater.exe.
#include <windows.h>

#include "updater/app/updater_main.h"

// Ignores the Windows arguments and returns UpdaterMain's result for an empty argument list.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  return updater::UpdaterMain(0, nullptr);
}
