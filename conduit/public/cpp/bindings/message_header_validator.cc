/*
 * Checks the header of a serialized message before anything reads its fields. It checks the struct
 * header first, then that the size matches the version and the response flags fit. For version 2
 * and later it also checks the payload pointer and the optional interface-id array. All checks
 * share one validation context over the message data, which reports the first failure, after which
 * false is returned.
 */
#include "conduit/public/cpp/bindings/message_header_validator.h"

#include <utility>

#include "conduit/public/cpp/bindings/lib/validation_context.h"
#include "conduit/public/cpp/bindings/lib/validation_util.h"
#include "conduit/public/cpp/bindings/message.h"

namespace conduit {
namespace {

using internal::ValidationContext;

bool ValidateHeaderVersionAndFlags(const internal::MessageHeader* header,
                                   ValidationContext* context) {
  const uint32_t version = header->version;
  // A version inside the table must have exactly its table size. A version past the table needs at
  // least the version-3 size, so a longer header still passes.
  const bool size_fits =
      version < std::size(internal::kMessageHeaderSizes)
          ? header->num_bytes == internal::kMessageHeaderSizes[version]
          : header->num_bytes >= sizeof(internal::MessageHeaderV3);
  if (!size_fits) {
    internal::ReportValidationError(
        context, internal::VALIDATION_ERROR_UNEXPECTED_STRUCT_HEADER);
    return false;
  }
  const uint32_t kind =
      header->flags & (kMessageExpectsResponse | kMessageIsResponse);
  // A version-0 header with either response flag set is reported as missing its request id.
  if (version == 0 && kind != 0) {
    internal::ReportValidationError(
        context, internal::VALIDATION_ERROR_MESSAGE_HEADER_MISSING_REQUEST_ID);
    return false;
  }
  // A message cannot both expect a response and be one.
  if (kind == (kMessageExpectsResponse | kMessageIsResponse)) {
    internal::ReportValidationError(
        context, internal::VALIDATION_ERROR_MESSAGE_HEADER_INVALID_FLAGS);
    return false;
  }
  return true;
}

bool ValidatePayloadPointers(const internal::MessageHeaderV2* header,
                             ValidationContext* context) {
  if (!header->payload) {
    context->ReportFieldError(
        internal::VALIDATION_ERROR_UNEXPECTED_NULL_POINTER, 5);
    return false;
  }
  if (!internal::ValidatePointer(&header->payload, context)) return false;
  // The payload's own validator checks what lies there; here only that it
  // starts inside the data after the header.
  if (!context->ClaimMemory(internal::PointerTarget(&header->payload), 1))
    return false;

  const uint64_t* ids_field = &header->payload_interface_ids;
  // A zero field means there is no id array, and that is allowed.
  if (!*ids_field) return true;
  if (!context->EnterNested()) return false;
  // The array header is checked for 4-byte elements inside one extra nesting level, which is left
  // again whether or not the check passed.
  bool valid = internal::ValidatePointer(ids_field, context) &&
               internal::ValidateArrayHeader(internal::PointerTarget(ids_field),
                                             sizeof(uint32_t), 0, context);
  context->LeaveNested();
  if (!valid) return false;

  const auto* array = static_cast<const internal::ArrayHeader*>(
      internal::PointerTarget(ids_field));
  const auto* ids = reinterpret_cast<const uint32_t*>(array + 1);
  // Every id must pass IsValidInterfaceId and fail IsPrimaryInterfaceId; the first one that does
  // not fails the whole message.
  for (uint32_t i = 0; i < array->num_elements; ++i) {
    if (IsValidInterfaceId(ids[i]) && !IsPrimaryInterfaceId(ids[i])) continue;
    internal::ReportValidationError(
        context, internal::VALIDATION_ERROR_ILLEGAL_INTERFACE_ID);
    return false;
  }
  return true;
}

}  // namespace

MessageHeaderValidator::MessageHeaderValidator(std::string description)
    : description_(std::move(description)) {}

bool MessageHeaderValidator::Accept(Message* message) {
  // An unserialized message has no bytes to check, so it passes.
  if (!message->is_serialized()) return true;
  ValidationContext context(message->data(), message->data_num_bytes(), 0, 0,
                            message, description_);
  if (!internal::ValidateStructHeaderAnySize(message->data(), &context))
    return false;
  const auto* header =
      reinterpret_cast<const internal::MessageHeader*>(message->data());
  if (!ValidateHeaderVersionAndFlags(header, &context)) return false;
  // Headers before version 2 carry no payload pointers, so nothing more is checked.
  if (header->version < 2) return true;
  return ValidatePayloadPointers(
      static_cast<const internal::MessageHeaderV2*>(header), &context);
}

}  // namespace conduit
