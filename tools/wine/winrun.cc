// Windows-side test runner: starts a child process, waits for it and reports
// its full 32-bit exit code, which the `wine` launcher cuts to 8 bits.
//
// Usage: winrun [--expect-exit=N] PROGRAM [ARGS...]
// Exits 0 when the child's exit code is N (default 0), 1 otherwise, and 2
// when the child cannot be started. The child and everything it starts end
// when the runner ends.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

// Quotes one argument so that CommandLineToArgvW gives it back unchanged.
std::wstring Quote(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos)
    return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') backslashes = backslashes * 2 + 1;
    out.append(backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  DWORD expected = 0;
  int first = 1;
  constexpr wchar_t kExpect[] = L"--expect-exit=";
  constexpr size_t kExpectLen = sizeof(kExpect) / sizeof(wchar_t) - 1;
  if (first < argc && wcsncmp(argv[first], kExpect, kExpectLen) == 0) {
    expected = wcstoul(argv[first] + kExpectLen, nullptr, 0);
    ++first;
  }
  if (first >= argc) {
    fwprintf(stderr, L"usage: winrun [--expect-exit=N] PROGRAM [ARGS...]\n");
    return 2;
  }
  std::wstring command_line;
  for (int i = first; i < argc; ++i) {
    if (i > first) command_line.push_back(L' ');
    command_line += Quote(argv[i]);
  }

  // Children die with the runner, so a test killed on timeout leaves
  // nothing behind in the prefix.
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                            sizeof(limits));
  }

  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                      CREATE_SUSPENDED, nullptr, nullptr, &startup, &process)) {
    fwprintf(stderr, L"winrun: cannot start %ls: error %lu\n", argv[first],
             GetLastError());
    return 2;
  }
  if (job) AssignProcessToJobObject(job, process.hProcess);
  ResumeThread(process.hThread);
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  if (code == expected) return 0;
  fwprintf(stderr, L"winrun: %ls exited with %lu (0x%08lX), expected %lu\n",
           argv[first], code, code, expected);
  fflush(stderr);
  return 1;
}
