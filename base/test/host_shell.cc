#include "base/test/host_shell.h"

#include <windows.h>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/rand_util.h"
#include "base/utf_string_conversions.h"

namespace base::test {

bool StartHostShell(const std::string& script) {
  std::wstring line = L"/bin/sh " + base::Utf8ToWide(script);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION ignored = {};
  // The handles in `ignored` are not handles (see the header): never close
  // or wait on them.
  return ::CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE,
                          0, nullptr, nullptr, &startup, &ignored);
}

std::wstring ToWindowsPath(const std::string& host_path) {
  std::wstring path = L"Z:" + Utf8ToWide(host_path);
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  return path;
}

std::string RunHostShell(const std::string& command, int timeout_ms) {
  // Process ids repeat across Wine prefixes, whose tests run side by side
  // and share /tmp: the name is random.
  const std::string stem = "/tmp/host-shell-" + std::to_string(RandomUInt64());
  const std::string output = stem + ".out";
  const std::string done = stem + ".done";
  // A host process gives no handle to wait on: the script leaves a mark
  // when it has finished.
  if (!WriteFile(
          FilePath(ToWindowsPath(stem + ".sh")),
          "{ " + command + "\n} >" + output + " 2>&1\necho >" + done + "\n")) {
    return "no script";
  }
  if (!StartHostShell(stem + ".sh")) return "not started";
  const std::wstring done_path = ToWindowsPath(done);
  const DWORD start = ::GetTickCount();
  while (::GetFileAttributesW(done_path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (::GetTickCount() - start > static_cast<DWORD>(timeout_ms)) {
      return "timed out";
    }
    ::Sleep(20);
  }
  std::string text;
  ReadFileToString(FilePath(ToWindowsPath(output)), &text);
  for (const char* suffix : {".sh", ".out", ".done"}) {
    ::DeleteFileW(ToWindowsPath(stem + suffix).c_str());
  }
  return text;
}

}  // namespace base::test
