/*
 * Tests ApplyZuccFiles on real files in a temp directory. SetUp builds a 4096-byte old image and a
 * new image with 100 fresh bytes in front and one flipped byte, plus a single-copy recipe for
 * them. Run writes the inputs and opens the new file with the given flags. Cases check the status,
 * the logged lines and whether the new file survives, including paging faults raised through the
 * before-apply hook and the guard's own range check.
 */
#include "components/zucc/zucc_integration.h"

#include <windows.h>

#include <functional>
#include <string>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "components/zucc/mapped_region_guard.h"
#include "components/zucc/test/log_capture.h"
#include "components/zucc/test/patch_writer.h"
#include "gtest/gtest.h"

namespace zucc {
namespace {

using test::Bytes;
using test::PatchSpec;
using test::ScopedErrorCapture;

// Delete-on-close with shared delete lets the apply mark the output for deletion until it is kept;
// without them marking fails, as NewFileThatCannotBeMarked shows.
constexpr uint32_t kNewFlags = base::File::FLAG_CREATE_ALWAYS |
                               base::File::FLAG_READ | base::File::FLAG_WRITE |
                               base::File::FLAG_CAN_DELETE_ON_CLOSE |
                               base::File::FLAG_SHARE_DELETE;

// Byte i is `seed` xor i, truncated to a byte, so seed 0x21 gives 0x21, 0x20, 0x23.
Bytes XorPattern(size_t size, uint8_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed ^ i);
  return bytes;
}

class ZuccIntegrationTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.CreateUniqueTempDir());
    old_path_ = dir_.GetPath().AppendUtf8("old");
    patch_path_ = dir_.GetPath().AppendUtf8("patch");
    new_path_ = dir_.GetPath().AppendUtf8("new");
    old_image_ = XorPattern(4096, 0x21);
    new_image_ = XorPattern(100, 0x42);
    new_image_.insert(new_image_.end(), old_image_.begin(), old_image_.end());
    // The new image is 4196 bytes; offset 2000 lies in the copied run [100, 4196), so the recipe
    // carries one raw delta.
    new_image_[2000] ^= 0xFF;
    spec_ = test::MakeRawPatch({old_image_.data(), old_image_.size()},
                               {new_image_.data(), new_image_.size()},
                               {{0, 100, 4096}});
  }

  base::File Open(const base::FilePath& path) {
    return base::File(path,
                      base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ);
  }

  // Rewrites both input files on each call, so cases in a loop start fresh. All three handles go
  // to ApplyZuccFiles, which closes them.
  ZuccStatus Run(const Bytes& old_image, const Bytes& patch,
                 uint32_t new_flags = kNewFlags, bool always_keep = false) {
    EXPECT_TRUE(
        base::WriteFile(old_path_, {old_image.data(), old_image.size()}));
    EXPECT_TRUE(base::WriteFile(patch_path_, {patch.data(), patch.size()}));
    return ApplyZuccFiles(Open(old_path_), Open(patch_path_),
                          base::File(new_path_, new_flags), always_keep);
  }

  std::string ReadNew() {
    std::string contents;
    EXPECT_TRUE(base::ReadFileToString(new_path_, &contents));
    return contents;
  }

  base::ScopedTempDir dir_;
  base::FilePath old_path_, patch_path_, new_path_;
  Bytes old_image_, new_image_;
  PatchSpec spec_;
};

TEST_F(ZuccIntegrationTest, WritesVerifiedNewFile) {
  EXPECT_EQ(Run(old_image_, test::WritePatch(spec_)), ZuccStatus::kSuccess);
  EXPECT_EQ(ReadNew(), std::string(new_image_.begin(), new_image_.end()));
}

// Every failure after the new file was opened leaves no file behind.
TEST_F(ZuccIntegrationTest, FailuresLeaveNoNewFile) {
  Bytes bad_old = old_image_;
  bad_old[7] ^= 1;
  PatchSpec bad_crc = spec_;
  bad_crc.header.new_crc ^= 1;
  PatchSpec broken_stream = spec_;
  // Offset 5000 is past the 4096 bytes the only copy covers.
  broken_stream.elements[0].raw_deltas.push_back({5000, 1});
  struct Case {
    const char* name;
    Bytes old_image;
    PatchSpec recipe;
    ZuccStatus status;
    std::string message;
  } cases[] = {
      {"wrong old", bad_old, spec_, ZuccStatus::kInvalidOldImage,
       "Invalid old_image."},
      {"wrong new crc", old_image_, bad_crc, ZuccStatus::kInvalidNewImage,
       "Invalid new_image."},
      {"element fails", old_image_, broken_stream, ZuccStatus::kFatal,
       "Error reading equivalences"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedErrorCapture capture;
    EXPECT_EQ(Run(c.old_image, test::WritePatch(c.recipe)), c.status);
    EXPECT_TRUE(capture.Contains(c.message));
    // Every failure of ApplyImagePatch, the image checks included, is logged with this line.
    EXPECT_TRUE(
        capture.Contains("Fatal error encountered while applying patch."));
    // The output was already mapped and marked for deletion, so releasing it removes the file.
    EXPECT_FALSE(base::PathExists(new_path_));
  }
}

TEST_F(ZuccIntegrationTest, UnusableInputs) {
  PatchSpec bad_magic = spec_;
  // One flipped bit of the magic makes the reader refuse the header.
  bad_magic.header.magic ^= 0x100;
  // Only the old size is set; the new size stays 0, and the new file then cannot be mapped.
  PatchSpec empty_new;
  empty_new.header.old_size = static_cast<uint32_t>(old_image_.size());
  struct Case {
    const char* name;
    Bytes old_image;
    Bytes patch;
    ZuccStatus status;
    std::string message;
  } cases[] = {
      {"empty patch",
       old_image_,
       {},
       ZuccStatus::kFileReadError,
       "Error with file patch_name: Can't map file to memory."},
      {"bad magic", old_image_, test::WritePatch(bad_magic),
       ZuccStatus::kPatchReadError, "Error reading patch header."},
      {"empty old",
       {},
       test::WritePatch(spec_),
       ZuccStatus::kFileReadError,
       "Error with file old_name: Can't map file to memory."},
      {"new size 0", old_image_, test::WritePatch(empty_new),
       ZuccStatus::kFileWriteError,
       "Error with file new_name: Can't map file to memory."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An old new file that the apply must not touch before it is mapped.
    ASSERT_TRUE(base::WriteFile(new_path_, std::string_view("keep")));
    ScopedErrorCapture capture;
    EXPECT_EQ(
        Run(c.old_image, c.patch,
            base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ |
                base::File::FLAG_WRITE | base::File::FLAG_CAN_DELETE_ON_CLOSE |
                base::File::FLAG_SHARE_DELETE),
        c.status);
    EXPECT_TRUE(capture.Contains(c.message));
    // Only the new-file case reaches the existing file. It was opened delete-on-close, so it is
    // expected gone; earlier failures must leave "keep" as it was.
    if (c.status != ZuccStatus::kFileWriteError) {
      EXPECT_EQ(ReadNew(), "keep");
    } else {
      EXPECT_FALSE(base::PathExists(new_path_));
    }
  }
}

// Without the delete flags the output cannot be marked, so the apply stops with a write error
// before patching.
TEST_F(ZuccIntegrationTest, NewFileThatCannotBeMarked) {
  ScopedErrorCapture capture;
  EXPECT_EQ(Run(old_image_, test::WritePatch(spec_),
                base::File::FLAG_CREATE_ALWAYS | base::File::FLAG_READ |
                    base::File::FLAG_WRITE),
            ZuccStatus::kFileWriteError);
  EXPECT_TRUE(capture.Contains(
      "Error with file new_name: Failed to mark file for delete-on-close."));
}

TEST_F(ZuccIntegrationTest, InvalidNewFile) {
  ScopedErrorCapture capture;
  EXPECT_TRUE(
      base::WriteFile(old_path_, {old_image_.data(), old_image_.size()}));
  const Bytes patch = test::WritePatch(spec_);
  EXPECT_TRUE(base::WriteFile(patch_path_, {patch.data(), patch.size()}));
  // A default base::File is invalid; the error names it by the placeholder name.
  EXPECT_EQ(
      ApplyZuccFiles(Open(old_path_), Open(patch_path_), base::File(), false),
      ZuccStatus::kFileWriteError);
  EXPECT_TRUE(capture.Contains("Error with file new_name: Invalid file."));
}

TEST_F(ZuccIntegrationTest, AlwaysKeepLeavesFailedOutput) {
  Bytes bad_old = old_image_;
  bad_old[0] ^= 1;
  ScopedErrorCapture capture;
  EXPECT_EQ(Run(bad_old, test::WritePatch(spec_), kNewFlags, true),
            ZuccStatus::kInvalidOldImage);
  // The failed output stays at the header's full new size of 4196 bytes.
  EXPECT_EQ(ReadNew().size(), new_image_.size());
}

// Wine reports a failed page-in differently, so the fault is raised by
// hand at an address inside one of the mappings.
TEST_F(ZuccIntegrationTest, PagingErrorsBecomeStatuses) {
  // Each case faults 10 bytes into one mapping, with the write flag and status given here; the
  // expected lines print the status as a signed 32-bit number.
  struct Case {
    bool in_new;
    ULONG_PTR write;
    ULONG_PTR status;
    ZuccStatus expected;
    std::string message;
  } cases[] = {
      {true, 1, 0xC000007F, ZuccStatus::kDiskFull,
       "EXCEPTION_IN_PAGE_ERROR while writing to mapped files; NTSTATUS = "
       "-1073741697"},
      {false, 0, 0xC000009C, ZuccStatus::kIoError,
       "EXCEPTION_IN_PAGE_ERROR while reading from mapped files; NTSTATUS = "
       "-1073741668"},
  };
  for (const Case& c : cases) {
    SetBeforeApplyHookForTesting(
        [&](ByteView old_image, MutableByteView new_image) {
          // The exception parameters in the order the guard reads them: write flag, faulting
          // address, NTSTATUS.
          ULONG_PTR args[3] = {
              c.write,
              reinterpret_cast<ULONG_PTR>(c.in_new ? new_image.data() + 10
                                                   : old_image.data() + 10),
              c.status};
          ::RaiseException(EXCEPTION_IN_PAGE_ERROR, 0, 3, args);
        });
    ScopedErrorCapture capture;
    EXPECT_EQ(Run(old_image_, test::WritePatch(spec_)), c.expected);
    EXPECT_TRUE(capture.Contains(c.message));
    // The fault abandons the apply while the output is still marked, so releasing it removes the
    // file.
    EXPECT_FALSE(base::PathExists(new_path_));
  }
  // The hook is process-wide, so it is cleared for the tests that follow.
  SetBeforeApplyHookForTesting(nullptr);
}

TEST(MappedRegionGuardTest, OnlyFaultsInsideHeldRangesAreCaught) {
  static char buffer[64];
  MappedRegionGuard guard;
  // Only buffer[0, 32) is held; buffer + 32 is the first address outside it.
  guard.Add(buffer, 32);
  auto raise = [](ULONG_PTR address) {
    ULONG_PTR args[3] = {0, address, 0xC0000185};
    ::RaiseException(EXCEPTION_IN_PAGE_ERROR, 0, 3, args);
  };
  EXPECT_FALSE(
      guard.Run([&] { raise(reinterpret_cast<ULONG_PTR>(buffer + 31)); }));
  EXPECT_EQ(static_cast<uint32_t>(guard.status()), 0xC0000185u);
  EXPECT_FALSE(guard.is_write());
  // A run without a fault returns true, and the guard stays usable after catching one.
  EXPECT_TRUE(guard.Run([] {}));

  // Past the range the exception is not the guard's: a handler further out
  // sees it.
  static bool outer_saw_it = false;
  PVOID outer =
      ::AddVectoredExceptionHandler(0, [](EXCEPTION_POINTERS* info) -> LONG {
        if (info->ExceptionRecord->ExceptionCode != EXCEPTION_IN_PAGE_ERROR) {
          return EXCEPTION_CONTINUE_SEARCH;
        }
        outer_saw_it = true;
        // Continuing execution returns from RaiseException, so the lambda finishes and Run reports
        // true.
        return EXCEPTION_CONTINUE_EXECUTION;
      });
  EXPECT_TRUE(
      guard.Run([&] { raise(reinterpret_cast<ULONG_PTR>(buffer + 32)); }));
  ::RemoveVectoredExceptionHandler(outer);
  EXPECT_TRUE(outer_saw_it);
}

}  // namespace
}  // namespace zucc
