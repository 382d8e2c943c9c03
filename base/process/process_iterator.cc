/*
 * Walks a process snapshot entry by entry and feeds the matches to helpers that wait for or
 * terminate them. NextMatchingEntry advances with CheckForNextProcess and asks the virtual
 * IncludeEntry, where the named iterator compares upper-cased names before applying the caller's
 * filter. The wait helper spends one shared time budget across all matches, and every helper
 * reports success only when each match was handled.
 */
#include "base/process/process_iterator.h"

#include <algorithm>
#include <utility>

#include "base/process/process.h"

namespace base {

namespace {

std::wstring UpperCase(std::wstring text) {
  // Passing a character with a zero high word makes CharUpperW convert that one character and
  // return it in the low word, instead of treating the value as a string pointer.
  for (wchar_t& c : text) {
    c = static_cast<wchar_t>(reinterpret_cast<uintptr_t>(
        CharUpperW(reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(c)))));
  }
  return text;
}

}  // namespace

ProcessEntryIterator::ProcessEntryIterator(const ProcessEntryFilter* filter)
    : snapshot_(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)),
      filter_(filter) {}

ProcessEntryIterator::~ProcessEntryIterator() = default;

const PROCESSENTRY32W* ProcessEntryIterator::NextMatchingEntry() {
  while (CheckForNextProcess()) {
    if (IncludeEntry()) return &entry_;
  }
  return nullptr;
}

bool ProcessEntryIterator::IncludeEntry() {
  return !filter_ || filter_->Accepts(entry_);
}

bool ProcessEntryIterator::CheckForNextProcess() {
  // A failed snapshot ends the walk at once.
  if (!snapshot_.IsValid()) return false;
  entry_ = {};
  // The Process32 calls require dwSize to be set; clearing first leaves no stale fields.
  entry_.dwSize = sizeof(entry_);
  // started_ picks First on the first call and Next afterwards.
  const bool ok = started_ ? Process32NextW(snapshot_.Get(), &entry_)
                           : Process32FirstW(snapshot_.Get(), &entry_);
  started_ = true;
  return ok;
}

NamedProcessIterator::NamedProcessIterator(std::wstring executable_name,
                                           const ProcessEntryFilter* filter)
    : ProcessEntryIterator(filter),
      executable_name_(UpperCase(std::move(executable_name))) {}

NamedProcessIterator::~NamedProcessIterator() = default;

bool NamedProcessIterator::IncludeEntry() {
  // Entries with other names never reach the filter.
  return UpperCase(entry().szExeFile) == executable_name_ &&
         ProcessEntryIterator::IncludeEntry();
}

namespace {

// Waits for every process `iterator` yields, all within `wait` in total.
bool WaitForIteratedProcesses(ProcessEntryIterator& iterator, TimeDelta wait) {
  const DWORD start = GetTickCount();
  bool result = true;
  while (const PROCESSENTRY32W* entry = iterator.NextMatchingEntry()) {
    const DWORD elapsed = GetTickCount() - start;
    DWORD remaining;
    if (wait.is_max()) {
      // With no limit, the budget shrinks from INFINITE by the elapsed time; the first wait, at
      // zero elapsed, is INFINITE.
      remaining = 0xFFFFFFFFu - elapsed;
    } else {
      // For example, 1500 ms with 400 elapsed leaves 1100, and after 2000 elapsed the clamp gives
      // 0, a pure poll. The unsigned subtraction of tick counts survives their wrap.
      const int64_t total = wait.InMicroseconds() / 1000;
      remaining = static_cast<DWORD>(
          std::clamp<int64_t>(total - elapsed, 0, 0xFFFFFFFFu));
    }
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, entry->th32ProcessID);
    // A process that cannot be opened counts as a failure, but the remaining ones are still waited
    // for.
    if (!process) {
      result = false;
      continue;
    }
    result &= WaitForSingleObject(process, remaining) == WAIT_OBJECT_0;
    CloseHandle(process);
  }
  return result;
}

}  // namespace

bool WaitForNamedProcesses(const std::wstring& executable_name, TimeDelta wait,
                           const ProcessEntryFilter* filter) {
  NamedProcessIterator iterator(executable_name, filter);
  return WaitForIteratedProcesses(iterator, wait);
}

bool WaitForProcesses(TimeDelta wait, const ProcessEntryFilter* filter) {
  ProcessEntryIterator iterator(filter);
  return WaitForIteratedProcesses(iterator, wait);
}

bool TerminateNamedProcesses(const std::wstring& executable_name,
                             uint32_t exit_code,
                             const ProcessEntryFilter* filter) {
  bool result = true;
  NamedProcessIterator iterator(executable_name, filter);
  while (const PROCESSENTRY32W* entry = iterator.NextMatchingEntry()) {
    Process process = Process::Open(entry->th32ProcessID);
    if (!process.HasValidHandle()) {
      result = false;
      continue;
    }
    result &= process.Terminate(exit_code, /*wait=*/true);
  }
  return result;
}

bool WaitThenTerminateNamedProcesses(const std::wstring& executable_name,
                                     TimeDelta wait, uint32_t exit_code,
                                     const ProcessEntryFilter* filter) {
  const bool waited = WaitForNamedProcesses(executable_name, wait, filter);
  // The terminate result is dropped; the caller learns only whether the wait succeeded.
  if (!waited) TerminateNamedProcesses(executable_name, exit_code, filter);
  return waited;
}

}  // namespace base
