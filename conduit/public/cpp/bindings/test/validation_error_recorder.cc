/*
 * Captures validation error reports from the log while a ValidationErrorRecorder is alive, so
 * tests can check which errors fired. The constructor points the file-level `g_reports` at the
 * recorder's own vector and installs `Record` as the log handler; the destructor uninstalls the
 * handler and clears the pointer. `Record` filters, trims and appends each matching line, and
 * `names()` cuts each stored report down to its first word.
 */
#include "conduit/public/cpp/bindings/test/validation_error_recorder.h"

#include <cstring>

#include "base/check.h"
#include "base/logging.h"

namespace conduit::test {
namespace {

// Shared between the recorder and `Record`; non-null exactly while a recorder exists.
std::vector<std::string>* g_reports = nullptr;

// Returns true to swallow a message, false to let normal logging handle it. Only messages from
// source files whose path contains "validation_errors" are taken.
bool Record(logging::LogSeverity, const char* file, int, size_t message_start,
            const std::string& line_text) {
  static constexpr char kPrefix[] = "Invalid message: ";
  if (!g_reports || !std::strstr(file, "validation_errors")) return false;
  std::string body = line_text.substr(message_start);
  // Drops trailing newlines, so "Invalid message: X (d)\n" is stored as "X (d)" once the prefix
  // below is also removed.
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r'))
    body.pop_back();
  if (body.rfind(kPrefix, 0) == 0) body.erase(0, sizeof(kPrefix) - 1);
  g_reports->push_back(std::move(body));
  return true;
}

}  // namespace

ValidationErrorRecorder::ValidationErrorRecorder() {
  // Only one recorder may exist at a time, because `g_reports` can point at only one vector.
  CHECK(!g_reports);
  g_reports = &reports_;
  logging::InstallLogMessageHandler(&Record);
}

ValidationErrorRecorder::~ValidationErrorRecorder() {
  logging::InstallLogMessageHandler(nullptr);
  g_reports = nullptr;
}

std::vector<std::string> ValidationErrorRecorder::names() const {
  std::vector<std::string> names;
  // Keeps the text before the first space, so "A (b)" gives "A"; a report with no space is kept
  // whole, because `find` returns npos.
  for (const std::string& report : reports_)
    names.push_back(report.substr(0, report.find(' ')));
  return names;
}

}  // namespace conduit::test
