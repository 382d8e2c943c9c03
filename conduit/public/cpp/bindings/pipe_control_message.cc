/*
 * Builds, validates and reads the RunOrClosePipe control message by hand, laying out its payload
 * as fixed structs joined by 64-bit relative offsets. BuildRunOrClosePipeMessage allocates the
 * parameters struct first, then the chosen variant, then, for a closed event with a reason, the
 * reason struct and its byte array. ValidateRunOrClosePipeParams must pass before
 * ReadRunOrClosePipeParams runs, because the reader follows pointers and takes handle indices
 * without any checks of its own.
 */
#include "conduit/public/cpp/bindings/pipe_control_message.h"

#include <cstring>
#include <string>
#include <utility>

#include "base/check.h"
#include "conduit/public/cpp/bindings/lib/validation_errors.h"
#include "conduit/public/cpp/bindings/lib/validation_util.h"

namespace conduit::internal {
namespace {

// The 8-byte size/version header is followed by the union inlined in place: union_size, tag and
// the variant pointer fill the remaining 16 bytes, for 24 in all.
struct ParamsData {
  uint32_t size;
  uint32_t version;
  // The inline union.
  uint32_t union_size;
  uint32_t tag;
  // Relative offset from this field's own address to the variant struct; zero means null.
  uint64_t variant;
};
static_assert(sizeof(ParamsData) == 24);

struct ClosedEventData {
  uint32_t size;
  uint32_t version;
  uint32_t id;
  // Keeps `reason` at offset 16 so the 64-bit pointer stays 8-byte aligned.
  uint32_t padding;
  uint64_t reason;
};
static_assert(sizeof(ClosedEventData) == 24);

struct ReasonData {
  uint32_t size;
  uint32_t version;
  uint32_t custom_reason;
  uint32_t padding;
  uint64_t description;
};
static_assert(sizeof(ReasonData) == 24);

// `pipe` is an index into the message's handle list, not a handle value.
struct PipeVariantData {
  uint32_t size;
  uint32_t version;
  uint32_t pipe;
  uint32_t padding;
};
static_assert(sizeof(PipeVariantData) == 16);

// Callers keep offsets rather than pointers and fetch a fresh address after each Allocate, so
// every pointer obtained here is used only before the next allocation.
uint8_t* Address(Message& message, size_t offset) {
  return static_cast<uint8_t*>(message.payload_buffer()->data()) + offset;
}

// Points the field at `field_offset` at the object at `target_offset`.
void SetPointer(Message& message, size_t field_offset, size_t target_offset) {
  // The stored value is the target offset minus the field offset. For example, with the event
  // allocated right after the 24-byte params struct, the variant field at params+16 holds 8. Each
  // target here is allocated after its field, so the difference is positive.
  const uint64_t relative = target_offset - field_offset;
  std::memcpy(Address(message, field_offset), &relative, sizeof(relative));
}

bool ValidateByteArray(const void* data, ValidationContext* context) {
  // Element size 1 and no required element count, so any length of bytes passes.
  return ValidateArrayHeader(data, 1, 0, context);
}

// Follows the pointer in `field` (which must not be null: `field_number`
// for the report) into a struct of `v0_size` bytes.
const void* FollowRequired(const uint64_t* field, int field_number,
                           size_t v0_size, ValidationContext* context) {
  // The null check comes first so a missing required field is reported with its field number
  // rather than as a bad pointer.
  if (!ValidatePointerNotNull(field, field_number, context)) return nullptr;
  if (!ValidatePointer(field, context)) return nullptr;
  const void* target = PointerTarget(field);
  if (!ValidateStructHeader(target, v0_size, context)) return nullptr;
  return target;
}

}  // namespace

Message BuildRunOrClosePipeMessage(RunOrClosePipeInput input) {
  Message message(kPipeControlMessageName, 0, 0, 0, nullptr, 0);
  MessageBuffer* buffer = message.payload_buffer();

  const size_t params = buffer->Allocate(sizeof(ParamsData));
  {
    auto* data = reinterpret_cast<ParamsData*>(Address(message, params));
    data->size = sizeof(ParamsData);
    // The validator rejects any other union size, and treats zero as a null union.
    data->union_size = 16;
    data->tag = static_cast<uint32_t>(input.tag);
  }
  const size_t variant_field = params + offsetof(ParamsData, variant);

  // Tag 0 carries the closed-event struct; tags 1 and 2 both carry a single pipe.
  if (input.tag == RunOrClosePipeInput::Tag::kPeerEndpointClosedEvent) {
    const size_t event = buffer->Allocate(sizeof(ClosedEventData));
    SetPointer(message, variant_field, event);
    auto* event_data =
        reinterpret_cast<ClosedEventData*>(Address(message, event));
    // Only size, id and the optional reason pointer are written; the reason pointer is set only
    // when a reason is given.
    event_data->size = sizeof(ClosedEventData);
    event_data->id = input.id;
    if (input.reason) {
      const size_t reason = buffer->Allocate(sizeof(ReasonData));
      SetPointer(message, event + offsetof(ClosedEventData, reason), reason);
      auto* reason_data =
          reinterpret_cast<ReasonData*>(Address(message, reason));
      reason_data->size = sizeof(ReasonData);
      reason_data->custom_reason = input.reason->custom_reason;
      const std::string& text = input.reason->description;
      // num_bytes is the header size plus the text length, so the length is capped to keep that
      // sum within 32 bits.
      CHECK(text.size() <= UINT32_MAX - sizeof(ArrayHeader));
      const size_t array = buffer->Allocate(sizeof(ArrayHeader) + text.size());
      SetPointer(message, reason + offsetof(ReasonData, description), array);
      auto* header = reinterpret_cast<ArrayHeader*>(Address(message, array));
      // num_bytes counts the header, while num_elements counts the text bytes alone; "abc" gives
      // num_elements 3 and num_bytes of header size plus 3.
      header->num_bytes =
          static_cast<uint32_t>(sizeof(ArrayHeader) + text.size());
      header->num_elements = static_cast<uint32_t>(text.size());
      std::memcpy(Address(message, array + sizeof(ArrayHeader)), text.data(),
                  text.size());
    }
  } else {
    const size_t variant = buffer->Allocate(sizeof(PipeVariantData));
    SetPointer(message, variant_field, variant);
    // SerializeHandle replaces this with the pipe's position in the message's handle list, and the
    // message takes ownership of the handle.
    uint32_t index = kInvalidHandleIndex;
    SerializeHandle(ScopedHandle(Handle(input.pipe.release().value())),
                    &message, &index);
    auto* data = reinterpret_cast<PipeVariantData*>(Address(message, variant));
    data->size = sizeof(PipeVariantData);
    data->pipe = index;
  }

  // The reserved interface id is what IsPipeControlMessage tests to route this message to the
  // control handler.
  message.set_interface_id(kInvalidInterfaceId);
  message.set_interface_name("PipeControlMessageProxy");
  // No associated endpoints travel with a control message.
  message.PackAssociatedEndpoints(nullptr);
  return message;
}

bool ValidateRunOrClosePipeParams(const void* params,
                                  ValidationContext* context) {
  // The struct must be at least the 24 bytes of ParamsData, so the inline union fields can be read
  // directly.
  if (!ValidateStructHeader(params, sizeof(ParamsData), context)) return false;
  const auto* data = static_cast<const ParamsData*>(params);
  if (data->union_size == 0) {
    context->ReportFieldError(VALIDATION_ERROR_UNEXPECTED_NULL_POINTER, 1);
    return false;
  }
  // Each union or nested struct descent counts against the context's nesting limit.
  if (!context->EnterNested()) return false;
  // The union sits inside the claimed parameters struct; only its size
  // field is checked here.
  if (data->union_size != 16) {
    ReportValidationError(context, VALIDATION_ERROR_ILLEGAL_MEMORY_RANGE);
    return false;
  }
  bool valid = false;
  switch (data->tag) {
    case 0: {
      const void* event =
          FollowRequired(&data->variant, 1, sizeof(ClosedEventData), context);
      if (!event) break;
      const auto* event_data = static_cast<const ClosedEventData*>(event);
      // A zero reason offset means no reason was sent, which is valid.
      if (event_data->reason == 0) {
        valid = true;
        break;
      }
      if (!ValidatePointer(&event_data->reason, context)) break;
      const void* reason = PointerTarget(&event_data->reason);
      if (!ValidateStructHeader(reason, sizeof(ReasonData), context)) break;
      const auto* reason_data = static_cast<const ReasonData*>(reason);
      // When a reason is present, its description array is required and is reported as field 2.
      if (!ValidatePointerNotNull(&reason_data->description, 2, context) ||
          !ValidatePointer(&reason_data->description, context) ||
          !ValidateByteArray(PointerTarget(&reason_data->description),
                             context)) {
        break;
      }
      valid = true;
      break;
    }
    case 1:
    case 2: {
      const void* variant =
          FollowRequired(&data->variant, data->tag == 1 ? 2 : 3,
                         sizeof(PipeVariantData), context);
      if (!variant) break;
      const auto* pipe = &static_cast<const PipeVariantData*>(variant)->pipe;
      // The handle index must not be the invalid index and must pass the context's handle check.
      if (!ValidateHandleNotInvalid(pipe, 1, context) ||
          !ValidateHandle(pipe, context)) {
        break;
      }
      valid = true;
      break;
    }
    default:
      // Any tag other than 0, 1 or 2 fails here, which is why the reader may cast the tag to the
      // enum unchecked.
      ReportValidationError(context, VALIDATION_ERROR_UNKNOWN_UNION_TAG,
                            "unknown tag in RunOrClosePipeInput");
      break;
  }
  context->LeaveNested();
  return valid;
}

RunOrClosePipeInput ReadRunOrClosePipeParams(const void* params,
                                             Message* message) {
  const auto* data = static_cast<const ParamsData*>(params);
  RunOrClosePipeInput input;
  // Trusts the tag because validation rejected any value outside the three enum members.
  input.tag = static_cast<RunOrClosePipeInput::Tag>(data->tag);
  const void* variant = PointerTarget(&data->variant);
  if (input.tag == RunOrClosePipeInput::Tag::kPeerEndpointClosedEvent) {
    const auto* event = static_cast<const ClosedEventData*>(variant);
    input.id = event->id;
    if (event->reason) {
      const auto* reason =
          static_cast<const ReasonData*>(PointerTarget(&event->reason));
      const auto* array =
          static_cast<const ArrayHeader*>(PointerTarget(&reason->description));
      input.reason =
          DisconnectReason{reason->custom_reason,
                           std::string(reinterpret_cast<const char*>(array + 1),
                                       array->num_elements)};
    }
    return input;
  }
  const auto* pipe = static_cast<const PipeVariantData*>(variant);
  // With a null message the pipe stays empty, so the handle remains in the message;
  // PeekPeerClosedId relies on this.
  if (message) {
    input.pipe.reset(MessagePipeHandle(
        TakeHandleFromMessage(pipe->pipe, message).release().value()));
  }
  return input;
}

}  // namespace conduit::internal
