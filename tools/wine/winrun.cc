// Windows-side test runner: starts a child process, waits for it and reports
// its full 32-bit exit code, which the `wine` launcher cuts to 8 bits.
//
// Usage: winrun [--expect-exit=N | --test] PROGRAM [ARGS...]
// Exits 0 when the child's exit code is N (default 0), 1 otherwise, and 2
// when the child cannot be started. The child and everything it starts end
// when the runner ends.
//
// --test: PROGRAM is a unit-test binary. It passes only when it exits 0 AND
// its main wrote "finished" into the file named by NORV_TEST_COMPLETION_FILE
// after its last test, so that a crash Wine reports as exit 0 (a stack
// overflow) or an exit(0) in the middle of a test counts as a failure.
#include <windows.h>

#include <cstdio>
#include <cstring>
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

// A name for the exception codes a crashed test ends with.
const wchar_t* DescribeExitCode(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return L" (access violation)";
    case EXCEPTION_STACK_OVERFLOW: return L" (stack overflow)";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return L" (illegal instruction)";
    case EXCEPTION_BREAKPOINT: return L" (breakpoint)";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return L" (division by zero)";
    case 0xC0000409: return L" (fast fail)";
    case 3: return L" (abort)";
    default: return L"";
  }
}

// A new empty file for the child's completion report, or empty on failure.
std::wstring MakeCompletionFile() {
  wchar_t folder[MAX_PATH];
  wchar_t path[MAX_PATH];
  const DWORD length = GetTempPathW(MAX_PATH, folder);
  if (length == 0 || length >= MAX_PATH) return std::wstring();
  if (GetTempFileNameW(folder, L"nrt", 0, path) == 0) return std::wstring();
  return path;
}

bool ReportsCompletion(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  char text[16] = {};
  DWORD read = 0;
  ReadFile(file, text, sizeof(text) - 1, &read, nullptr);
  CloseHandle(file);
  return strncmp(text, "finished ", 9) == 0;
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
  const bool test = first < argc && wcscmp(argv[first], L"--test") == 0;
  if (test) ++first;
  if (first >= argc) {
    fwprintf(stderr,
             L"usage: winrun [--expect-exit=N | --test] PROGRAM [ARGS...]\n");
    return 2;
  }
  std::wstring completion_file;
  if (test) {
    completion_file = MakeCompletionFile();
    if (completion_file.empty()) {
      fwprintf(stderr, L"winrun: cannot make a temporary file: error %lu\n",
               GetLastError());
      return 2;
    }
    SetEnvironmentVariableW(L"NORV_TEST_COMPLETION_FILE",
                            completion_file.c_str());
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
  // On a loaded machine Wine now and then fails to start a process that
  // starts fine a moment later (ERROR_INTERNAL_ERROR): a start is not the
  // test, so try it a few times.
  BOOL started = FALSE;
  DWORD start_error = 0;
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    if (attempt > 0) Sleep(1000);
    started = CreateProcessW(nullptr, command_line.data(), nullptr, nullptr,
                             TRUE, CREATE_SUSPENDED, nullptr, nullptr,
                             &startup, &process);
    if (!started) {
      start_error = GetLastError();
      fwprintf(stderr, L"winrun: starting %ls failed: error %lu\n",
               argv[first], start_error);
    }
  }
  if (!started) {
    fwprintf(stderr, L"winrun: cannot start %ls: error %lu\n", argv[first],
             start_error);
    if (test) DeleteFileW(completion_file.c_str());
    return 2;
  }
  if (job) AssignProcessToJobObject(job, process.hProcess);
  ResumeThread(process.hThread);
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  bool finished = true;
  if (test) {
    finished = ReportsCompletion(completion_file);
    DeleteFileW(completion_file.c_str());
  }
  if (code != expected) {
    fwprintf(stderr,
             L"winrun: %ls exited with %lu (0x%08lX)%ls, expected %lu\n",
             argv[first], code, code, DescribeExitCode(code), expected);
    fflush(stderr);
    return 1;
  }
  if (!finished) {
    fwprintf(stderr,
             L"winrun: %ls exited with 0 before its tests finished "
             L"(a crash Wine reports as exit 0, or an exit in a test)\n",
             argv[first]);
    fflush(stderr);
    return 1;
  }
  return 0;
}
