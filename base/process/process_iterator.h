#ifndef BASE_PROCESS_PROCESS_ITERATOR_H_
#define BASE_PROCESS_PROCESS_ITERATOR_H_

// Walks a snapshot of the system's processes, optionally only those that a
// filter (owned by the caller) accepts, or only those with one executable
// name (compared without case). The snapshot is taken at construction and
// does not change while walking.

#include <windows.h>

#include <tlhelp32.h>

#include <string>

#include "base/time/time.h"
#include "base/win/scoped_handle.h"

namespace base {

class ProcessEntryFilter {
 public:
  virtual ~ProcessEntryFilter() = default;
  virtual bool Accepts(const PROCESSENTRY32W& entry) const = 0;
};

class ProcessEntryIterator {
 public:
  explicit ProcessEntryIterator(const ProcessEntryFilter* filter = nullptr);
  ProcessEntryIterator(const ProcessEntryIterator&) = delete;
  ProcessEntryIterator& operator=(const ProcessEntryIterator&) = delete;
  virtual ~ProcessEntryIterator();

  // The next accepted entry, or null at the end. The pointer stays valid
  // until the next step.
  const PROCESSENTRY32W* NextMatchingEntry();

 protected:
  virtual bool IncludeEntry();
  const PROCESSENTRY32W& entry() const { return entry_; }

 private:
  bool CheckForNextProcess();

  win::ScopedWinHandle snapshot_;
  bool started_ = false;
  PROCESSENTRY32W entry_ = {};
  const ProcessEntryFilter* const filter_;
};

class NamedProcessIterator : public ProcessEntryIterator {
 public:
  NamedProcessIterator(std::wstring executable_name,
                       const ProcessEntryFilter* filter = nullptr);
  ~NamedProcessIterator() override;

 protected:
  bool IncludeEntry() override;

 private:
  std::wstring executable_name_;
};

// True when every process of the name ended within `wait` (or none runs).
bool WaitForNamedProcesses(const std::wstring& executable_name, TimeDelta wait,
                           const ProcessEntryFilter* filter);
// The same for every process `filter` accepts, whatever its name.
bool WaitForProcesses(TimeDelta wait, const ProcessEntryFilter* filter);
// True when every process of the name was ended (or none runs).
bool TerminateNamedProcesses(const std::wstring& executable_name,
                             uint32_t exit_code,
                             const ProcessEntryFilter* filter);
// Waits; ends the stragglers when the wait failed. The wait's result.
bool WaitThenTerminateNamedProcesses(const std::wstring& executable_name,
                                     TimeDelta wait, uint32_t exit_code,
                                     const ProcessEntryFilter* filter);

}  // namespace base

#endif  // BASE_PROCESS_PROCESS_ITERATOR_H_
