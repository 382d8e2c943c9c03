#ifndef UPDATER_UTIL_PROCESS_START_H_
#define UPDATER_UTIL_PROCESS_START_H_

// What every updater process does first: read its command line (which may
// be written in the legacy updater's syntax), open its log and start its
// thread pool. Run once, on the main thread, during start-up.

#include <optional>
#include <string_view>

#include "base/command_line.h"
#include "updater/util/updater_scope.h"

namespace updater {

// Converts a command line in the legacy syntax ("/switch value" or
// "/switch=value") into this program's switches; none when the text is not
// in that syntax (any argument starting with "-") or names an empty switch.
std::optional<base::CommandLine> ConvertLegacyCommandLine(
    std::wstring_view command_line_text);

// The process's command line, converted from the legacy syntax when it is
// written so.
base::CommandLine ReadProcessCommandLine();

// Logs to the scope's updater.log (and standard error), appending; a log of
// 1 MiB or more is first moved to updater.log.old.
void InitializeUpdaterLogging(UpdaterScope scope);

// Moves a log of 1 MiB or more to its ".old" name, replacing the old one.
void RotateLogFile(const base::FilePath& log_file);

// Creates and starts the process-wide thread pool with max(3, processors -
// 1) foreground workers, each in the multi-threaded COM apartment.
void StartThreadPool(std::string_view name);

}  // namespace updater

#endif  // UPDATER_UTIL_PROCESS_START_H_
