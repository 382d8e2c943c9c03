#ifndef SCENARIOS_SCENARIO_CHECKS_H_
#define SCENARIOS_SCENARIO_CHECKS_H_

// What the scenarios share: the scenario's surroundings that its script
// (run_scenario.sh) prepared (the artifacts folder, the local test update
// server), the updater program installed as setup would leave it, runs of
// programs recorded with their times, pictures of the screen, and
// snapshots of what a person finds on the machine afterwards (the updater's
// keys, its folder, its preferences) that two runs can be compared by.

#include <windows.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/time/time.h"
#include "base/values.h"
#include "base/version.h"
#include "updater/util/updater_scope.h"

namespace updater::scenario {

// The folder the scenario's pictures and records are kept in
// (NORV_SCENARIO_ARTIFACTS, or the temporary folder when the driver runs
// alone); made when missing.
base::FilePath ArtifactsDir();

// The server the scenario's script started: its info file
// (NORV_SCENARIO_SERVER_INFO); nullopt when there is none.
std::optional<base::ValueDict> ServerInfo();

// Copies `built` to the scope's versioned install folder as updater.exe,
// where setup puts the running version (workers are started from there),
// and writes `constants` beside it as test_constants.json. Answers the
// installed program, or nullopt on failure.
std::optional<base::FilePath> InstallProgram(UpdaterScope scope,
                                             const base::FilePath& built,
                                             const base::ValueDict& constants);

// Runs `program` without a console, as a task or a service starts it, and
// appends the run (command line, exit code, seconds) to runs.jsonl among
// the artifacts. The exit code, or nullopt when it did not start or end;
// then the stacks of every process of that program are printed first.
std::optional<uint32_t> RunProgram(const base::FilePath& program,
                                   const std::wstring& arguments,
                                   base::TimeDelta timeout);

// The command lines of the processes started so far in the scenario's
// prefix that hold `text` (from the process log its script keeps).
std::vector<std::string> ProcessesStarted(const std::string& text);

// Prints to standard error the stacks of every process of the prefix whose
// program file is named `image_name`, so that a step that gave up waiting
// on a process shows where that process stood.
void PrintStacksOf(const std::wstring& image_name);

// Writes the whole screen to <name>.bmp among the artifacts; false when
// there is no screen to read or the file cannot be written.
bool ShootScreen(const std::string& name);

// What a person finds of the updater: every value under the updater's keys
// of the scope's registry root ("reg:<key path>\<name>" = data), every file
// in its install folder but its logs ("file:<relative path>" = size), and
// the registered apps of its preferences ("app:<id>" = version).
struct Snapshot {
  std::map<std::string, std::string> entries;
};
Snapshot TakeSnapshot(UpdaterScope scope);

// The differences from `before` to `after` as lines ("+ key = value",
// "- key = value", "~ key: old -> new"), leaving out every key that holds
// one of `ignored`; empty when they match.
std::string Diff(const Snapshot& before, const Snapshot& after,
                 const std::vector<std::string>& ignored = {});

// Keeps `snapshot` among the artifacts as <name>.txt.
void Keep(const Snapshot& snapshot, const std::string& name);

// The service a version's COM registration names: its recorded name (the
// test program records a short one for Wine's COM) or its own.
std::wstring ServiceNameInUse(bool internal, const base::Version& version);

}  // namespace updater::scenario

#endif  // SCENARIOS_SCENARIO_CHECKS_H_
