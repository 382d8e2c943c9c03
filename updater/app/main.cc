// Entry of updater.exe.
#include <windows.h>

#include "updater/app/mode_factories.h"
#include "updater/app/server/win/app_server_win.h"
#include "updater/app/updater_main.h"
#include "updater/win/setup/setup_impl.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  updater::SetServerModeEntries(
      {&updater::MakeAppServerWin, &updater::RunWindowsServiceMode});
  updater::InstallSetupImplementation();
  return updater::UpdaterMain(0, nullptr);
}
