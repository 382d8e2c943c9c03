// Entry of the test-only updater program: the shipped entry, linked with
// the test configuration and set-up steps of this folder.
#include <windows.h>

#include "updater/app/updater_main.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  return updater::UpdaterMain(0, nullptr);
}
