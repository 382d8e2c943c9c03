#ifndef BASE_LOGGING_INTERNAL_H_
#define BASE_LOGGING_INTERNAL_H_

// Process-wide logging state that logging.cc keeps and the test support
// forgets between tests.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace logging::internal {

struct VerbosePattern {
  std::string pattern;
  int level;
  enum MatchKind { kModule = 0, kPath = 1 } kind;
};

// The --v/--vmodule table, installed once.
struct VerboseModuleTable {
  std::vector<VerbosePattern> patterns;
};

// Plain values set during start-up.
extern uint32_t g_destinations;
extern std::wstring* g_log_file_name;
extern std::atomic<VerboseModuleTable*> g_verbose_table;

// Closes the log file when one is open.
void CloseLogFile();

}  // namespace logging::internal

#endif  // BASE_LOGGING_INTERNAL_H_
