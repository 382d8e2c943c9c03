#ifndef UPDATER_APP_CRASH_REPORTER_H_
#define UPDATER_APP_CRASH_REPORTER_H_

// The crash-reporting hooks that the base library is given at start-up:
// crash keys kept in this process's memory, a function that writes a dump
// of the running process and lets it go on, and the exception filter that
// window procedures consult.
//
// A dump goes first to the crash handler process when one is connected
// (SetOutOfProcessDump). Without one, dumps are minidumps written with the
// debug help library into the dump folder (SetCrashDumpFolder); without a
// folder, or when writing fails, the dump becomes an ERROR log line with
// the crash keys and the stack.

// clang-format off
#include <windows.h>
#include <dbghelp.h>
// clang-format on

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

  // An annotation of any capacity up to 1024 bytes, named by a copy of
  // `name`; null above that capacity. Keys of the base library's facility
  // are annotations of the four size classes.
  base::debug::CrashKey* AllocateAnnotation(std::string_view name,
                                            size_t capacity);

  // "name=value" for every key that is set, in allocation order.
  std::vector<std::string> SetValues();

  // The same as "name=value\n" lines into `out`, for use inside an
  // exception filter: no allocation, and nothing when the key list is being
  // changed at that moment. Answers the bytes written; a line that does not
  // fit ends the text.
  size_t WriteSetValues(char* out, size_t capacity);

  // "num-switches" = `count`, "switch-N" = the N-th of `kept`; see
  // SetSwitchCrashKeys.
  void SetSwitches(size_t count, const std::vector<std::string>& kept);

 private:
  struct Slot;
  SRWLOCK lock_ = SRWLOCK_INIT;
  std::vector<std::unique_ptr<Slot>> slots_;
  base::debug::CrashKey* switch_count_ = nullptr;
  std::vector<base::debug::CrashKey*> switch_keys_;
};

// The storage that InitializeCrashKeys installed, or null.
CrashKeyStorage* GetCrashKeyStorage();

// Installs a CrashKeyStorage into the base library's facility, once.
void InitializeCrashKeys();

// Records the command line as crash keys: "num-switches" (4 bytes) with the
// number of arguments after the program, and "switch-1", "switch-2", ...
// (64 bytes each) with every argument that `skip` does not reject, in
// UTF-8. Keys made by an earlier call and not set by this one are cleared.
// Needs InitializeCrashKeys.
using SwitchFilter = bool (*)(const std::string& argument);
void SetSwitchCrashKeys(const std::vector<std::wstring>& arguments,
                        SwitchFilter skip = nullptr);

// Asks the crash handler process for a dump of this process; false when
// there is no handler or it did not answer.
using OutOfProcessDump = bool (*)(EXCEPTION_POINTERS* exception);
void SetOutOfProcessDump(OutOfProcessDump dump);

// The process's unhandled-exception filter: writes a dump and ends the
// process with the exception code.
LONG WINAPI CrashReportingUnhandledFilter(EXCEPTION_POINTERS* info);

// The debug help library's MiniDumpWriteDump, loaded once with deferred
// symbol loads; null when the library is missing.
using MiniDumpWriteDumpFunction = decltype(&::MiniDumpWriteDump);
MiniDumpWriteDumpFunction LoadMiniDumpWriteDump();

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
