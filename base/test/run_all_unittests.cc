// The main function of every unit-test executable.
//
// A test binary passes only when it exits 0 and has said that its tests ran
// to the end: under Wine a stack overflow ends a process with code 0, and a
// test that calls exit(0) would otherwise read as a pass too. The runner
// (tools/wine/winrun.cc) names a file in kCompletionFileVariable; this main
// writes it after the last test, and any other end leaves it empty.
#include <windows.h>

#include <cstdio>
#include <string>

#include "gtest/gtest.h"

namespace {

constexpr wchar_t kCompletionFileVariable[] = L"NORV_TEST_COMPLETION_FILE";

// Room for the handler below to run once the stack has overflowed.
constexpr ULONG kStackGuarantee = 64 * 1024;

// Wine neither calls the unhandled-exception filter for a stack overflow nor
// reports it in the exit code, so the overflow is caught first, on whichever
// thread it happens. Only the overflow: code under test may handle access
// violations itself.
LONG WINAPI EndOnStackOverflow(EXCEPTION_POINTERS* info) {
  const DWORD code = info->ExceptionRecord->ExceptionCode;
  if (code == EXCEPTION_STACK_OVERFLOW) {
    TerminateProcess(GetCurrentProcess(), code);
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

// Any other crash ends the process with its exception code at once, instead
// of starting a debugger.
LONG WINAPI EndWithExceptionCode(EXCEPTION_POINTERS* info) {
  TerminateProcess(GetCurrentProcess(), info->ExceptionRecord->ExceptionCode);
  return EXCEPTION_CONTINUE_SEARCH;
}

void InstallCrashHandlers() {
  ULONG guarantee = kStackGuarantee;
  SetThreadStackGuarantee(&guarantee);
  AddVectoredExceptionHandler(1, &EndOnStackOverflow);
  SetUnhandledExceptionFilter(&EndWithExceptionCode);
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
}

// The file the runner asked for, or empty. The variable is dropped at once
// so that test binaries started as children by the tests never write it.
std::wstring TakeCompletionFile() {
  wchar_t path[MAX_PATH];
  const DWORD length =
      GetEnvironmentVariableW(kCompletionFileVariable, path, MAX_PATH);
  SetEnvironmentVariableW(kCompletionFileVariable, nullptr);
  if (length == 0 || length >= MAX_PATH) return std::wstring();
  return std::wstring(path, length);
}

void ReportCompletion(const std::wstring& path, int result) {
  if (path.empty()) return;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  char text[32];
  const int size = std::snprintf(text, sizeof(text), "finished %d\n", result);
  DWORD written = 0;
  WriteFile(file, text, static_cast<DWORD>(size), &written, nullptr);
  CloseHandle(file);
}

}  // namespace

int main(int argc, char** argv) {
  InstallCrashHandlers();
  const std::wstring completion_file = TakeCompletionFile();
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  ReportCompletion(completion_file, result);
  return result;
}
