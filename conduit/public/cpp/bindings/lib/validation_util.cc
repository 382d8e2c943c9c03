/*
 * Implements the generic validation checks and the table-driven request and response validators.
 * Each check inspects bytes through a ValidationContext; on failure it reports one error through
 * it and returns false. Struct, array and union checks follow one order: alignment, then that the
 * header bytes lie in the unclaimed range, then size consistency, and only then a claim of the
 * whole object, which moves the unclaimed start past it. The request and response validators build
 * a context for the message, find the method's row by name, check the header flags and hand the
 * payload to the row's parameter validator.
 */
#include "conduit/public/cpp/bindings/lib/validation_util.h"

#include <limits>

#include "base/trace_event/trace_event.h"
#include "conduit/public/cpp/bindings/message.h"

namespace conduit::internal {
namespace {

// Objects must start on 8-byte boundaries, so the low three address bits must be zero.
bool IsAligned(const void* data) {
  return (reinterpret_cast<uintptr_t>(data) & 7) == 0;
}

// Steps shared by every struct header check: aligned, in the unclaimed
// data, of a size of at least 8 that fits, then claimed whole. `*header`
// is set on success.
bool ClaimStructHeader(const void* data, ValidationContext* context,
                       const StructHeader** header) {
  if (!IsAligned(data)) {
    ReportValidationError(context, VALIDATION_ERROR_MISALIGNED_OBJECT);
    return false;
  }
  // Makes sure the 8 header bytes are readable before num_bytes is read from them.
  if (!context->IsValidRange(data, sizeof(StructHeader))) {
    ReportValidationError(context, VALIDATION_ERROR_ILLEGAL_MEMORY_RANGE);
    return false;
  }
  const auto* struct_header = static_cast<const StructHeader*>(data);
  // num_bytes counts the header itself, so a value below 8 cannot describe a struct.
  if (struct_header->num_bytes < sizeof(StructHeader)) {
    ReportValidationError(context, VALIDATION_ERROR_UNEXPECTED_STRUCT_HEADER);
    return false;
  }
  // Fails when the struct overruns the data or starts before the unclaimed start, so no region is
  // validated twice.
  if (!context->ClaimMemory(data, struct_header->num_bytes)) {
    ReportValidationError(context, VALIDATION_ERROR_ILLEGAL_MEMORY_RANGE);
    return false;
  }
  *header = struct_header;
  return true;
}

using FlagCheck = bool (*)(const Message*, ValidationContext*);

template <typename Row>
const Row* FindRow(std::span<const Row> table, uint32_t name);

template <>
const SparseValidationRow* FindRow(std::span<const SparseValidationRow> table,
                                   uint32_t name) {
  // Linear search in table order; with duplicate names the first row wins.
  for (const SparseValidationRow& row : table) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

template <>
const DenseValidationRow* FindRow(std::span<const DenseValidationRow> table,
                                  uint32_t name) {
  // Names are row indexes, so a name at or past the table size has no row.
  return name < table.size() ? &table[name] : nullptr;
}

// Unserialized messages have no bytes to check and are let through.
bool SkipsTableValidation(const Message* message) {
  // Interface control messages have validators of their own.
  return !message->is_serialized() || message->name() == kRunMessageId ||
         message->name() == kRunOrClosePipeMessageId;
}

template <typename Row>
bool ValidateRequest(Message* message, const char* interface_name,
                     std::span<const Row> table) {
  if (SkipsTableValidation(message)) return true;
  ValidationContext context = ValidationContext::ForMessage(
      message, interface_name, ValidationContext::kRequestValidator);
  // A missing row and a row without a request validator are both reported as an unknown method.
  const Row* row = FindRow(table, message->name());
  if (!row || !row->request) {
    ReportValidationError(&context,
                          VALIDATION_ERROR_MESSAGE_HEADER_UNKNOWN_METHOD);
    return false;
  }
  // A row with a response validator marks a method that replies, so its request must carry exactly
  // the expects-response flag; otherwise neither flag may be set.
  const FlagCheck check = row->response ? ValidateRequestFlagsExpectsResponse
                                        : ValidateRequestFlagsNoResponse;
  if (!check(message, &context)) return false;
  // Flags are checked before the parameters, so a header fault is reported instead of a parameter
  // fault.
  return row->request(message->GetPayload(), &context);
}

template <typename Row>
bool ValidateResponse(Message* message, const char* interface_name,
                      std::span<const Row> table) {
  if (SkipsTableValidation(message)) return true;
  ValidationContext context = ValidationContext::ForMessage(
      message, interface_name, ValidationContext::kResponseValidator);
  // Unlike requests, response flags come before the lookup, since every response needs the same
  // flags whatever its method.
  if (!ValidateResponseFlags(message, &context)) return false;
  const Row* row = FindRow(table, message->name());
  // A row without a response validator marks a method with no reply, so a response to it counts as
  // an unknown method.
  if (!row || !row->response) {
    ReportValidationError(&context,
                          VALIDATION_ERROR_MESSAGE_HEADER_UNKNOWN_METHOD);
    return false;
  }
  return row->response(message->GetPayload(), &context);
}

bool CheckFlags(const Message* message, ValidationContext* context,
                uint32_t wanted) {
  // Only the expects-response and is-response bits are compared; other bits such as sync are
  // ignored, so a sync reply still masks to kMessageIsResponse.
  if ((message->flags() & (kMessageExpectsResponse | kMessageIsResponse)) ==
      wanted) {
    return true;
  }
  ReportValidationError(context, VALIDATION_ERROR_MESSAGE_HEADER_INVALID_FLAGS);
  return false;
}

}  // namespace

bool ValidateStructHeaderAnySize(const void* data, ValidationContext* context) {
  const StructHeader* header = nullptr;
  return ClaimStructHeader(data, context, &header);
}

bool ValidateStructHeader(const void* data, size_t v0_size,
                          ValidationContext* context) {
  const StructHeader* header = nullptr;
  if (!ClaimStructHeader(data, context, &header)) return false;
  // Version 0 has one fixed size and later versions only grow: with v0_size 24, a version 1 header
  // of 32 bytes passes and one of 16 fails.
  const bool size_fits = header->version == 0 ? header->num_bytes == v0_size
                                              : header->num_bytes >= v0_size;
  if (size_fits) return true;
  ReportValidationError(context, VALIDATION_ERROR_UNEXPECTED_STRUCT_HEADER);
  return false;
}

bool ValidateVersionedStructHeader(const void* data,
                                   std::span<const StructVersionSize> versions,
                                   ValidationContext* context) {
  const StructHeader* header = nullptr;
  if (!ClaimStructHeader(data, context, &header)) return false;
  // The table must not be empty, as back() on an empty span is undefined.
  const StructVersionSize& last = versions.back();
  bool size_fits = false;
  if (header->version > last.version) {
    size_fits = header->num_bytes >= last.num_bytes;
  } else {
    // Scans from the newest entry down to the highest version not above the header's and demands
    // its exact size; with {0,56},{1,88},{2,96}, a version 1 header must be 88 bytes. If every
    // entry is newer than the header, size_fits stays false.
    for (size_t i = versions.size(); i-- > 0;) {
      if (versions[i].version <= header->version) {
        size_fits = versions[i].num_bytes == header->num_bytes;
        break;
      }
    }
  }
  if (size_fits) return true;
  ReportValidationError(context, VALIDATION_ERROR_UNEXPECTED_STRUCT_HEADER);
  return false;
}

bool ValidateInlineUnion(const void* data, ValidationContext* context) {
  constexpr size_t kUnionSize = 16;
  if (!IsAligned(data)) {
    ReportValidationError(context, VALIDATION_ERROR_MISALIGNED_OBJECT);
    return false;
  }
  // Claims first so the size field is read only once its 16 bytes are known to be in range; a
  // wrong size field is also reported as a range error.
  if (!context->ClaimMemory(data, kUnionSize) ||
      *static_cast<const uint32_t*>(data) != kUnionSize) {
    ReportValidationError(context, VALIDATION_ERROR_ILLEGAL_MEMORY_RANGE);
    return false;
  }
  return true;
}

bool ValidatePointer(const uint64_t* field, ValidationContext* context) {
  const uint64_t offset = *field;
  const uintptr_t base = reinterpret_cast<uintptr_t>(field);
  // The second test catches an offset that would wrap past the top of the address space when added
  // to the field's address; the target is not checked against the message bounds here.
  if (offset >= (uint64_t{1} << 32) || base + offset < base) {
    ReportValidationError(context, VALIDATION_ERROR_ILLEGAL_POINTER);
    return false;
  }
  return true;
}

bool ValidatePointerNotNull(const uint64_t* field, int field_number,
                            ValidationContext* context) {
  // ReportFieldError adds the field number to the detail, as in "null field 4".
  if (*field) return true;
  context->ReportFieldError(VALIDATION_ERROR_UNEXPECTED_NULL_POINTER,
                            field_number);
  return false;
}

bool ValidateArrayHeader(const void* data, size_t element_size,
                         uint32_t fixed_count, ValidationContext* context) {
  if (!IsAligned(data)) {
    ReportValidationError(context, VALIDATION_ERROR_MISALIGNED_OBJECT);
    return false;
  }
  if (!context->IsValidRange(data, sizeof(ArrayHeader))) {
    ReportValidationError(context, VALIDATION_ERROR_ILLEGAL_MEMORY_RANGE);
    return false;
  }
  const auto* header = static_cast<const ArrayHeader*>(data);
  // Computed in 64 bits so count times element size cannot overflow: 0x3FFFFFFF four-byte elements
  // need 0x100000004 bytes, which is over 32 bits and refused.
  const uint64_t needed =
      sizeof(ArrayHeader) + uint64_t{header->num_elements} * element_size;
  // num_bytes may exceed what the elements need, but it may not fall short of it.
  if (needed > std::numeric_limits<uint32_t>::max() ||
      needed > header->num_bytes) {
    ReportValidationError(context, VALIDATION_ERROR_UNEXPECTED_ARRAY_HEADER);
    return false;
  }
  // A fixed_count of 0 allows any count.
  if (fixed_count != 0 && header->num_elements != fixed_count) {
    ReportArraySizeError(context, VALIDATION_ERROR_UNEXPECTED_ARRAY_HEADER,
                         {"fixed-size array has wrong number of elements",
                          header->num_elements, fixed_count});
    return false;
  }
  // Claims num_bytes rather than the computed need, so any trailing padding is claimed as well.
  if (!context->ClaimMemory(data, header->num_bytes)) {
    ReportValidationError(context, VALIDATION_ERROR_ILLEGAL_MEMORY_RANGE);
    return false;
  }
  return true;
}

bool ValidateArrayOfRequiredPointers(const void* data,
                                     ValidationContext* context) {
  // Reads the count without range checks, relying on ValidateArrayHeader having claimed the array.
  const auto* header = static_cast<const ArrayHeader*>(data);
  // Elements begin right after the 8-byte header.
  const auto* elements = reinterpret_cast<const uint64_t*>(header + 1);
  for (uint32_t i = 0; i < header->num_elements; ++i) {
    if (elements[i] != 0) continue;
    ReportArrayIndexError(
        context, VALIDATION_ERROR_UNEXPECTED_NULL_POINTER,
        {"null in array expecting valid pointers", header->num_elements, i});
    return false;
  }
  return true;
}

bool ValidateHandleNotInvalid(const uint32_t* field, int field_number,
                              ValidationContext* context) {
  if (*field != kInvalidHandleIndex) return true;
  context->ReportFieldError(VALIDATION_ERROR_UNEXPECTED_INVALID_HANDLE,
                            field_number);
  return false;
}

bool ValidateHandle(const uint32_t* field, ValidationContext* context) {
  // Ordering and bounds are enforced by ClaimHandle.
  return context->ClaimHandle(*field);
}

bool ValidateRequestFlagsNoResponse(const Message* message,
                                    ValidationContext* context) {
  // 0 means neither flag may be set.
  return CheckFlags(message, context, 0);
}

bool ValidateRequestFlagsExpectsResponse(const Message* message,
                                         ValidationContext* context) {
  return CheckFlags(message, context, kMessageExpectsResponse);
}

bool ValidateResponseFlags(const Message* message, ValidationContext* context) {
  return CheckFlags(message, context, kMessageIsResponse);
}

bool ValidateRequestSparse(Message* message, const char* interface_name,
                           std::span<const SparseValidationRow> table) {
  return ValidateRequest(message, interface_name, table);
}

bool ValidateRequestDense(Message* message, const char* interface_name,
                          std::span<const DenseValidationRow> table) {
  return ValidateRequest(message, interface_name, table);
}

bool ValidateResponseSparse(Message* message, const char* interface_name,
                            std::span<const SparseValidationRow> table) {
  return ValidateResponse(message, interface_name, table);
}

bool ValidateResponseDense(Message* message, const char* interface_name,
                           std::span<const DenseValidationRow> table) {
  return ValidateResponse(message, interface_name, table);
}

bool PassThroughFilter::Accept(Message*) {
  // The trace category is disabled by default, so an event is recorded only when it is enabled;
  // the message is accepted either way.
  base::trace_event::ScopedTraceEvent trace("disabled-by-default-ipcdef",
                                            "PassThroughFilter::Accept");
  return true;
}

}  // namespace conduit::internal
