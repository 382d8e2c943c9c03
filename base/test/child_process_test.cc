#include "base/test/child_process_test.h"

#include <cstdio>
#include <vector>

namespace base::test {
namespace {

constexpr wchar_t kArgumentVariable[] = L"NORV_CHILD_TEST_ARGUMENT";

// Wine starts its debugger for an unhandled exception whatever the error
// mode says, which costs seconds per crash: a child ends itself with the
// exception code instead.
LONG WINAPI EndWithExceptionCode(EXCEPTION_POINTERS* info) {
  TerminateProcess(GetCurrentProcess(), info->ExceptionRecord->ExceptionCode);
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

DWORD RunChildTest(const char* test_name, const std::wstring& argument) {
  wchar_t program[MAX_PATH];
  GetModuleFileNameW(nullptr, program, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(program) + L"\" --gtest_filter=" +
                         std::wstring(test_name, test_name + strlen(test_name));
  std::vector<wchar_t> buffer(command.begin(), command.end());
  buffer.push_back(L'\0');

  // The child inherits the variable; the parent drops it at once.
  SetEnvironmentVariableW(kArgumentVariable,
                          argument.empty() ? L"-" : argument.c_str());
  // The child inherits the error mode: a crash then ends it at once instead
  // of starting a debugger.
  const UINT error_mode = GetErrorMode();
  SetErrorMode(error_mode | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  const BOOL started =
      CreateProcessW(program, buffer.data(), nullptr, nullptr, FALSE, 0,
                     nullptr, nullptr, &startup, &process);
  const DWORD start_error = GetLastError();
  SetEnvironmentVariableW(kArgumentVariable, nullptr);
  SetErrorMode(error_mode);
  if (!started) {
    std::fprintf(stderr, "child run of %s did not start: error %lu\n",
                 test_name, start_error);
    return 0xFFFFFFFF;
  }
  CloseHandle(process.hThread);
  DWORD code = 0xFFFFFFFF;
  if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0) {
    GetExitCodeProcess(process.hProcess, &code);
  } else {
    TerminateProcess(process.hProcess, 0xFFFFFFFF);
  }
  CloseHandle(process.hProcess);
  return code;
}

bool IsChildRun() {
  if (GetEnvironmentVariableW(kArgumentVariable, nullptr, 0) == 0) {
    return false;
  }
  SetUnhandledExceptionFilter(&EndWithExceptionCode);
  return true;
}

std::wstring ChildArgument() {
  wchar_t value[MAX_PATH * 2];
  const DWORD length =
      GetEnvironmentVariableW(kArgumentVariable, value, MAX_PATH * 2);
  if (length == 0 || length >= MAX_PATH * 2) return std::wstring();
  std::wstring text(value, length);
  return text == L"-" ? std::wstring() : text;
}

}  // namespace base::test
