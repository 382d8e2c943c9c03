/*
 * Receives messages on the pipe control interface, checking each one's name, flags and payload
 * before reading any field. It then passes closed-endpoint events and pause-until-flush pipes to
 * the delegate. PeekPeerClosedId runs the same payload validation with no handles or message
 * attached and reads only the closed id, so it leaves the message untouched.
 */
#include "conduit/public/cpp/bindings/pipe_control_message_handler.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "conduit/public/cpp/bindings/lib/validation_context.h"
#include "conduit/public/cpp/bindings/lib/validation_errors.h"
#include "conduit/public/cpp/bindings/message.h"
#include "conduit/public/cpp/bindings/pipe_control_message.h"

namespace conduit {

PipeControlMessageHandler::PipeControlMessageHandler(
    PipeControlDelegate* delegate)
    : delegate_(delegate) {}

PipeControlMessageHandler::~PipeControlMessageHandler() = default;

// static
bool PipeControlMessageHandler::IsPipeControlMessage(const Message& message) {
  return !message.IsNull() && message.interface_id() == kInvalidInterfaceId;
}

// static
std::optional<InterfaceId> PipeControlMessageHandler::PeekPeerClosedId(
    const Message& message) {
  // Both the reserved interface id and the control message name are required.
  if (!IsPipeControlMessage(message) ||
      message.name() != kPipeControlMessageName) {
    return std::nullopt;
  }
  const uint8_t* payload = message.GetPayload();
  const size_t size = message.PayloadSize();
  if (!payload) return std::nullopt;
  // Validation reads fields in place: an unaligned payload is copied first.
  std::unique_ptr<uint64_t[]> aligned;
  // The copy is rounded up to whole 64-bit words; a 57-byte payload gets 8 zero-initialized words,
  // 64 bytes, of which the first 57 are copied.
  if (reinterpret_cast<uintptr_t>(payload) % 8 != 0) {
    aligned = std::make_unique<uint64_t[]>((size + 7) / 8);
    std::memcpy(aligned.get(), payload, size);
    payload = reinterpret_cast<const uint8_t*>(aligned.get());
  }
  // Zero handles and no message: only the payload bytes are available to this context.
  internal::ValidationContext context(payload, size, 0, 0, nullptr, "");
  if (!internal::ValidateRunOrClosePipeParams(payload, &context)) {
    return std::nullopt;
  }
  RunOrClosePipeInput input =
      internal::ReadRunOrClosePipeParams(payload, nullptr);
  if (input.tag != RunOrClosePipeInput::Tag::kPeerEndpointClosedEvent) {
    return std::nullopt;
  }
  return input.id;
}

bool PipeControlMessageHandler::Validate(Message* message) {
  if (message->name() != kPipeControlMessageName) return false;
  internal::ValidationContext context(
      message->GetPayload(), message->PayloadSize(), message->handles()->size(),
      0, message, description_);
  // A message with either of the two low flag bits set is rejected before the payload is examined.
  if ((message->flags() & 3) != 0) {
    internal::ReportValidationError(
        &context, internal::VALIDATION_ERROR_MESSAGE_HEADER_INVALID_FLAGS);
    return false;
  }
  return internal::ValidateRunOrClosePipeParams(message->GetPayload(),
                                                &context);
}

bool PipeControlMessageHandler::Accept(Message* message) {
  if (!Validate(message)) return false;
  RunOrClosePipeInput input =
      internal::ReadRunOrClosePipeParams(message->GetPayload(), message);
  switch (input.tag) {
    case RunOrClosePipeInput::Tag::kPeerEndpointClosedEvent:
      return delegate_->OnPeerEndpointClosed(input.id, input.reason);
    case RunOrClosePipeInput::Tag::kPauseUntilFlushDone:
      return delegate_->WaitForFlushToComplete(std::move(input.pipe));
    case RunOrClosePipeInput::Tag::kAsyncFlushRequest:
      return true;  // The flusher pipe closes with `input`.
  }
  // Reached only for a tag outside the enum, which validation has already rejected.
  return false;
}

}  // namespace conduit
