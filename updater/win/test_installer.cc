// An application installer for the tests of the installer runner. Each
// argument is one instruction:
//   app=<id>                the app whose ClientState key it writes (HKLM
//                           when NorvUpdateIsMachine is "1", else HKCU; the
//                           32-bit view); the key is made when missing
//   dword:<name>=<n>        a REG_DWORD value
//   sz:<name>=<text>        a REG_SZ value
//   bin:<name>=<hex>        a REG_BINARY value
//   long:<name>=<count>     a REG_SZ of <count> "x" characters
//   badtext:<name>          a REG_SZ holding an unpaired surrogate
//   version=<v>             the version it installs, as an app's own
//                           installer records it: "pv" of the app's Clients
//                           key (the same root and view), which the updater
//                           reads to know the app is installed; and
//                           "TestVersion" of its ClientState key
//   exit=<n>                the exit code (default 0)
//   exit1618=<k>            exit with 1618 on the first <k> runs
//   sleep=<ms>|forever      sleep before exiting
// It also records, under the app's key, "TestRunCount" (runs so far),
// "TestPid", the two environment variables the updater sets
// ("TestEnvIsMachine", "TestEnvUsageStats"; "unset" when absent) and the
// text of an installer-data file ("TestInstallerData"). It prints one line
// to standard output once the values are written.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::wstring Environment(const wchar_t* name) {
  wchar_t value[64];
  const DWORD length = GetEnvironmentVariableW(name, value, 64);
  if (length == 0 || length >= 64) return L"unset";
  return value;
}

void SetString(HKEY key, const std::wstring& name, const std::wstring& text) {
  RegSetValueExW(key, name.c_str(), 0, REG_SZ,
                 reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

void SetDword(HKEY key, const std::wstring& name, DWORD value) {
  RegSetValueExW(key, name.c_str(), 0, REG_DWORD,
                 reinterpret_cast<const BYTE*>(&value), sizeof(value));
}

// The installer-data file: a UTF-8 byte-order mark and the text.
std::wstring ReadInstallerData(const std::wstring& path) {
  std::ifstream file(path.c_str(), std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  std::string text = content.str();
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  const int size = MultiByteToWideChar(
      CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(size, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                      wide.data(), size);
  return wide;
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::wstring> args(argv + 1, argv + count);

  HKEY root = nullptr;
  HKEY key = nullptr;
  std::wstring app;
  int exit_code = 0;
  int fail_1618_runs = 0;
  DWORD sleep_ms = 0;
  for (const std::wstring& arg : args) {
    const size_t equals = arg.find(L'=');
    const std::wstring name = arg.substr(0, equals);
    const std::wstring value =
        equals == std::wstring::npos ? L"" : arg.substr(equals + 1);
    if (name == L"app") {
      root = Environment(L"NorvUpdateIsMachine") == L"1" ? HKEY_LOCAL_MACHINE
                                                         : HKEY_CURRENT_USER;
      app = value;
      const std::wstring path =
          L"Software\\Norv\\Update\\ClientState\\" + value;
      if (RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0,
                          KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &key,
                          nullptr) != ERROR_SUCCESS) {
        return 90;
      }
    } else if (key && name == L"version") {
      HKEY clients = nullptr;
      if (RegCreateKeyExW(root,
                          (L"Software\\Norv\\Update\\Clients\\" + app).c_str(),
                          0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY,
                          nullptr, &clients, nullptr) != ERROR_SUCCESS) {
        return 90;
      }
      SetString(clients, L"pv", value);
      RegCloseKey(clients);
      SetString(key, L"TestVersion", value);
    } else if (name == L"exit") {
      exit_code = _wtoi(value.c_str());
    } else if (name == L"exit1618") {
      fail_1618_runs = _wtoi(value.c_str());
    } else if (name == L"sleep") {
      sleep_ms = value == L"forever" ? INFINITE : _wtoi(value.c_str());
    } else if (name == L"--installerdata") {
      if (key) SetString(key, L"TestInstallerData", ReadInstallerData(value));
    } else if (key && name.rfind(L"dword:", 0) == 0) {
      SetDword(key, name.substr(6), wcstoul(value.c_str(), nullptr, 10));
    } else if (key && name.rfind(L"sz:", 0) == 0) {
      SetString(key, name.substr(3), value);
    } else if (key && name.rfind(L"long:", 0) == 0) {
      SetString(key, name.substr(5), std::wstring(_wtoi(value.c_str()), L'x'));
    } else if (key && name.rfind(L"badtext:", 0) == 0) {
      const wchar_t text[] = {L'a', 0xD800, L'b', 0};
      SetString(key, name.substr(8), text);
    } else if (key && name.rfind(L"bin:", 0) == 0) {
      std::vector<BYTE> bytes;
      for (size_t i = 0; i + 1 < value.size(); i += 2) {
        bytes.push_back(static_cast<BYTE>(
            wcstoul(value.substr(i, 2).c_str(), nullptr, 16)));
      }
      RegSetValueExW(key, name.substr(4).c_str(), 0, REG_BINARY, bytes.data(),
                     static_cast<DWORD>(bytes.size()));
    } else {
      return 91;
    }
  }

  if (key) {
    DWORD runs = 0;
    DWORD size = sizeof(runs);
    RegQueryValueExW(key, L"TestRunCount", nullptr, nullptr,
                     reinterpret_cast<BYTE*>(&runs), &size);
    ++runs;
    SetDword(key, L"TestRunCount", runs);
    SetDword(key, L"TestPid", GetCurrentProcessId());
    SetString(key, L"TestEnvIsMachine", Environment(L"NorvUpdateIsMachine"));
    SetString(key, L"TestEnvUsageStats",
              Environment(L"NORV_USAGE_STATS_ENABLED"));
    if (static_cast<int>(runs) <= fail_1618_runs) exit_code = 1618;
    RegCloseKey(key);
  }
  std::puts("test installer: values written");
  std::fflush(stdout);
  Sleep(sleep_ms);
  return exit_code;
}
