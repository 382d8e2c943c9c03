/*
 * Test helpers that carry text through a message pipe as the bytes of one message. WriteText
 * reserves exactly the text's size in a new message object, copies the text in and hands the
 * object to the pipe; ReadText polls the pipe once a millisecond until a message arrives, another
 * error occurs or the deadline passes.
 */
#include "conduit/public/cpp/system/test/pipe_text.h"

#include <windows.h>

#include <cstring>

#include "base/time/time.h"
#include "conduit/public/c/system/thunks.h"
#include "conduit/public/cpp/system/message.h"

namespace conduit::test {

SystemResult WriteText(MessagePipeHandle pipe, std::string_view text) {
  ScopedMessageHandle message = CreateMessageObject();
  if (!message.is_valid()) return kSystemResultUnknown;
  void* buffer = nullptr;
  uint32_t capacity = 0;
  const SystemOptions commit = {sizeof(SystemOptions),
                                kAppendMessageDataCommitSize};
  SystemResult result =
      AppendMessageData(message->value(), static_cast<uint32_t>(text.size()),
                        nullptr, 0, &commit, &buffer, &capacity);
  if (result != kSystemResultOk) return result;
  std::memcpy(buffer, text.data(), text.size());
  // The core takes the message object whatever the write's outcome.
  return WriteMessageToPipe(pipe.value(), message.release().value(), nullptr);
}

std::string ReadText(MessagePipeHandle pipe, int seconds) {
  const base::TimeTicks end =
      base::TimeTicksNow() + base::TimeDelta::FromSeconds(seconds);
  for (;;) {
    SystemHandle raw = kInvalidSystemHandle;
    const SystemResult result =
        ReadMessageFromPipe(pipe.value(), nullptr, &raw);
    if (result == kSystemResultOk) {
      // Owns the read message, so it is destroyed on every return path after its bytes are copied
      // into the string.
      const ScopedMessageHandle message{MessageHandle(raw)};
      void* data = nullptr;
      uint32_t size = 0;
      uint32_t num_handles = 0;
      const SystemResult got =
          GetMessageData(raw, nullptr, &data, &size, nullptr, &num_handles);
      if (got != kSystemResultOk) return "#" + std::to_string(got);
      return std::string(static_cast<const char*>(data), size);
    }
    // Only should-wait is retried, and only until the deadline; e.g. with seconds = 40 a pipe that
    // stays empty yields the should-wait code after about 40 seconds.
    if (result != kSystemResultShouldWait || base::TimeTicksNow() > end)
      return "#" + std::to_string(result);
    ::Sleep(1);
  }
}

}  // namespace conduit::test
