#ifndef CONDUIT_PUBLIC_CPP_BINDINGS_LIB_VALIDATION_UTIL_H_
#define CONDUIT_PUBLIC_CPP_BINDINGS_LIB_VALIDATION_UTIL_H_

// The generic checks that every parameter validator (generated per
// interface) and the header validator are made of, and the table-driven
// request and response validators that pick a parameter validator by
// message name. Each check answers false after reporting exactly one error;
// the caller then answers false at once.

#include <cstddef>
#include <cstdint>
#include <span>

#include "conduit/public/cpp/bindings/lib/validation_context.h"
#include "conduit/public/cpp/bindings/lib/validation_errors.h"
#include "conduit/public/cpp/bindings/message_receiver.h"

namespace conduit {

class Message;

namespace internal {

// A struct header at `data`, of any size of at least 8, claimed whole.
bool ValidateStructHeaderAnySize(const void* data, ValidationContext* context);
// As above; version 0 must be exactly `v0_size` bytes, later versions at
// least that.
bool ValidateStructHeader(const void* data, size_t v0_size,
                          ValidationContext* context);

struct StructVersionSize {
  uint32_t version;
  uint32_t num_bytes;
};
// As above against a table in ascending version order (never empty): a
// known version must have exactly its size, a newer one at least the last.
bool ValidateVersionedStructHeader(const void* data,
                                   std::span<const StructVersionSize> versions,
                                   ValidationContext* context);

// A 16-byte union stored in place, claimed whole.
bool ValidateInlineUnion(const void* data, ValidationContext* context);

// A pointer field: an offset below 2^32 whose target does not wrap.
// Reports VALIDATION_ERROR_ILLEGAL_POINTER. A null field passes.
bool ValidatePointer(const uint64_t* field, ValidationContext* context);
// The target of a valid pointer field; null for a null field.
inline const void* PointerTarget(const uint64_t* field) {
  return *field ? reinterpret_cast<const uint8_t*>(field) + *field : nullptr;
}
// A non-nullable pointer field that is null: "null field N".
bool ValidatePointerNotNull(const uint64_t* field, int field_number,
                            ValidationContext* context);

// An array header at `data` whose elements are `element_size` bytes
// (`fixed_count` > 0 demands that many). The whole array is claimed.
bool ValidateArrayHeader(const void* data, size_t element_size,
                         uint32_t fixed_count, ValidationContext* context);
// An array of 64-bit pointers that may not be null, already claimed.
bool ValidateArrayOfRequiredPointers(const void* data,
                                     ValidationContext* context);

// A handle field that must hold a handle.
bool ValidateHandleNotInvalid(const uint32_t* field, int field_number,
                              ValidationContext* context);
// Claims the handle a field names (see ValidationContext::ClaimHandle).
bool ValidateHandle(const uint32_t* field, ValidationContext* context);

bool ValidateRequestFlagsNoResponse(const Message* message,
                                    ValidationContext* context);
bool ValidateRequestFlagsExpectsResponse(const Message* message,
                                         ValidationContext* context);
bool ValidateResponseFlags(const Message* message, ValidationContext* context);

// A parameter validator: the parameters at `params` (the payload) under
// `context`.
using ParamsValidator = bool (*)(const void* params,
                                 ValidationContext* context);

// For interfaces whose message names are 32-bit hashes: searched in order.
struct SparseValidationRow {
  uint32_t name;
  ParamsValidator request;
  // Null for a method without a reply.
  ParamsValidator response;
};
// For interfaces whose message names are the ordinals 0 .. n-1.
struct DenseValidationRow {
  ParamsValidator request;
  ParamsValidator response;
};

bool ValidateRequestSparse(Message* message, const char* interface_name,
                           std::span<const SparseValidationRow> table);
bool ValidateRequestDense(Message* message, const char* interface_name,
                          std::span<const DenseValidationRow> table);
bool ValidateResponseSparse(Message* message, const char* interface_name,
                            std::span<const SparseValidationRow> table);
bool ValidateResponseDense(Message* message, const char* interface_name,
                           std::span<const DenseValidationRow> table);

// Lets every message through: the reply validator of remotes whose
// interface has no replies.
class PassThroughFilter : public MessageReceiver {
 public:
  bool WantsSerializedMessages() override { return false; }
  bool Accept(Message* message) override;
};

}  // namespace internal
}  // namespace conduit

#endif  // CONDUIT_PUBLIC_CPP_BINDINGS_LIB_VALIDATION_UTIL_H_
