/*
 * Routes logging to one static handler through a single global pointer, so only one capture may
 * live at a time. The handler stores the text of each error-level message and returns true for
 * every message. The destructor reinstalls the handler that was there before.
 */
#include "components/zucc/test/log_capture.h"

#include <algorithm>

#include "base/check.h"

namespace zucc::test {

namespace {

ScopedErrorCapture* g_capture = nullptr;

}  // namespace

ScopedErrorCapture::ScopedErrorCapture() {
  CHECK(!g_capture);
  g_capture = this;
  previous_ = logging::GetLogMessageHandler();
  logging::InstallLogMessageHandler(&Handle);
}

ScopedErrorCapture::~ScopedErrorCapture() {
  logging::InstallLogMessageHandler(previous_);
  g_capture = nullptr;
}

bool ScopedErrorCapture::Contains(const std::string& message) const {
  return std::find(errors_.begin(), errors_.end(), message) != errors_.end();
}

bool ScopedErrorCapture::Handle(logging::LogSeverity severity,
                                const char* /*file*/, int /*line*/,
                                size_t message_start,
                                const std::string& line_text) {
  if (g_capture && severity == logging::LOGGING_ERROR) {
    std::string text = line_text.substr(message_start);
    // Drops trailing line breaks, so "bad header\r\n" is stored as "bad header".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
      text.pop_back();
    }
    g_capture->errors_.push_back(std::move(text));
  }
  return true;
}

}  // namespace zucc::test
