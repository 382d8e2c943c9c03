#ifndef CONDUIT_PUBLIC_CPP_BINDINGS_LIB_VALIDATION_CONTEXT_H_
#define CONDUIT_PUBLIC_CPP_BINDINGS_LIB_VALIDATION_CONTEXT_H_

// `ValidationContext`: the state of validating one message. Objects must
// lie in the data in the order validation visits them: each check looks
// only at the unclaimed part [data begin, data end) and a passing check
// claims up to the end of its object, so a pointer back into claimed data
// is a range error. Handles and associated endpoints are claimed the same
// way, in strictly increasing index order.
//
// Lives on the validating code's stack for one message; never shared.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "conduit/public/cpp/bindings/lib/validation_errors.h"

namespace conduit {

class Message;

namespace internal {

// Following a pointer deeper than this is an error.
inline constexpr uint32_t kMaxRecursionDepth = 200;

class ValidationContext {
 public:
  enum Kind : uint32_t {
    kPlain = 0,
    kRequestValidator = 1,
    kResponseValidator = 2,
  };

  ValidationContext(const void* data, size_t data_num_bytes, size_t num_handles,
                    size_t num_associated_endpoints, Message* message,
                    std::string_view description, uint32_t stack_depth = 0,
                    Kind kind = kPlain);
  // Over the message's payload, its handles and its payload interface ids.
  static ValidationContext ForMessage(Message* message,
                                      std::string_view description, Kind kind);
  ValidationContext(const ValidationContext&) = delete;
  ValidationContext& operator=(const ValidationContext&) = delete;

  // Whether [position, position + num_bytes) lies in the unclaimed data.
  bool IsValidRange(const void* position, size_t num_bytes) const;
  // Claims the range when it is valid.
  bool ClaimMemory(const void* position, size_t num_bytes);
  // Claims handle `index`; kInvalidHandleIndex passes without a claim.
  // Reports VALIDATION_ERROR_ILLEGAL_HANDLE itself.
  bool ClaimHandle(uint32_t index);
  // As ClaimHandle, for an index into the associated endpoints.
  bool ClaimAssociatedEndpoint(uint32_t index);

  // Entering a nested object: false (and VALIDATION_ERROR_MAX_RECURSION_DEPTH
  // reported) when that would nest too deep; pair with LeaveNested.
  bool EnterNested();
  void LeaveNested() { --stack_depth_; }

  // Detail "null field N" for VALIDATION_ERROR_UNEXPECTED_NULL_POINTER,
  // "invalid field N" for any other error.
  void ReportFieldError(ValidationError error, int field_number);

  // The description, followed by " response" for a response validator.
  std::string FullDescription() const;

  Message* message() const { return message_; }
  Kind kind() const { return kind_; }
  uint32_t stack_depth() const { return stack_depth_; }
  uintptr_t data_begin() const { return data_begin_; }
  uintptr_t data_end() const { return data_end_; }

 private:
  Message* const message_;
  const std::string description_;
  const Kind kind_;
  uintptr_t data_begin_;
  uintptr_t data_end_;
  uint32_t handle_begin_ = 0;
  uint32_t handle_end_;
  uint32_t associated_endpoint_begin_ = 0;
  uint32_t associated_endpoint_end_;
  uint32_t stack_depth_;
};

}  // namespace internal
}  // namespace conduit

#endif  // CONDUIT_PUBLIC_CPP_BINDINGS_LIB_VALIDATION_CONTEXT_H_
