@echo off
rem Deletes the updater folder given as --dir="FOLDER". The updater that
rem starts this script runs from inside that folder, so the deletion is
rem tried again, about a second apart, until the folder is gone.
setlocal
echo %1 %2
if not "%~1"=="--dir" (
  echo "Invalid switch."
  exit 1
)
set "target=%~2"
if "%target:\Norv\TarveluneUpdater=%"=="%target%" (
  echo "Invalid argument."
  exit 2
)
for /L %%i in (1,1,30) do (
  ping -n 2 127.0.0.1 > nul
  rmdir /S /Q "%target%" > nul 2>&1
  if not exist "%target%" exit 0
)
exit 3
