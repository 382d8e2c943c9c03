#ifndef BASE_TEST_HOST_SHELL_H_
#define BASE_TEST_HOST_SHELL_H_

#include <string>

namespace base::test {

// Starts the host's /bin/sh on `script` (a host path) and returns at once;
// false when Wine could not start it. There is no handle to wait on: the
// script has to say by a file of its own when it has finished.
//
// Why not CreateProcessW alone: for a host program, Wine's CreateProcessW
// succeeds without filling in PROCESS_INFORMATION's handles; what comes back
// is whatever its own stack held. Closing those values closes unrelated
// handles of the caller, and one such close took a test's standard output,
// so that every later line of the test, its failures included, was lost.
bool StartHostShell(const std::string& script);

// "Z:" and the host path with backslashes.
std::wstring ToWindowsPath(const std::string& host_path);

// Runs `command` with the host's /bin/sh and returns what it printed (both
// streams), or "not started", or "timed out" after `timeout_ms`. The exit
// code does not cross Wine, so commands print what the caller needs.
std::string RunHostShell(const std::string& command, int timeout_ms = 60000);

}  // namespace base::test

#endif  // BASE_TEST_HOST_SHELL_H_
