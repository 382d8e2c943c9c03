// A program for the tests of app commands and actions: writes its own path
// and each argument it receives (as CommandLineToArgvW splits its command
// line) to standard output, one a line, and a line to standard error. It
// sleeps for NORV_TEST_CHILD_SLEEP_MS milliseconds and exits with
// NORV_TEST_CHILD_EXIT, or with its argument count.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string ToUtf8(const wchar_t* text) {
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string utf8(size > 0 ? size - 1 : 0, '\0');
  if (size > 1) {
    WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), size, nullptr,
                        nullptr);
  }
  return utf8;
}

int EnvironmentNumber(const wchar_t* name, int fallback) {
  wchar_t value[32];
  const DWORD length = GetEnvironmentVariableW(name, value, 32);
  if (length == 0 || length >= 32) return fallback;
  return _wtoi(value);
}

}  // namespace

int main() {
  // Lines end in "\n" alone, as the tests expect them.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  wchar_t program[MAX_PATH];
  GetModuleFileNameW(nullptr, program, MAX_PATH);
  std::string out = "program=";
  out.append(ToUtf8(program)).append("\n");
  for (int i = 1; i < count; ++i) {
    out.append("[").append(ToUtf8(argv[i])).append("]\n");
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  std::fputs("to stderr\n", stderr);
  std::fflush(stderr);
  Sleep(static_cast<DWORD>(EnvironmentNumber(L"NORV_TEST_CHILD_SLEEP_MS", 0)));
  return EnvironmentNumber(L"NORV_TEST_CHILD_EXIT", count - 1);
}
