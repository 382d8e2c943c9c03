#ifndef CONDUIT_PUBLIC_CPP_BINDINGS_LIB_VALIDATION_ERRORS_H_
#define CONDUIT_PUBLIC_CPP_BINDINGS_LIB_VALIDATION_ERRORS_H_

// The errors a message validator can find, and how one is reported: an
// error line in the log, the crash-report annotation
// "conduit-message-header-bytes" while the report runs, and a bad-message
// report to the system about the message's sender. Reporting never stops
// the process: the caller rejects the message and the pipe is closed.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace conduit {

class Message;

namespace internal {

class ValidationContext;

enum ValidationError : int32_t {
  VALIDATION_ERROR_NONE = 0,
  VALIDATION_ERROR_MISALIGNED_OBJECT = 1,
  VALIDATION_ERROR_ILLEGAL_MEMORY_RANGE = 2,
  VALIDATION_ERROR_UNEXPECTED_STRUCT_HEADER = 3,
  VALIDATION_ERROR_UNEXPECTED_ARRAY_HEADER = 4,
  VALIDATION_ERROR_ILLEGAL_HANDLE = 5,
  VALIDATION_ERROR_UNEXPECTED_INVALID_HANDLE = 6,
  VALIDATION_ERROR_ILLEGAL_POINTER = 7,
  VALIDATION_ERROR_UNEXPECTED_NULL_POINTER = 8,
  VALIDATION_ERROR_ILLEGAL_INTERFACE_ID = 9,
  VALIDATION_ERROR_UNEXPECTED_INVALID_INTERFACE_ID = 10,
  VALIDATION_ERROR_MESSAGE_HEADER_INVALID_FLAGS = 11,
  VALIDATION_ERROR_MESSAGE_HEADER_MISSING_REQUEST_ID = 12,
  VALIDATION_ERROR_MESSAGE_HEADER_UNKNOWN_METHOD = 13,
  VALIDATION_ERROR_DIFFERENT_SIZED_ARRAYS_IN_MAP = 14,
  VALIDATION_ERROR_UNKNOWN_UNION_TAG = 15,
  VALIDATION_ERROR_UNKNOWN_ENUM_VALUE = 16,
  VALIDATION_ERROR_DESERIALIZATION_FAILED = 17,
  VALIDATION_ERROR_MAX_RECURSION_DEPTH = 18,
};

// "VALIDATION_ERROR_..." as reports print it; "Unknown error" otherwise.
const char* ValidationErrorToString(ValidationError error);

// Reports `error` found while validating under `context`, with an optional
// detail text (empty for none).
void ReportValidationError(ValidationContext* context, ValidationError error,
                           std::string_view detail = {});

struct ArraySizeDetail {
  const char* text;
  size_t array_size;
  size_t expected_size;
};
struct ArrayIndexDetail {
  const char* text;
  size_t array_size;
  size_t index;
};
// Detail "<text>: array size - N; expected size - M".
void ReportArraySizeError(ValidationContext* context, ValidationError error,
                          const ArraySizeDetail& detail);
// Detail "<text>: array size - N; index - I".
void ReportArrayIndexError(ValidationContext* context, ValidationError error,
                           const ArrayIndexDetail& detail);

// For generated code that found valid data it cannot turn into its value
// type: reports under "<interface>.<ordinal> response" (or with a trailing
// space for a request).
void ReportValidationErrorForMessage(Message* message, ValidationError error,
                                     const char* interface_name,
                                     uint32_t method_ordinal, bool is_response);

}  // namespace internal
}  // namespace conduit

#endif  // CONDUIT_PUBLIC_CPP_BINDINGS_LIB_VALIDATION_ERRORS_H_
