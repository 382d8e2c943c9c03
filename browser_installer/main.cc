// Entry of Dravelin.exe, the browser's self-extracting installer.
#include <windows.h>

#include "browser_installer/installer.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  return browser_installer::InstallerMain(instance);
}
