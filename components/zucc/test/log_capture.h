#ifndef COMPONENTS_ZUCC_TEST_LOG_CAPTURE_H_
#define COMPONENTS_ZUCC_TEST_LOG_CAPTURE_H_

// Collects the text of the error lines logged while it lives, and keeps
// them from the destinations.

#include <string>
#include <vector>

#include "base/logging.h"

namespace zucc::test {

class ScopedErrorCapture {
 public:
  ScopedErrorCapture();
  ScopedErrorCapture(const ScopedErrorCapture&) = delete;
  ScopedErrorCapture& operator=(const ScopedErrorCapture&) = delete;
  ~ScopedErrorCapture();

  // Message texts, without the line prefix or the newline.
  const std::vector<std::string>& errors() const { return errors_; }
  bool Contains(const std::string& message) const;

 private:
  static bool Handle(logging::LogSeverity severity, const char* file, int line,
                     size_t message_start, const std::string& line_text);

  std::vector<std::string> errors_;
  logging::LogMessageHandler previous_ = nullptr;
};

}  // namespace zucc::test

#endif  // COMPONENTS_ZUCC_TEST_LOG_CAPTURE_H_
