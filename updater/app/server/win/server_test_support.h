#ifndef UPDATER_APP_SERVER_WIN_SERVER_TEST_SUPPORT_H_
#define UPDATER_APP_SERVER_WIN_SERVER_TEST_SUPPORT_H_

// Helpers of the COM server's tests and benchmarks: the folder of the built
// updater.exe (from UPDATER_PROGRAM_DIR, which their targets define), the
// process's server on the test's thread, and a scope under which the test
// process runs as a system-scope updater. Not thread safe.

#include <algorithm>
#include <string>

#include "base/check.h"
#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/task/single_thread_executor.h"
#include "base/utf_string_conversions.h"
#include "updater/app/server/win/app_server_win.h"

namespace updater {

// The folder of the updater.exe that the build made, with Windows
// separators.
inline base::FilePath UpdaterProgramFolderForTesting() {
  std::wstring folder = base::Utf8ToWide(UPDATER_PROGRAM_DIR);
  std::replace(folder.begin(), folder.end(), L'/', L'\\');
  return base::FilePath::FromWideString(folder);
}

// Makes the process's server, whose main sequence is then the calling
// thread's for the rest of the process, as in the server program. The
// server is made once per process, by whichever test asks first: each test
// that needs it asks, from the test's main thread.
inline void MakeAppServerOnThisThread() {
  static base::SingleThreadExecutor* const executor =
      new base::SingleThreadExecutor(base::MessagePumpType::kDefault);
  (void)executor;
  GetAppServerSingleton();
}

// "system" on the process's command line while it lives.
class ScopedSystemScopeForTesting {
 public:
  ScopedSystemScopeForTesting() {
    if (!base::CommandLine::ForCurrentProcess()) {
      base::CommandLine::InitForCurrentProcess();
    }
    base::CommandLine* command_line = base::CommandLine::ForCurrentProcess();
    CHECK(command_line);
    CHECK(!command_line->HasSwitch("system"));
    command_line->AppendSwitch("system");
  }
  ScopedSystemScopeForTesting(const ScopedSystemScopeForTesting&) = delete;
  ScopedSystemScopeForTesting& operator=(const ScopedSystemScopeForTesting&) =
      delete;
  ~ScopedSystemScopeForTesting() {
    base::CommandLine::ForCurrentProcess()->RemoveSwitch("system");
  }
};

}  // namespace updater

#endif  // UPDATER_APP_SERVER_WIN_SERVER_TEST_SUPPORT_H_
