/*
 * Writes file-information and relative-path records by hand into a zeroed buffer and runs the
 * traits on them. Each file-information case patches one field of a valid record and expects
 * exactly one recorded error, or none. Each path case lays out the chain of relative record, file
 * path struct and UTF-16 array, then checks whether DeserializeRelativePath accepts it and what it
 * leaves in the path.
 */
#include "components/services/storage/directory_traits.h"

#include <cstring>
#include <string>
#include <vector>

#include "conduit/public/cpp/bindings/test/validation_error_recorder.h"
#include "gtest/gtest.h"

namespace storage {
namespace {

using conduit::internal::ValidationContext;

class DirectoryTraitsTest : public testing::Test {
 protected:
  uint8_t* Bytes() { return reinterpret_cast<uint8_t*>(storage_); }
  void Put(size_t offset, const void* value, size_t size) {
    std::memcpy(Bytes() + offset, value, size);
  }
  void Put32(size_t offset, uint32_t value) { Put(offset, &value, 4); }
  void Put64(size_t offset, uint64_t value) { Put(offset, &value, 8); }

  // A file-information record at 0 with its three times after it.
  void WriteFileInfo() {
    std::memset(storage_, 0, sizeof(storage_));
    Put32(0, 48);
    Put64(8, 1234);
    Bytes()[16] = 3;
    for (size_t i = 0; i < 3; ++i) {
      const size_t time = 48 + 16 * i;
      Put32(time, 16);
      Put64(time + 8, 1000 + i);
      // Time i sits at 48 + 16i, and its pointer at 24 + 8i holds the distance between the two:
      // 24, 32 and 40. The three times therefore fill bytes 48 to 95.
      Put64(24 + 8 * i, time - (24 + 8 * i));
    }
  }

  conduit::test::ValidationErrorRecorder errors_;
  // Using uint64_t storage keeps the hand-built records 8-byte aligned.
  uint64_t storage_[32] = {};
};

TEST_F(DirectoryTraitsTest, FileInfoRecords) {
  struct Patch {
    size_t offset;
    uint64_t value;
    int width;
  };
  const struct {
    std::vector<Patch> patches;
    const char* error;
  } cases[] = {
      {{}, ""},
      {{{0, 40, 4}}, "VALIDATION_ERROR_UNEXPECTED_STRUCT_HEADER"},
      {{{24, 0, 8}}, "VALIDATION_ERROR_UNEXPECTED_NULL_POINTER (null field 4)"},
      {{{32, 0, 8}}, "VALIDATION_ERROR_UNEXPECTED_NULL_POINTER (null field 5)"},
      {{{40, 0, 8}}, "VALIDATION_ERROR_UNEXPECTED_NULL_POINTER (null field 6)"},
      {{{40, uint64_t{1} << 32, 8}}, "VALIDATION_ERROR_ILLEGAL_POINTER"},
      {{{64, 24, 4}}, "VALIDATION_ERROR_UNEXPECTED_STRUCT_HEADER"},
      // Two times in one place: the second claim fails.
      {{{32, 16, 8}}, "VALIDATION_ERROR_ILLEGAL_MEMORY_RANGE"},
  };
  for (const auto& c : cases) {
    errors_.clear();
    WriteFileInfo();
    for (const Patch& patch : c.patches)
      Put(patch.offset, &patch.value, patch.width);
    // The context spans exactly 96 bytes, the record and its three times. The case that sets the
    // pointer at 32 to 16 aims it at byte 48, the first time, which is already claimed; that gives
    // the memory-range error.
    ValidationContext context(Bytes(), 96, 0, 0, nullptr, "x");
    // A case with no error text must validate and record nothing; any other case must fail with
    // exactly that one report.
    EXPECT_EQ(ValidateFileInfo(Bytes(), &context), !*c.error) << c.error;
    EXPECT_EQ(errors_.reports(), *c.error ? std::vector<std::string>{c.error}
                                          : std::vector<std::string>{});
  }
  ValidationContext context(Bytes(), 96, 0, 0, nullptr, "x");
  // A null record means there is no record, and it passes.
  EXPECT_TRUE(ValidateFileInfo(nullptr, &context));

  WriteFileInfo();
  base::FileInfo info;
  EXPECT_TRUE(DeserializeFileInfo(Bytes(), nullptr, &info));
  EXPECT_EQ(info.size, 1234);
  EXPECT_TRUE(info.is_directory);
  EXPECT_TRUE(info.is_symbolic_link);
  EXPECT_EQ(info.last_modified.ToInternalValue(), 1000);
  EXPECT_EQ(info.last_accessed.ToInternalValue(), 1001);
  EXPECT_EQ(info.creation_time.ToInternalValue(), 1002);
}

TEST_F(DirectoryTraitsTest, RelativePathsStayInsideTheDirectory) {
  const struct {
    const wchar_t* text;  // Null: a null path pointer.
    size_t units;         // 0: up to the NUL.
    bool accepted;
    const wchar_t* expected;
  } cases[] = {
      {L"a\\b.txt", 0, true, L"a\\b.txt"},
      {nullptr, 0, true, L""},
      {L"a..b", 0, true, L"a..b"},
      {L"cut\0after", 9, true, L"cut"},
      {L"C:\\Windows", 0, false, nullptr},
      {L"\\\\server\\share", 0, false, nullptr},
      {L"..\\up", 0, false, nullptr},
      {L"a\\..\\..\\b", 0, false, nullptr},
      {L"a/.. /b", 0, false, nullptr},
  };
  for (const auto& c : cases) {
    std::memset(storage_, 0, sizeof(storage_));
    Put32(0, 16);
    if (c.text) {
      const size_t units = c.units ? c.units : wcslen(c.text);
      Put64(8, 16);  // The file path struct at 24.
      Put32(24, 16);
      Put64(32, 8);  // Its array at 40.
      // The array header gives its byte size, 8 + 2 per UTF-16 unit, and then the unit count.
      // "cut\0after" is written with all 9 units, so the NUL lies inside the array and reading
      // stops there.
      Put32(40, static_cast<uint32_t>(8 + 2 * units));
      Put32(44, static_cast<uint32_t>(units));
      Put(48, c.text, 2 * units);
    }
    // The path is preset so that a refusal can be seen to leave it alone.
    base::FilePath path(L"untouched");
    EXPECT_EQ(DeserializeRelativePath(Bytes(), nullptr, &path), c.accepted);
    EXPECT_EQ(path.value(), c.accepted ? c.expected : L"untouched");
  }
}

}  // namespace
}  // namespace storage
