// The least a worker's start can cost: a program that starts one child (a
// copy of itself, which ends at once) and waits for it, as every worker
// starts its crash handler before it works. The patch benchmark times it
// beside a patch through a worker.

#include <windows.h>

#include <cwchar>

int main() {
  const wchar_t* command_line = GetCommandLineW();
  if (std::wcsstr(command_line, L" --child")) return 0;
  wchar_t program[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
  if (length == 0 || length == MAX_PATH) return 1;
  wchar_t child_command_line[MAX_PATH + 16];
  std::swprintf(child_command_line, MAX_PATH + 16, L"\"%ls\" --child", program);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(program, child_command_line, nullptr, nullptr, FALSE, 0,
                      nullptr, nullptr, &startup, &process)) {
    return 2;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exit_code = 1;
  GetExitCodeProcess(process.hProcess, &exit_code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(exit_code);
}
