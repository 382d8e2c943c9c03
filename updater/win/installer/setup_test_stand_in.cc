// Stands in for updater.exe inside the setup program's payload in tests:
// appends its own path and its command line, one per line, to the file that
// "NORV_STAND_IN_RECORD" names, and exits with "NORV_STAND_IN_EXIT_CODE"
// (0 when unset). It also notes whether the files the payload carries
// beside it are there, and names the unpacked files some handle still
// holds: the setup program must have closed them all before the start.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::wstring GetVariable(const wchar_t* name) {
  wchar_t value[1024] = {};
  const DWORD size = ::GetEnvironmentVariableW(name, value, 1024);
  return size > 0 && size < 1024 ? std::wstring(value, size) : std::wstring();
}

// Whether opening `path` with `access`, sharing only `share`, meets a
// handle that another open left behind.
bool HeldElsewhere(const std::wstring& path, DWORD access, DWORD share) {
  HANDLE file = ::CreateFileW(path.c_str(), access, share, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return ::GetLastError() == ERROR_SHARING_VIOLATION;
  }
  ::CloseHandle(file);
  return false;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  const std::wstring record = GetVariable(L"NORV_STAND_IN_RECORD");
  const std::wstring exit_code = GetVariable(L"NORV_STAND_IN_EXIT_CODE");
  if (!record.empty()) {
    wchar_t self[MAX_PATH + 1] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring script = self;
    script = script.substr(0, script.rfind(L'\\') + 1) + L"uninstall.cmd";
    const bool beside =
        ::GetFileAttributesW(script.c_str()) != INVALID_FILE_ATTRIBUTES;
    // The running image itself is open for reading only: any writer left
    // open refuses a share that excludes writing. The script is not run,
    // so any handle at all refuses an exclusive open.
    std::wstring held;
    if (HeldElsewhere(self, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE))
      held += L" updater.exe";
    if (beside && HeldElsewhere(script, GENERIC_READ, 0))
      held += L" uninstall.cmd";
    const std::wstring lines =
        std::wstring(self) + L"\n" + ::GetCommandLineW() + L"\n" +
        (beside ? L"uninstall.cmd beside" : L"uninstall.cmd missing") +
        (held.empty() ? L"" : L"; still open:" + held) + L"\n";
    std::string utf8(lines.size() * 3, '\0');
    utf8.resize(::WideCharToMultiByte(
        CP_UTF8, 0, lines.c_str(), static_cast<int>(lines.size()), utf8.data(),
        static_cast<int>(utf8.size()), nullptr, nullptr));
    FILE* file = _wfopen(record.c_str(), L"ab");
    if (file) {
      std::fwrite(utf8.data(), 1, utf8.size(), file);
      std::fclose(file);
    }
  }
  return exit_code.empty()
             ? 0
             : static_cast<int>(std::wcstoul(exit_code.c_str(), nullptr, 10));
}
