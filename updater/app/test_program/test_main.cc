// Entry of the test-only updater program: the shipped entry's steps, with
// the take-over's set-up steps adapted to Wine's COM.
#include <windows.h>

#include "updater/app/mode_factories.h"
#include "updater/app/server/win/app_server_win.h"
#include "updater/app/test_program/wine_service_params.h"
#include "updater/app/updater_main.h"
#include "updater/win/setup/setup_impl.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  updater::SetServerModeEntries(
      {&updater::MakeAppServerWin, &updater::RunWindowsServiceMode});
  updater::InstallSetupImplementation();
  updater::test::AddWineServiceParamsToTakeOver();
  return updater::UpdaterMain(0, nullptr);
}
