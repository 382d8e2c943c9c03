#ifndef UPDATER_APP_SERVER_WIN_SCOPED_SCOPE_FOR_TESTING_H_
#define UPDATER_APP_SERVER_WIN_SCOPED_SCOPE_FOR_TESTING_H_

// Runs the test process as a system-scope updater ("system" on its command
// line) while an object of this class lives. Tests only; not thread safe.

#include "base/check.h"
#include "base/command_line.h"

namespace updater {

class ScopedSystemScopeForTesting {
 public:
  ScopedSystemScopeForTesting() {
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

#endif  // UPDATER_APP_SERVER_WIN_SCOPED_SCOPE_FOR_TESTING_H_
