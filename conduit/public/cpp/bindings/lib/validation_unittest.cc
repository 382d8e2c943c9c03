/*
 * Exercises the generic validation checks against hand-built bytes in a zeroed, 8-aligned fixture
 * buffer and reads back what a ValidationErrorRecorder captured. Each table-driven test builds a
 * fresh ValidationContext per case, calls one check, and compares both its boolean result and the
 * single recorded error name or full report line. A check that reports twice, or reports on
 * success, therefore fails. The cases pin down the order of checks (misalignment before range),
 * forward-only claiming of memory and handles, size arithmetic that must not overflow, the nesting
 * limit and the fallback error name.
 */
#include <cstring>
#include <string>
#include <vector>

#include "conduit/public/cpp/bindings/lib/validation_context.h"
#include "conduit/public/cpp/bindings/lib/validation_errors.h"
#include "conduit/public/cpp/bindings/lib/validation_util.h"
#include "conduit/public/cpp/bindings/message.h"
#include "conduit/public/cpp/bindings/test/validation_error_recorder.h"
#include "gtest/gtest.h"

namespace conduit::internal {
namespace {

class ValidationTest : public testing::Test {
 protected:
  // The error name of the only report, "" when there was none.
  std::string Only() const {
    // Answers "several" when more than one report arrived, so a check that reports twice can never
    // match an expected single name.
    const std::vector<std::string> names = reports_.names();
    if (names.size() > 1) return "several";
    return names.empty() ? "" : names[0];
  }

  // 8-aligned storage for hand-made data.
  uint8_t* Bytes() { return reinterpret_cast<uint8_t*>(storage_); }
  // Copies in host byte order through memcpy, which accepts any offset, including the misaligned
  // ones some cases need on purpose.
  void Put32(size_t offset, uint32_t value) {
    std::memcpy(Bytes() + offset, &value, 4);
  }

  test::ValidationErrorRecorder reports_;
  // 512 bytes held as uint64_t, which is why Bytes() is 8-aligned and offsets such as 1 or 4 are
  // not.
  uint64_t storage_[64] = {};
};

TEST_F(ValidationTest, StructHeaders) {
  enum Check { kAnySize, kExpect24, kVersioned };
  // Sizes per version in ascending order: a known version must match its size exactly, and a
  // version newer than 2 needs at least 96 bytes.
  static constexpr StructVersionSize kVersions[] = {{0, 56}, {1, 88}, {2, 96}};
  // Traces: size 7 fails because a header alone takes 8 bytes; 72 and 0xFFFFFFF8 exceed the 64
  // claimable bytes; with kExpect24, version 0 must be exactly 24 while version 1 accepts 32 but
  // not 16; with kVersioned, version 1 must be exactly 88, and version 5 is newer than the table,
  // so 96 and 120 pass and 88 does not.
  const struct {
    Check check;
    size_t offset;
    size_t data_size;
    uint32_t size;
    uint32_t version;
    const char* error;  // "" when it passes.
  } cases[] = {
      {kAnySize, 0, 64, 8, 0, ""},
      {kAnySize, 0, 64, 7, 0, "VALIDATION_ERROR_UNEXPECTED_STRUCT_HEADER"},
      // Misalignment is reported even when the object is also out of range.
      {kAnySize, 1, 4, 8, 0, "VALIDATION_ERROR_MISALIGNED_OBJECT"},
      {kAnySize, 0, 4, 8, 0, "VALIDATION_ERROR_ILLEGAL_MEMORY_RANGE"},
      {kAnySize, 0, 64, 72, 0, "VALIDATION_ERROR_ILLEGAL_MEMORY_RANGE"},
      {kAnySize, 0, 64, 0xFFFFFFF8, 0, "VALIDATION_ERROR_ILLEGAL_MEMORY_RANGE"},
      {kExpect24, 0, 64, 32, 0, "VALIDATION_ERROR_UNEXPECTED_STRUCT_HEADER"},
      {kExpect24, 0, 64, 32, 1, ""},
      {kExpect24, 0, 64, 16, 1, "VALIDATION_ERROR_UNEXPECTED_STRUCT_HEADER"},
      {kExpect24, 0, 64, 24, 0, ""},
      {kVersioned, 0, 128, 56, 0, ""},
      {kVersioned, 0, 128, 88, 1, ""},
      {kVersioned, 0, 128, 96, 1, "VALIDATION_ERROR_UNEXPECTED_STRUCT_HEADER"},
      {kVersioned, 0, 128, 96, 5, ""},
      {kVersioned, 0, 128, 120, 5, ""},
      {kVersioned, 0, 128, 88, 5, "VALIDATION_ERROR_UNEXPECTED_STRUCT_HEADER"},
  };
  for (const auto& c : cases) {
    reports_.clear();
    // Cleared so each case sees only its own two header words.
    std::memset(storage_, 0, sizeof(storage_));
    Put32(c.offset, c.size);
    Put32(c.offset + 4, c.version);
    // The context spans only data_size bytes of the storage, which is how the range failures arise
    // without moving the data.
    ValidationContext context(Bytes(), c.data_size, 0, 0, nullptr, "test");
    const void* data = Bytes() + c.offset;
    bool passed = false;
    switch (c.check) {
      case kAnySize:
        passed = ValidateStructHeaderAnySize(data, &context);
        break;
      case kExpect24:
        passed = ValidateStructHeader(data, 24, &context);
        break;
      case kVersioned:
        passed = ValidateVersionedStructHeader(data, kVersions, &context);
        break;
    }
    // An empty expected name means the check must pass.
    EXPECT_EQ(passed, !*c.error) << c.size << " v" << c.version;
    EXPECT_EQ(Only(), c.error) << c.size << " v" << c.version;
    if (passed) {
      // A passing check claims the whole struct, so the unclaimed data now starts right after it.
      EXPECT_EQ(context.data_begin(), uintptr_t(data) + c.size);
    }
  }
}

TEST_F(ValidationTest, ClaimedDataCannotBeClaimedAgain) {
  Put32(0, 16);
  Put32(16, 8);
  ValidationContext context(Bytes(), 64, 0, 0, nullptr, "test");
  EXPECT_TRUE(ValidateStructHeaderAnySize(Bytes(), &context));
  // The first claim moved the unclaimed start to offset 16, so offset 0 is refused even though it
  // lies inside the buffer.
  EXPECT_FALSE(ValidateStructHeaderAnySize(Bytes(), &context));
  EXPECT_EQ(Only(), "VALIDATION_ERROR_ILLEGAL_MEMORY_RANGE");
  reports_.clear();
  // Claiming goes on from where the previous claim ended.
  EXPECT_TRUE(ValidateStructHeaderAnySize(Bytes() + 16, &context));
}

TEST_F(ValidationTest, HandlesInStrictlyIncreasingOrder) {
  // Indexes must rise strictly; kInvalidHandleIndex is skipped without breaking the order, and
  // with 4 as the context's third argument, index 4 is refused while 3 passes.
  const struct {
    std::vector<uint32_t> indexes;
    bool passes;
  } cases[] = {
      {{0, 2, kInvalidHandleIndex, 3}, true},
      {{2, 1}, false},
      {{1, 1}, false},
      {{4}, false},
      {{kInvalidHandleIndex, kInvalidHandleIndex}, true},
  };
  for (const auto& c : cases) {
    reports_.clear();
    // A fresh context per case, because claimed handles cannot be released.
    ValidationContext context(Bytes(), 8, 4, 0, nullptr, "test");
    // The && stops at the first failure, so each case records at most one error.
    bool passed = true;
    for (uint32_t index : c.indexes)
      passed = passed && ValidateHandle(&index, &context);
    EXPECT_EQ(passed, c.passes);
    EXPECT_EQ(Only(), c.passes ? "" : "VALIDATION_ERROR_ILLEGAL_HANDLE");
  }
  const uint32_t invalid = kInvalidHandleIndex;
  ValidationContext context(Bytes(), 8, 4, 0, nullptr, "test");
  // The field number given here shows up in the report's detail text.
  EXPECT_FALSE(ValidateHandleNotInvalid(&invalid, 3, &context));
  EXPECT_EQ(reports_.reports().back(),
            "VALIDATION_ERROR_UNEXPECTED_INVALID_HANDLE (invalid field 3)");
}

TEST_F(ValidationTest, ArraysUnionsPointersAndDepth) {
  // Arrays: {size, count} of 4-byte elements.
  const struct {
    size_t offset;
    uint32_t size;
    uint32_t count;
    uint32_t fixed;
    const char* line;
  } arrays[] = {
      {0, 16, 2, 0, ""},
      {0, 16, 3, 0, "VALIDATION_ERROR_UNEXPECTED_ARRAY_HEADER"},
      {0, 0xFFFFFFF0, 0x3FFFFFFF, 0,
       "VALIDATION_ERROR_UNEXPECTED_ARRAY_HEADER"},
      {0, 24, 4, 2,
       "VALIDATION_ERROR_UNEXPECTED_ARRAY_HEADER (fixed-size array has wrong "
       "number of elements: array size - 4; expected size - 2)"},
      {4, 16, 2, 0, "VALIDATION_ERROR_MISALIGNED_OBJECT"},
      {0, 1024, 2, 0, "VALIDATION_ERROR_ILLEGAL_MEMORY_RANGE"},
  };
  // Traces with 4-byte elements: 8 + 2*4 = 16 fits size 16 but 8 + 3*4 = 20 does not; 8 +
  // 0x3FFFFFFF*4 = 0x100000004 exceeds 32 bits; size 24 holds 4 elements but fixed count 2 demands
  // exactly 2; size 1024 is consistent but cannot be claimed within 256 bytes.
  for (const auto& c : arrays) {
    reports_.clear();
    Put32(c.offset, c.size);
    Put32(c.offset + 4, c.count);
    ValidationContext context(Bytes(), 256, 0, 0, nullptr, "test");
    const bool passed =
        ValidateArrayHeader(Bytes() + c.offset, 4, c.fixed, &context);
    EXPECT_EQ(passed, !*c.line);
    // Compares the whole first report line, detail included.
    EXPECT_EQ(reports_.reports().empty() ? "" : reports_.reports()[0], c.line);
  }

  // An array of required pointers with a null second element.
  reports_.clear();
  std::memset(storage_, 0, sizeof(storage_));
  Put32(0, 24);
  Put32(4, 2);
  // The first element holds a nonzero offset and the second stays zero, so index 1 is the one
  // reported.
  storage_[1] = 8;
  ValidationContext pointers(Bytes(), 256, 0, 0, nullptr, "test");
  // The header is validated and claimed first, since the pointer scan reads its count unchecked.
  ASSERT_TRUE(ValidateArrayHeader(Bytes(), 8, 0, &pointers));
  EXPECT_FALSE(ValidateArrayOfRequiredPointers(Bytes(), &pointers));
  EXPECT_EQ(reports_.reports().back(),
            "VALIDATION_ERROR_UNEXPECTED_NULL_POINTER (null in array "
            "expecting valid pointers: array size - 2; index - 1)");

  // Inline unions: 16 bytes whose size field says 16.
  const struct {
    size_t offset;
    uint32_t size;
    const char* error;
  } unions[] = {
      {0, 16, ""},
      {0, 8, "VALIDATION_ERROR_ILLEGAL_MEMORY_RANGE"},
      {4, 16, "VALIDATION_ERROR_MISALIGNED_OBJECT"},
      {248, 16, "VALIDATION_ERROR_ILLEGAL_MEMORY_RANGE"},
  };
  // A size field of 8 is reported as a range error, not a header error; offset 248 runs 8 bytes
  // past the 256-byte range.
  for (const auto& c : unions) {
    reports_.clear();
    std::memset(storage_, 0, sizeof(storage_));
    Put32(c.offset, c.size);
    ValidationContext context(Bytes(), 256, 0, 0, nullptr, "test");
    EXPECT_EQ(ValidateInlineUnion(Bytes() + c.offset, &context), !*c.error);
    EXPECT_EQ(Only(), c.error);
  }

  // Pointers: offsets of 2^32 or more are refused, null ones pass unless
  // required.
  reports_.clear();
  // Reused below for the nesting limit.
  ValidationContext context(Bytes(), 256, 0, 0, nullptr, "test");
  // 2^32 is the smallest offset refused.
  uint64_t field = uint64_t{1} << 32;
  EXPECT_FALSE(ValidatePointer(&field, &context));
  EXPECT_EQ(Only(), "VALIDATION_ERROR_ILLEGAL_POINTER");
  field = 0;
  // Null passes ValidatePointer; only the NotNull variant rejects it.
  EXPECT_TRUE(ValidatePointer(&field, &context));
  EXPECT_FALSE(ValidatePointerNotNull(&field, 4, &context));
  EXPECT_EQ(reports_.reports().back(),
            "VALIDATION_ERROR_UNEXPECTED_NULL_POINTER (null field 4)");

  // Nesting deeper than 200 is refused.
  reports_.clear();
  // 200 nested levels are allowed and the 201st is refused.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(context.EnterNested());
  EXPECT_FALSE(context.EnterNested());
  EXPECT_EQ(Only(), "VALIDATION_ERROR_MAX_RECURSION_DEPTH");
}

TEST_F(ValidationTest, ErrorNames) {
  EXPECT_STREQ(ValidationErrorToString(VALIDATION_ERROR_NONE),
               "VALIDATION_ERROR_NONE");
  EXPECT_STREQ(
      ValidationErrorToString(VALIDATION_ERROR_UNEXPECTED_INVALID_INTERFACE_ID),
      "VALIDATION_ERROR_UNEXPECTED_INVALID_INTERFACE_ID");
  EXPECT_STREQ(
      ValidationErrorToString(VALIDATION_ERROR_DIFFERENT_SIZED_ARRAYS_IN_MAP),
      "VALIDATION_ERROR_DIFFERENT_SIZED_ARRAYS_IN_MAP");
  // 19 is one past the last enumerator and -1 is negative; both get the generic name.
  EXPECT_STREQ(ValidationErrorToString(static_cast<ValidationError>(19)),
               "Unknown error");
  EXPECT_STREQ(ValidationErrorToString(static_cast<ValidationError>(-1)),
               "Unknown error");
}

}  // namespace
}  // namespace conduit::internal
