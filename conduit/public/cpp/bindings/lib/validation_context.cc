/*
 * Keeps the bookkeeping of a ValidationContext. It tracks the unclaimed byte range and the next
 * claimable handle and associated endpoint index, each advanced by a successful claim, plus the
 * nesting depth checked on entering a nested object. Failed handle, endpoint and depth checks
 * report through ReportValidationError with this context, while range checks only return false.
 */
#include "conduit/public/cpp/bindings/lib/validation_context.h"

#include <limits>

#include "base/notreached.h"
#include "conduit/public/cpp/bindings/message.h"

namespace conduit::internal {
namespace {

// A count too large for uint32_t becomes 0 after a debug dump, so the context then has no handles
// or endpoints to claim and every real index fails.
uint32_t CountOrZero(size_t count) {
  if (count <= std::numeric_limits<uint32_t>::max())
    return static_cast<uint32_t>(count);
  DUMP_WILL_BE_NOTREACHED();
  return 0;
}

}  // namespace

ValidationContext::ValidationContext(const void* data, size_t data_num_bytes,
                                     size_t num_handles,
                                     size_t num_associated_endpoints,
                                     Message* message,
                                     std::string_view description,
                                     uint32_t stack_depth, Kind kind)
    : message_(message),
      description_(description),
      kind_(kind),
      data_begin_(reinterpret_cast<uintptr_t>(data)),
      data_end_(data_begin_ + data_num_bytes),
      handle_end_(CountOrZero(num_handles)),
      associated_endpoint_end_(CountOrZero(num_associated_endpoints)),
      stack_depth_(stack_depth) {
  // A size that wraps past the top of the address space leaves an empty range, so every later
  // range check fails.
  if (data_end_ < data_begin_) {
    DUMP_WILL_BE_NOTREACHED();
    data_end_ = data_begin_;
  }
}

// static
ValidationContext ValidationContext::ForMessage(Message* message,
                                                std::string_view description,
                                                Kind kind) {
  // Validation of a message always starts at depth 0.
  return ValidationContext(
      message->GetPayload(), message->PayloadSize(), message->handles()->size(),
      message->PayloadInterfaceIdCount(), message, description, 0, kind);
}

bool ValidationContext::IsValidRange(const void* position,
                                     size_t num_bytes) const {
  const uintptr_t begin = reinterpret_cast<uintptr_t>(position);
  const uintptr_t end = begin + num_bytes;
  // Rejects a size whose end wraps around; without this test, a huge num_bytes could give an end
  // that passes the bound check.
  if (end < begin) return false;
  // With unclaimed [0x1000, 0x1040), 16 bytes at 0x1030 fit, but at 0x1038 the end 0x1048 lies
  // past the range.
  return begin >= data_begin_ && end <= data_end_;
}

bool ValidationContext::ClaimMemory(const void* position, size_t num_bytes) {
  if (!IsValidRange(position, num_bytes)) return false;
  // Everything before the object's end becomes claimed, including any gap in front of it.
  data_begin_ = reinterpret_cast<uintptr_t>(position) + num_bytes;
  return true;
}

bool ValidationContext::ClaimHandle(uint32_t index) {
  if (index == kInvalidHandleIndex) return true;
  // With 3 handles, claiming 1 moves the start to 2; a later claim of 0 or 1 fails, 2 passes, and
  // 3 is out of range.
  if (index < handle_begin_ || index >= handle_end_) {
    ReportValidationError(this, VALIDATION_ERROR_ILLEGAL_HANDLE);
    return false;
  }
  handle_begin_ = index + 1;
  return true;
}

bool ValidationContext::ClaimAssociatedEndpoint(uint32_t index) {
  if (index == kInvalidHandleIndex) return true;
  if (index < associated_endpoint_begin_ || index >= associated_endpoint_end_) {
    ReportValidationError(this, VALIDATION_ERROR_ILLEGAL_HANDLE);
    return false;
  }
  associated_endpoint_begin_ = index + 1;
  return true;
}

bool ValidationContext::EnterNested() {
  // The depth may reach kMaxRecursionDepth itself: entering from 199 gives 200, while entering
  // from 200 fails and leaves the depth unchanged.
  if (stack_depth_ + 1 > kMaxRecursionDepth) {
    ReportValidationError(this, VALIDATION_ERROR_MAX_RECURSION_DEPTH);
    return false;
  }
  ++stack_depth_;
  return true;
}

void ValidationContext::ReportFieldError(ValidationError error,
                                         int field_number) {
  const char* what =
      error == VALIDATION_ERROR_UNEXPECTED_NULL_POINTER ? "null" : "invalid";
  ReportValidationError(
      this, error,
      std::string(what) + " field " + std::to_string(field_number));
}

std::string ValidationContext::FullDescription() const {
  // kPlain and kRequestValidator both give the bare description.
  if (kind_ == kResponseValidator) return description_ + " response";
  return description_;
}

}  // namespace conduit::internal
