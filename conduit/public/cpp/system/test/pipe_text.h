#ifndef CONDUIT_PUBLIC_CPP_SYSTEM_TEST_PIPE_TEXT_H_
#define CONDUIT_PUBLIC_CPP_SYSTEM_TEST_PIPE_TEXT_H_

// Test helpers: short texts as messages on a message pipe.

#include <string>
#include <string_view>

#include "conduit/public/cpp/system/message_pipe.h"

namespace conduit::test {

// The system's result of writing `text` as one message.
SystemResult WriteText(MessagePipeHandle pipe, std::string_view text);

// The next message's text within `seconds`, or "#<code>" when none comes
// (17: nothing yet, 9: the peer is gone).
std::string ReadText(MessagePipeHandle pipe, int seconds = 40);

}  // namespace conduit::test

#endif  // CONDUIT_PUBLIC_CPP_SYSTEM_TEST_PIPE_TEXT_H_
