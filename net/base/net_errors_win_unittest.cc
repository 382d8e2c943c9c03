/*
 * Runs MapSystemError over a table of system codes and their expected net errors while a log
 * handler collects warnings. It then checks that none of the listed codes warned, and that one
 * unlisted code warns exactly once and yields ERR_FAILED.
 */
#include <winsock2.h>

#include "net/base/net_errors.h"

#include <string>
#include <vector>

#include "base/logging.h"
#include "gtest/gtest.h"

namespace net {
namespace {

// The handler is a plain function with no context, so it reaches the collecting vector through
// this global, which is null outside the test.
std::vector<std::string>* g_warnings = nullptr;

bool KeepWarnings(logging::LogSeverity severity, const char*, int,
                  size_t message_start, const std::string& line) {
  if (severity == logging::LOGGING_WARNING && g_warnings) {
    // message_start skips the log prefix, keeping only the message text.
    g_warnings->push_back(line.substr(message_start));
  }
  // Returning true marks the message as handled.
  return true;
}

TEST(NetErrorsTest, MapSystemError) {
  const struct {
    DWORD os_error;
    int net_error;
  } cases[] = {
      {0, OK},
      {ERROR_FILE_NOT_FOUND, -6},
      {ERROR_PATH_NOT_FOUND, -6},
      {ERROR_TOO_MANY_OPEN_FILES, -12},
      {ERROR_ACCESS_DENIED, -10},
      {ERROR_SHARING_VIOLATION, -10},
      {1131, -10},
      {WSAEACCES, -10},
      {ERROR_INVALID_HANDLE, -5},
      {ERROR_OUTOFMEMORY, -13},
      {ERROR_HANDLE_EOF, -2},
      {ERROR_DIR_NOT_EMPTY, -2},
      {ERROR_DISK_FULL, -18},
      {ERROR_FILE_TOO_LARGE, -18},
      {ERROR_ALREADY_EXISTS, -16},
      {ERROR_INVALID_NAME, -4},
      {WSAEINVAL, -4},
      {ERROR_BROKEN_PIPE, -101},
      {WSAECONNRESET, -101},
      {ERROR_FILENAME_EXCED_RANGE, -17},
      {ERROR_CALL_NOT_IMPLEMENTED, -11},
      {225, -19},
      {ERROR_IO_INCOMPLETE, -100},
      {WSAEDISCON, -100},
      {ERROR_IO_PENDING, -1},
      {WSAEWOULDBLOCK, -1},
      {WSAEMSGSIZE, -142},
      {WSAEAFNOSUPPORT, -109},
      {WSAEHOSTUNREACH, -109},
      {WSAEADDRINUSE, -147},
      {WSAEADDRNOTAVAIL, -108},
      {WSAENETDOWN, -106},
      {WSAECONNABORTED, -103},
      {WSAENOBUFS, -176},
      {WSAEISCONN, -23},
      {WSAENOTCONN, -15},
      {WSAETIMEDOUT, -7},
      {WSAECONNREFUSED, -102},
  };
  std::vector<std::string> warnings;
  g_warnings = &warnings;
  const logging::LogMessageHandler previous = logging::GetLogMessageHandler();
  logging::InstallLogMessageHandler(&KeepWarnings);
  for (const auto& c : cases) {
    EXPECT_EQ(MapSystemError(c.os_error), c.net_error) << c.os_error;
  }
  // An empty list means every listed code hit an explicit case rather than the default.
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(MapSystemError(12345), ERR_FAILED);
  // The previous handler is restored before the ASSERT below, because a failing ASSERT returns
  // from the test and would otherwise leave KeepWarnings installed.
  logging::InstallLogMessageHandler(previous);
  g_warnings = nullptr;
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("Unknown error 12345 mapped to net::ERR_FAILED"),
            std::string::npos);
}

}  // namespace
}  // namespace net
