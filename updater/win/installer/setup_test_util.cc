#include "updater/win/installer/setup_test_util.h"

#include <atomic>
#include <string>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/utf_string_conversions.h"

namespace updater::test {

std::wstring ToWindowsPath(const std::string& linux_path) {
  std::wstring path = L"Z:" + base::Utf8ToWide(linux_path);
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  return path;
}

std::string RunUnixShell(const std::string& command, int timeout_ms) {
  static std::atomic<int> counter{0};
  const std::string stem = "/tmp/setup-test-" +
                           std::to_string(::GetCurrentProcessId()) + "-" +
                           std::to_string(counter++);
  const std::string output = stem + ".out";
  const std::string done = stem + ".done";
  // The handle of a Linux process never signals under Wine: the script
  // leaves a mark when it has finished.
  if (!base::WriteFile(base::FilePath(ToWindowsPath(stem + ".sh")),
                       "{ " + command + "\n} >" + output + " 2>&1\necho >" +
                           done + "\n")) {
    return "no script";
  }
  std::wstring line = L"/bin/sh " + base::Utf8ToWide(stem + ".sh");
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!::CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE,
                        0, nullptr, nullptr, &startup, &process)) {
    return "not started";
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  const std::wstring done_path = ToWindowsPath(done);
  const DWORD start = ::GetTickCount();
  while (::GetFileAttributesW(done_path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (::GetTickCount() - start > static_cast<DWORD>(timeout_ms)) {
      return "timed out";
    }
    ::Sleep(20);
  }
  std::string text;
  base::ReadFileToString(base::FilePath(ToWindowsPath(output)), &text);
  for (const char* suffix : {".sh", ".out", ".done"}) {
    ::DeleteFileW(ToWindowsPath(stem + suffix).c_str());
  }
  return text;
}

HWND FindMessageBox() {
  HWND found = nullptr;
  ::EnumWindows(
      [](HWND window, LPARAM found) -> BOOL {
        wchar_t name[16] = {};
        if (::IsWindowVisible(window) &&
            ::GetClassNameW(window, name, 16) && std::wstring(name) == L"#32770") {
          *reinterpret_cast<HWND*>(found) = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

std::wstring WindowText(HWND window) {
  wchar_t text[4096] = {};
  const int length = ::GetWindowTextW(window, text, 4096);
  return std::wstring(text, length > 0 ? length : 0);
}

std::wstring MessageBoxText(HWND box) {
  // The message is the box's static control with id 0xFFFF.
  HWND text = ::GetDlgItem(box, 0xFFFF);
  return text ? WindowText(text) : std::wstring();
}

bool CloseWindowWithXdotool(const std::string& title) {
  std::string id = RunUnixShell("xdotool search --onlyvisible --name '^" +
                                title + "$' | head -n 1");
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) {
    id.pop_back();
  }
  if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  RunUnixShell("xdotool windowfocus " + id + " key Escape");
  return true;
}

}  // namespace updater::test
