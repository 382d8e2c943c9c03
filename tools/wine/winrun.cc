// Windows-side test runner: starts a child process, waits for it and reports
// its full 32-bit exit code, which the `wine` launcher cuts to 8 bits.
//
// Usage: winrun [--expect-exit=N | --test] PROGRAM [ARGS...]
//        winrun --stacks=NAME
// Exits 0 when the child's exit code is N (default 0), 1 otherwise, and 2
// when the child cannot be started. The child and everything it starts end
// when the runner ends.
//
// --test: PROGRAM is a unit-test binary. It passes only when it exits 0 AND
// its main wrote "finished" into the file named by NORV_TEST_COMPLETION_FILE
// after its last test, so that a crash Wine reports as exit 0 (a stack
// overflow) or an exit(0) in the middle of a test counts as a failure.
//
// --stacks=NAME: prints the stacks of every running process whose program
// file is named NAME, and exits 0 (1 when there is none): a test that gave
// up on a process it waited for shows where that process stood.
// Symbols come from .debug files beside each program: the frames of an
// installed copy print as addresses, which addr2line reads against the
// build's .debug file (the programs load at their fixed base). A second
// runner reads them (winrun --stacks-of=PID); where Wine's reader of debug
// information crashes on a program, its stacks print again without it. A
// thread the crashed reader had stopped stays stopped: the stacks are read
// only of processes about to be ended.
//
// NORV_RUNNER_STOP_AT (seconds since 1970; run.sh sets it a little before
// the entry's CTest time-out): a child still running then is taken for
// hung. The runner prints the stack of every thread of the child and of
// the processes it started, ends them and exits 1, so that the hang's
// place is in the test's output and the scripts around the run still
// clean up.
#include <windows.h>
// After windows.h, which they need.
#include <dbghelp.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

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

// Start-up information that hands a child this runner's standard handles.
STARTUPINFOW StartupWithOurHandles() {
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  return startup;
}

// A name for the exception codes a crashed test ends with.
const wchar_t* DescribeExitCode(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
      return L" (access violation)";
    case EXCEPTION_STACK_OVERFLOW:
      return L" (stack overflow)";
    case EXCEPTION_ILLEGAL_INSTRUCTION:
      return L" (illegal instruction)";
    case EXCEPTION_BREAKPOINT:
      return L" (breakpoint)";
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
      return L" (division by zero)";
    case 0xC0000409:
      return L" (fast fail)";
    case 3:
      return L" (abort)";
    default:
      return L"";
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
  HANDLE file =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  char text[16] = {};
  DWORD read = 0;
  ReadFile(file, text, sizeof(text) - 1, &read, nullptr);
  CloseHandle(file);
  return strncmp(text, "finished ", 9) == 0;
}

// Seconds since 1970 at which a child still running counts as hung, or 0.
long long StopTime() {
  wchar_t text[32];
  const DWORD length =
      GetEnvironmentVariableW(L"NORV_RUNNER_STOP_AT", text, 32);
  if (length == 0 || length >= 32) return 0;
  return wcstoll(text, nullptr, 10);
}

long long Now() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const ULONGLONG ticks =
      (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  constexpr ULONGLONG kTicksAt1970 = 116444736000000000ULL;
  return static_cast<long long>((ticks - kTicksAt1970) / 10000000);
}

std::wstring ImagePath(HANDLE process) {
  wchar_t path[MAX_PATH * 2];
  DWORD length = MAX_PATH * 2;
  if (!QueryFullProcessImageNameW(process, 0, path, &length)) return L"?";
  return std::wstring(path, length);
}

// One line per frame: module!function+offset (file:line) where the
// symbols say.
void PrintFrame(HANDLE process, int index, DWORD64 pc) {
  // A return address may be the first byte of the next line or function.
  const DWORD64 lookup = index == 0 ? pc : pc - 1;
  IMAGEHLP_MODULEW64 module = {};
  module.SizeOfStruct = sizeof(module);
  const bool have_module = SymGetModuleInfoW64(process, lookup, &module);
  alignas(SYMBOL_INFO) char buffer[sizeof(SYMBOL_INFO) + 512] = {};
  auto* symbol = reinterpret_cast<SYMBOL_INFO*>(buffer);
  symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
  symbol->MaxNameLen = 511;
  DWORD64 offset = 0;
  const bool have_symbol = SymFromAddr(process, lookup, &offset, symbol);
  IMAGEHLP_LINE64 line = {};
  line.SizeOfStruct = sizeof(line);
  DWORD line_offset = 0;
  const bool have_line =
      SymGetLineFromAddr64(process, lookup, &line_offset, &line);
  fprintf(stderr, "  #%-2d 0x%016llx %ls%s", index,
          static_cast<unsigned long long>(pc),
          have_module ? module.ModuleName : L"?", have_symbol ? "!" : "");
  if (have_symbol) {
    fprintf(stderr, "%s+0x%llx", symbol->Name,
            static_cast<unsigned long long>(offset + (pc - lookup)));
  }
  if (have_line) fprintf(stderr, " (%s:%lu)", line.FileName, line.LineNumber);
  fputc('\n', stderr);
}

// Declared by Wine's kernelbase but not by the headers at hand.
extern "C" HRESULT WINAPI GetThreadDescription(HANDLE thread, PWSTR* name);

void PrintThreadStack(HANDLE process, DWORD thread_id) {
  HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT |
                                 THREAD_QUERY_LIMITED_INFORMATION,
                             FALSE, thread_id);
  if (!thread) {
    fprintf(stderr, " thread %lu: cannot open it: error %lu\n", thread_id,
            GetLastError());
    return;
  }
  PWSTR name = nullptr;
  if (SUCCEEDED(GetThreadDescription(thread, &name)) && name && *name) {
    fprintf(stderr, " thread %lu \"%ls\":\n", thread_id, name);
  } else {
    fprintf(stderr, " thread %lu:\n", thread_id);
  }
  if (name) LocalFree(name);
  // Still, so that its registers and stack agree while they are read.
  if (SuspendThread(thread) == static_cast<DWORD>(-1)) {
    fprintf(stderr, "  cannot suspend it: error %lu\n", GetLastError());
    CloseHandle(thread);
    return;
  }
  alignas(16) CONTEXT context = {};
  context.ContextFlags = CONTEXT_FULL;
  if (!GetThreadContext(thread, &context)) {
    fprintf(stderr, "  cannot read its registers: error %lu\n", GetLastError());
  } else {
    STACKFRAME64 frame = {};
    frame.AddrPC.Offset = context.Rip;
    frame.AddrPC.Mode = AddrModeFlat;
    frame.AddrFrame.Offset = context.Rbp;
    frame.AddrFrame.Mode = AddrModeFlat;
    frame.AddrStack.Offset = context.Rsp;
    frame.AddrStack.Mode = AddrModeFlat;
    // Deep enough for any test; a walk gone astray ends here too.
    for (int index = 0; index < 64; ++index) {
      if (!StackWalk64(IMAGE_FILE_MACHINE_AMD64, process, thread, &frame,
                       &context, nullptr, SymFunctionTableAccess64,
                       SymGetModuleBase64, nullptr) ||
          frame.AddrPC.Offset == 0) {
        break;
      }
      PrintFrame(process, index, frame.AddrPC.Offset);
    }
  }
  ResumeThread(thread);
  CloseHandle(thread);
}

// Prints the stacks of one process. With `symbols`, function names and
// lines come from the programs' debug information; without, only exported
// names, and the frames of our programs print as addresses.
void ReadProcessStacks(DWORD process_id, bool symbols) {
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ,
                               FALSE, process_id);
  if (!process) {
    fprintf(stderr, "winrun: cannot open process %lu: error %lu\n", process_id,
            GetLastError());
    return;
  }
  const std::wstring image = ImagePath(process);
  fprintf(stderr, "winrun: stacks of process %lu, %ls:\n", process_id,
          image.c_str());
  // The program's folder holds the .debug files of stripped programs.
  std::wstring folder = image.substr(0, image.find_last_of(L'\\'));
  SymSetOptions(SYMOPT_UNDNAME | SYMOPT_LOAD_LINES | SYMOPT_DEFERRED_LOADS |
                (symbols ? 0 : SYMOPT_PUBLICS_ONLY));
  if (!SymInitializeW(process, folder.c_str(), TRUE)) {
    fprintf(stderr, " no symbols: error %lu\n", GetLastError());
  }
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof(entry);
  if (snapshot != INVALID_HANDLE_VALUE && Thread32First(snapshot, &entry)) {
    do {
      if (entry.th32OwnerProcessID == process_id) {
        PrintThreadStack(process, entry.th32ThreadID);
      }
    } while (Thread32Next(snapshot, &entry));
  }
  if (snapshot != INVALID_HANDLE_VALUE) CloseHandle(snapshot);
  // No SymCleanup: under Wine 8 it crashes the runner when the run's
  // folder is not the program's (measured), and the runner ends soon.
  CloseHandle(process);
  fflush(stderr);
}

// Prints the stacks of one process through a second runner
// (`--stacks-of=PID`), which reads the debug information: Wine's reader of
// it crashes on some of our programs, and would take this runner and the
// test's result down with it. When that reader fails, the stacks print
// again without debug information.
void PrintProcessStacks(DWORD process_id) {
  wchar_t self[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command_line = Quote(std::wstring(self, length)) +
                              L" --stacks-of=" + std::to_wstring(process_id);
  STARTUPINFOW startup = StartupWithOurHandles();
  PROCESS_INFORMATION reader = {};
  fflush(stderr);
  DWORD code = 1;
  if (length == 0 || length >= MAX_PATH ||
      !CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0,
                      nullptr, nullptr, &startup, &reader)) {
    fprintf(stderr, "winrun: cannot start the symbol reader: error %lu\n",
            GetLastError());
  } else {
    CloseHandle(reader.hThread);
    // Reading the symbols of a large program takes seconds; a reader still
    // busy after two minutes is taken for stuck.
    if (WaitForSingleObject(reader.hProcess, 120000) == WAIT_TIMEOUT)
      TerminateProcess(reader.hProcess, 1);
    GetExitCodeProcess(reader.hProcess, &code);
    CloseHandle(reader.hProcess);
  }
  if (code == 0) return;
  fprintf(stderr,
          "winrun: reading the symbols of process %lu failed (0x%08lX); its "
          "stacks without them follow (addr2line reads the addresses against "
          "the build's program or its .debug file)\n",
          process_id, code);
  ReadProcessStacks(process_id, /*symbols=*/false);
}

bool Contains(const std::vector<DWORD>& ids, DWORD id) {
  for (DWORD known : ids) {
    if (known == id) return true;
  }
  return false;
}

// The test's processes: the child first, then the rest of the job.
std::vector<DWORD> TestProcesses(HANDLE job, DWORD child) {
  std::vector<DWORD> ids = {child};
  if (job) {
    std::vector<char> buffer(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) +
                             1024 * sizeof(ULONG_PTR));
    auto* list =
        reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buffer.data());
    if (QueryInformationJobObject(job, JobObjectBasicProcessIdList, list,
                                  buffer.size(), nullptr)) {
      for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i) {
        const DWORD id = static_cast<DWORD>(list->ProcessIdList[i]);
        if (!Contains(ids, id)) ids.push_back(id);
      }
    }
  }
  return ids;
}

// Waits for the child until the stop time, if any. False when the child
// was still running then: its stacks are printed and it has been ended.
bool WaitOrStop(HANDLE job, const PROCESS_INFORMATION& child,
                const wchar_t* program) {
  const long long stop = StopTime();
  if (stop == 0) {
    WaitForSingleObject(child.hProcess, INFINITE);
    return true;
  }
  const long long left = stop - Now();
  const DWORD wait =
      left <= 0 ? 0 : static_cast<DWORD>(std::min(left, 86400LL) * 1000);
  if (WaitForSingleObject(child.hProcess, wait) != WAIT_TIMEOUT) return true;
  fprintf(stderr,
          "winrun: %ls is still running near its time-out; the stacks of "
          "its processes follow\n",
          program);
  for (DWORD id : TestProcesses(job, child.dwProcessId)) {
    PrintProcessStacks(id);
  }
  // Reading symbols takes seconds on a loaded machine: a child that ended
  // meanwhile ended inside its CTest time-out, and its own result stands.
  if (WaitForSingleObject(child.hProcess, 0) == WAIT_OBJECT_0) {
    fprintf(stderr,
            "winrun: %ls ended while its stacks were read; its own result "
            "follows\n",
            program);
    fflush(stderr);
    return true;
  }
  if (!job || !TerminateJobObject(job, 1)) TerminateProcess(child.hProcess, 1);
  WaitForSingleObject(child.hProcess, 10000);
  fprintf(stderr, "winrun: %ls timed out: it was ended (stacks above)\n",
          program);
  fflush(stderr);
  return false;
}

// The processes whose program file is named `name`, in any case.
std::vector<DWORD> ProcessesNamed(const wchar_t* name) {
  std::vector<DWORD> ids;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return ids;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (_wcsicmp(entry.szExeFile, name) == 0)
      ids.push_back(entry.th32ProcessID);
  }
  CloseHandle(snapshot);
  return ids;
}

int PrintStacksOfProcessesNamed(const wchar_t* name) {
  const std::vector<DWORD> ids = ProcessesNamed(name);
  if (ids.empty()) {
    fwprintf(stderr, L"winrun: no process named %ls runs\n", name);
    return 1;
  }
  for (DWORD id : ids) PrintProcessStacks(id);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  constexpr wchar_t kStacks[] = L"--stacks=";
  constexpr size_t kStacksLen = sizeof(kStacks) / sizeof(wchar_t) - 1;
  if (argc == 2 && wcsncmp(argv[1], kStacks, kStacksLen) == 0) {
    return PrintStacksOfProcessesNamed(argv[1] + kStacksLen);
  }
  constexpr wchar_t kStacksOf[] = L"--stacks-of=";
  constexpr size_t kStacksOfLen = sizeof(kStacksOf) / sizeof(wchar_t) - 1;
  if (argc == 2 && wcsncmp(argv[1], kStacksOf, kStacksOfLen) == 0) {
    ReadProcessStacks(wcstoul(argv[1] + kStacksOfLen, nullptr, 10),
                      /*symbols=*/true);
    return 0;
  }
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
             L"usage: winrun [--expect-exit=N | --test] PROGRAM [ARGS...]\n"
             L"       winrun --stacks=NAME\n");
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

  STARTUPINFOW startup = StartupWithOurHandles();
  PROCESS_INFORMATION process = {};
  // On a loaded machine Wine now and then fails to start a process that
  // starts fine a moment later (ERROR_INTERNAL_ERROR): a start is not the
  // test, so try it a few times.
  BOOL started = FALSE;
  DWORD start_error = 0;
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    if (attempt > 0) Sleep(1000);
    started =
        CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                       CREATE_SUSPENDED, nullptr, nullptr, &startup, &process);
    if (!started) {
      start_error = GetLastError();
      fwprintf(stderr, L"winrun: starting %ls failed: error %lu\n", argv[first],
               start_error);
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
  if (!WaitOrStop(job, process, argv[first])) {
    CloseHandle(process.hProcess);
    if (test) DeleteFileW(completion_file.c_str());
    return 1;
  }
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
