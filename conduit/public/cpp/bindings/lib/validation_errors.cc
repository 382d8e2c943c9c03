/*
 * Turns a validation failure into a log line and, when the context names a message, into a
 * bad-sender report on that message. While the report is made, a crash key holds the message's
 * first bytes in hex, so a crash at that moment records them. ValidationErrorToString gives each
 * error's enum name. The array size and array index helpers only build the detail text, and
 * ReportValidationErrorForMessage only builds a throwaway context, before each calls
 * ReportValidationError.
 */
#include "conduit/public/cpp/bindings/lib/validation_errors.h"

#include <atomic>
#include <string>

#include "absl/strings/str_format.h"
#include "base/debug/crash_logging.h"
#include "base/logging.h"
#include "conduit/public/cpp/bindings/lib/validation_context.h"
#include "conduit/public/cpp/bindings/message.h"

namespace conduit::internal {
namespace {

// Caps how much of the message is copied into the crash key.
constexpr size_t kHeaderBytesShown = 24;

// The first bytes of the message, for a crash report made while the error
// is reported.
std::string HeaderBytesText(const Message* message) {
  if (!message || message->IsNull()) return "<null>";
  const size_t size = message->data_num_bytes();
  const size_t shown = size < kHeaderBytesShown ? size : kHeaderBytesShown;
  // A message of 24 bytes or more shows 48 hex digits; a 10-byte message gives <incomplete>
  // followed by 20 hex digits.
  std::string text = size < kHeaderBytesShown ? "<incomplete>" : "";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < shown; ++i) {
    // The high nibble is written first, so the byte 0x3A prints as 3A.
    text += kHex[message->data()[i] >> 4];
    text += kHex[message->data()[i] & 0xF];
  }
  return text;
}

}  // namespace

const char* ValidationErrorToString(ValidationError error) {
  switch (error) {
    case VALIDATION_ERROR_NONE:
      return "VALIDATION_ERROR_NONE";
    case VALIDATION_ERROR_MISALIGNED_OBJECT:
      return "VALIDATION_ERROR_MISALIGNED_OBJECT";
    case VALIDATION_ERROR_ILLEGAL_MEMORY_RANGE:
      return "VALIDATION_ERROR_ILLEGAL_MEMORY_RANGE";
    case VALIDATION_ERROR_UNEXPECTED_STRUCT_HEADER:
      return "VALIDATION_ERROR_UNEXPECTED_STRUCT_HEADER";
    case VALIDATION_ERROR_UNEXPECTED_ARRAY_HEADER:
      return "VALIDATION_ERROR_UNEXPECTED_ARRAY_HEADER";
    case VALIDATION_ERROR_ILLEGAL_HANDLE:
      return "VALIDATION_ERROR_ILLEGAL_HANDLE";
    case VALIDATION_ERROR_UNEXPECTED_INVALID_HANDLE:
      return "VALIDATION_ERROR_UNEXPECTED_INVALID_HANDLE";
    case VALIDATION_ERROR_ILLEGAL_POINTER:
      return "VALIDATION_ERROR_ILLEGAL_POINTER";
    case VALIDATION_ERROR_UNEXPECTED_NULL_POINTER:
      return "VALIDATION_ERROR_UNEXPECTED_NULL_POINTER";
    case VALIDATION_ERROR_ILLEGAL_INTERFACE_ID:
      return "VALIDATION_ERROR_ILLEGAL_INTERFACE_ID";
    case VALIDATION_ERROR_UNEXPECTED_INVALID_INTERFACE_ID:
      return "VALIDATION_ERROR_UNEXPECTED_INVALID_INTERFACE_ID";
    case VALIDATION_ERROR_MESSAGE_HEADER_INVALID_FLAGS:
      return "VALIDATION_ERROR_MESSAGE_HEADER_INVALID_FLAGS";
    case VALIDATION_ERROR_MESSAGE_HEADER_MISSING_REQUEST_ID:
      return "VALIDATION_ERROR_MESSAGE_HEADER_MISSING_REQUEST_ID";
    case VALIDATION_ERROR_MESSAGE_HEADER_UNKNOWN_METHOD:
      return "VALIDATION_ERROR_MESSAGE_HEADER_UNKNOWN_METHOD";
    case VALIDATION_ERROR_DIFFERENT_SIZED_ARRAYS_IN_MAP:
      return "VALIDATION_ERROR_DIFFERENT_SIZED_ARRAYS_IN_MAP";
    case VALIDATION_ERROR_UNKNOWN_UNION_TAG:
      return "VALIDATION_ERROR_UNKNOWN_UNION_TAG";
    case VALIDATION_ERROR_UNKNOWN_ENUM_VALUE:
      return "VALIDATION_ERROR_UNKNOWN_ENUM_VALUE";
    case VALIDATION_ERROR_DESERIALIZATION_FAILED:
      return "VALIDATION_ERROR_DESERIALIZATION_FAILED";
    case VALIDATION_ERROR_MAX_RECURSION_DEPTH:
      return "VALIDATION_ERROR_MAX_RECURSION_DEPTH";
  }
  // Reached only for a value outside the enum's named cases.
  return "Unknown error";
}

void ReportValidationError(ValidationContext* context, ValidationError error,
                           std::string_view detail) {
  // Asked again until a crash-key implementation is there to answer.
  static std::atomic<base::debug::CrashKey*> cached_key{nullptr};
  base::debug::CrashKey* header_bytes_key = cached_key.load();
  if (!header_bytes_key) {
    header_bytes_key = base::debug::AllocateCrashKey(
        "conduit-message-header-bytes", base::debug::CrashKeySize::Size64);
    cached_key.store(header_bytes_key);
  }
  Message* message = context->message();
  // Scoped to this call, so the header bytes stay set while the error is logged and the bad sender
  // is reported, and are cleared on return.
  base::debug::ScopedCrashKey header_bytes(header_bytes_key,
                                           HeaderBytesText(message));

  const char* name = ValidationErrorToString(error);
  if (detail.empty()) {
    LOG(ERROR) << "Invalid message: " << name;
  } else {
    LOG(ERROR) << "Invalid message: " << name << " (" << detail << ")";
  }

  // A context without a message ends here after logging.
  if (!message) return;
  const std::string description = context->FullDescription();
  // With description Foo.3 and no detail, this gives: Validation failed for Foo.3
  // [VALIDATION_ERROR_ILLEGAL_HANDLE].
  const std::string text =
      detail.empty()
          ? absl::StrFormat("Validation failed for %s [%s]", description, name)
          : absl::StrFormat("Validation failed for %s [%s (%s)]", description,
                            name, detail);
  // The text is passed together with its length rather than relying on a terminator.
  message->ReportBadSender(text.data(), text.size());
}

void ReportArraySizeError(ValidationContext* context, ValidationError error,
                          const ArraySizeDetail& detail) {
  // Text x with size 3 and expected size 4 gives: x: array size - 3; expected size - 4.
  ReportValidationError(
      context, error,
      absl::StrFormat("%s: array size - %zu; expected size - %zu", detail.text,
                      detail.array_size, detail.expected_size));
}

void ReportArrayIndexError(ValidationContext* context, ValidationError error,
                           const ArrayIndexDetail& detail) {
  ReportValidationError(
      context, error,
      absl::StrFormat("%s: array size - %zu; index - %zu", detail.text,
                      detail.array_size, detail.index));
}

void ReportValidationErrorForMessage(Message* message, ValidationError error,
                                     const char* interface_name,
                                     uint32_t method_ordinal,
                                     bool is_response) {
  // A request gives a description such as Foo.3 with a trailing space, and a response gives Foo.3
  // response; the context is kPlain, so FullDescription adds nothing further.
  const std::string description =
      absl::StrFormat("%s.%d %s", interface_name, method_ordinal,
                      is_response ? "response" : "");
  // Has an empty data range and no handles, so this context serves only to carry the message and
  // description into the report.
  ValidationContext context(nullptr, 0, 0, 0, message, description);
  ReportValidationError(&context, error);
}

}  // namespace conduit::internal
