// Entry of Quorvex.exe.
#include <windows.h>

#include "base/at_exit.h"
#include "updater/win/installer/setup_flow.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  int exit_code = 0;
  {
    // The registry is destroyed at the end of this block, before the exit code is returned.
    base::ExitCallbackRegistry exit_callbacks;
    exit_code = updater::WMain(instance);
  }
  return exit_code;
}
