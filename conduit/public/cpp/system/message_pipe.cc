/*
 * Creates and fuses message pipes, wrapping the raw ends the system returns in owners.
 */
#include "conduit/public/cpp/system/message_pipe.h"

#include "base/check.h"
#include "base/check_op.h"
#include "conduit/public/c/system/thunks.h"

namespace conduit {

MessagePipe::MessagePipe() {
  // A failed creation stops the process rather than leaving empty ends.
  CHECK_EQ(CreateMessagePipe(&handle0, &handle1), kSystemResultOk);
}

MessagePipe::~MessagePipe() = default;

SystemResult CreateMessagePipe(ScopedMessagePipeHandle* handle0,
                               ScopedMessagePipeHandle* handle1) {
  SystemHandle end0 = kInvalidSystemHandle;
  SystemHandle end1 = kInvalidSystemHandle;
  const SystemResult result = CreateMessagePipe(nullptr, &end0, &end1);
  // On failure the owners are left untouched.
  if (result != kSystemResultOk) return result;
  handle0->reset(MessagePipeHandle(end0));
  handle1->reset(MessagePipeHandle(end1));
  return kSystemResultOk;
}

SystemResult FuseMessagePipes(ScopedMessagePipeHandle handle0,
                              ScopedMessagePipeHandle handle1) {
  // Returning here still closes the valid end, since both owners were taken by value and close
  // their handles on destruction.
  if (!handle0.is_valid() || !handle1.is_valid())
    return kSystemResultInvalidArgument;
  // The system owns both ends from here on, whatever it answers.
  return FuseMessagePipes(handle0.release().value(), handle1.release().value(),
                          nullptr);
}

}  // namespace conduit
