#ifndef CONDUIT_PUBLIC_CPP_BINDINGS_TEST_SAMPLE_VALIDATION_H_
#define CONDUIT_PUBLIC_CPP_BINDINGS_TEST_SAMPLE_VALIDATION_H_

// A small interface "conduit.test.Sample", validated the way generated code
// validates every interface, so that tests and the mutation driver walk
// structs, versions, pointers, arrays, handles, unions and enums.
//
// Method 0, Ping(): no reply; parameters {header {8, 0}}.
// Method 1, Echo(...) => (bytes): request parameters, version 0 (40 bytes)
// and version 1 (56 bytes):
//   0  header
//   8  pointer to Inner, required (field 0)
//   16 pointer to an array of pointers to Inner, nullable; its elements are
//      required (field 1)
//   24 u32 handle, required (field 2)
//   28 u32 Color enum: 0, 1 or 2 (field 3)
//   32 u32 handle, nullable (field 4)
//   40 (version 1) inline union {u32 size 16, u32 tag 0 or 1, u64 value}
// Inner: {header {24, 0}, i32 value, u32 Color, pointer to the next Inner,
// nullable (field 2)}.
// Echo reply parameters: {header {16, 0}, pointer to an array of bytes,
// required (field 0)}.
// Method 2, Notify(): request {header {8, 0}}, no reply.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "conduit/public/cpp/bindings/lib/validation_util.h"
#include "conduit/public/cpp/bindings/message.h"

namespace conduit::test {

inline constexpr char kSampleInterfaceName[] = "conduit.test.Sample";

std::span<const internal::DenseValidationRow> SampleValidationTable();

// Runs the request or response validator of the table on `message`.
bool ValidateSampleRequest(Message* message);
bool ValidateSampleResponse(Message* message);

// Serialized forms of valid messages, header included, handles counted in
// `num_handles`: a corpus for the mutation driver and a base for tests.
struct SampleWireMessage {
  std::vector<uint8_t> bytes;
  uint32_t num_handles = 0;
};
std::vector<SampleWireMessage> ValidSampleMessages();

// An Echo request whose first Inner starts a chain of `depth` Inners.
std::vector<uint8_t> EchoRequestWithChain(uint32_t depth);

}  // namespace conduit::test

#endif  // CONDUIT_PUBLIC_CPP_BINDINGS_TEST_SAMPLE_VALIDATION_H_
