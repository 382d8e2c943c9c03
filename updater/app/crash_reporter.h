#ifndef UPDATER_APP_CRASH_REPORTER_H_
#define UPDATER_APP_CRASH_REPORTER_H_

// The crash-reporting hooks that the base library is given at start-up:
// crash keys kept in this process's memory, a function that writes a dump
// of the running process and lets it go on, and the exception filter that
// window procedures consult.
//
// Dumps are minidumps written with the debug help library into the dump
// folder (SetCrashDumpFolder); without a folder, or when writing fails, the
// dump becomes an ERROR log line with the crash keys and the stack.

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/debug/crash_logging.h"

namespace updater {

// Keys of the size classes 32, 64, 256 and 1024 bytes; any other size gives
// a null key. Values are cut to the key's size.
class CrashKeyStorage : public base::debug::CrashKeyImplementation {
 public:
  CrashKeyStorage();
  ~CrashKeyStorage() override;

  base::debug::CrashKey* AllocateCrashKeyImpl(const char* name,
                                              size_t size) override;
  void SetCrashKeyValueImpl(base::debug::CrashKey* key,
                            std::string_view value) override;
  void ClearCrashKeyValueImpl(base::debug::CrashKey* key) override;
  void OutputCrashKeysImpl(std::ostream& out) override;

  // "name=value" for every key that is set, in allocation order.
  std::vector<std::string> SetValues();

 private:
  struct Slot;
  SRWLOCK lock_ = SRWLOCK_INIT;
  std::vector<std::unique_ptr<Slot>> slots_;
};

// Where dumps go; empty writes them to the log instead.
void SetCrashDumpFolder(const std::wstring& folder);

// Captures the calling thread's context and writes a dump of the process.
void DumpProcessWithoutCrashing();

// Writes a dump for the exception; answers EXCEPTION_CONTINUE_SEARCH (0).
int CrashReportingExceptionFilter(EXCEPTION_POINTERS* info);

// Installs the three into the base library; logs "Exception filter already
// present" at ERROR when a window-procedure filter was installed before.
void InstallCrashReporting();

}  // namespace updater

#endif  // UPDATER_APP_CRASH_REPORTER_H_
