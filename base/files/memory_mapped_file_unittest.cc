/*
 * Exercises MemoryMappedFile on files written into a fresh temporary directory. The tests cover
 * whole-file and unaligned reads, the inputs it must refuse, and whether writes reach the file
 * under each write mode. They also cover growth under ReadWriteExtend and mapping this test
 * program as an image. The fixture creates the directory in SetUp and offers helpers that write,
 * open and read back files.
 */
#include "base/files/memory_mapped_file.h"

#include <windows.h>

#include <cstring>
#include <string>

#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/path_service.h"
#include "base/system/sys_info.h"
#include "base/win/pe_image.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using Access = MemoryMappedFile::Access;
using Region = MemoryMappedFile::Region;

class MemoryMappedFileTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(temp_.CreateUniqueTempDir()); }

  FilePath MakeFile(std::wstring_view name, const std::string& contents) {
    const FilePath path = temp_.GetPath().AppendComponent(name);
    EXPECT_TRUE(WriteFile(path, contents));
    return path;
  }

  static File Open(const FilePath& path, bool writable) {
    uint32_t flags = File::FLAG_OPEN_EXISTING | File::FLAG_READ;
    if (writable) flags |= File::FLAG_WRITE;
    return File(path, flags);
  }

  static std::string Read(const FilePath& path) {
    std::string contents;
    EXPECT_TRUE(ReadFileToString(path, &contents));
    return contents;
  }

  // 200,000 bytes whose value at offset i is i modulo 251.
  static std::string Pattern() {
    // With a period of 251, a mapping read at the wrong offset shows different bytes unless the
    // shift is a multiple of 251.
    std::string bytes(200000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i % 251);
    return bytes;
  }

  ScopedTempDir temp_;
};

TEST_F(MemoryMappedFileTest, WholeFileReadOnly) {
  const FilePath path = MakeFile(L"data.bin", Pattern());
  MemoryMappedFile mapped;
  ASSERT_TRUE(mapped.Initialize(Open(path, false), Access::ReadOnly));
  ASSERT_TRUE(mapped.IsValid());
  EXPECT_EQ(mapped.length(), 200000u);
  EXPECT_EQ(std::memcmp(mapped.data(), Pattern().data(), 200000), 0);

  // A mapped object refuses another file, and closes it.
  const FilePath other = MakeFile(L"other.bin", "other");
  // Both exclusive flags are set, so the identical reopen below succeeds only if the refused
  // initializer closed its handle.
  EXPECT_FALSE(mapped.Initialize(
      File(other, File::FLAG_OPEN_EXISTING | File::FLAG_READ |
                      File::FLAG_EXCLUSIVE_READ | File::FLAG_EXCLUSIVE_WRITE),
      Access::ReadOnly));
  EXPECT_TRUE(File(other, File::FLAG_OPEN_EXISTING | File::FLAG_READ |
                              File::FLAG_EXCLUSIVE_READ |
                              File::FLAG_EXCLUSIVE_WRITE)
                  .IsValid());
  EXPECT_TRUE(mapped.IsValid());
}

TEST_F(MemoryMappedFileTest, UnalignedRegion) {
  const FilePath path = MakeFile(L"data.bin", Pattern());
  MemoryMappedFile mapped;
  // 70000 is not on a granule, so the view starts below it and data() lies inside the view.
  ASSERT_TRUE(mapped.InitializeWithRegion(Open(path, false), {70000, 10},
                                          Access::ReadOnly));
  EXPECT_EQ(mapped.length(), 10u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(mapped.data()), 10),
            Pattern().substr(70000, 10));
  // The view starts at the granule below the offset.
  const uintptr_t granularity = GetAllocationGranularity();
  // The view begins on a granule, so data() keeps the offset's remainder: 4464 when the
  // granularity is 65536.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(mapped.data()) % granularity,
            70000u % granularity);
}

TEST_F(MemoryMappedFileTest, RefusedFilesAndRegions) {
  const FilePath empty = MakeFile(L"empty.bin", "");
  const FilePath data = MakeFile(L"data.bin", Pattern());
  const uint64_t granularity = GetAllocationGranularity();
  // Each case fails for one reason. The empty file has no length. An aligned offset with size 0
  // gives an empty view. Two cases use a negative offset. Offset 1 plus INT64_MAX overflows int64.
  // 300000 bytes exceed the 200000-byte file.
  const struct {
    const FilePath* path;
    Region region;
    Access access;
  } cases[] = {
      {&empty, Region::kWholeFile, Access::ReadOnly},
      {&data, {static_cast<int64_t>(granularity), 0}, Access::ReadOnly},
      {&data, {-1, 10}, Access::ReadOnly},
      {&data, {-4096, 10}, Access::ReadWriteExtend},
      {&data, {1, static_cast<uint64_t>(INT64_MAX)}, Access::ReadWriteExtend},
      // Beyond the end of a file that may not grow.
      {&data, {0, 300000}, Access::ReadOnly},
  };
  for (const auto& c : cases) {
    MemoryMappedFile mapped;
    // Every file is opened writable, so only the region or the file's contents can cause the
    // refusal.
    EXPECT_FALSE(
        mapped.InitializeWithRegion(Open(*c.path, true), c.region, c.access))
        << c.region.offset << " " << c.region.size;
    EXPECT_FALSE(mapped.IsValid());
  }
  MemoryMappedFile invalid_file;
  // A default File is invalid, and the mapping step refuses it.
  EXPECT_FALSE(invalid_file.Initialize(File(), Access::ReadOnly));
}

TEST_F(MemoryMappedFileTest, WritesReachTheFileUnlessCopied) {
  const FilePath path = MakeFile(L"data.bin", "abcdef");
  {
    MemoryMappedFile copied;
    // Copy-on-write works through a read-only handle. The change shows in the view but is
    // discarded with it.
    ASSERT_TRUE(copied.Initialize(Open(path, false), Access::ReadWriteCopy));
    copied.data()[0] = 'X';
    EXPECT_EQ(copied.data()[0], 'X');
  }
  EXPECT_EQ(Read(path), "abcdef");
  {
    MemoryMappedFile written;
    ASSERT_TRUE(written.Initialize(Open(path, true), Access::ReadWrite));
    written.data()[1] = 'Y';
  }
  EXPECT_EQ(Read(path), "aYcdef");
}

TEST_F(MemoryMappedFileTest, ExtendGrowsTheFile) {
  const FilePath path = MakeFile(L"empty.bin", "");
  {
    MemoryMappedFile mapped;
    // The file starts empty, so the 4096-byte section grows it. Writing the last byte checks that
    // the whole range is backed.
    ASSERT_TRUE(mapped.InitializeWithRegion(Open(path, true), {0, 4096},
                                            Access::ReadWriteExtend));
    EXPECT_EQ(mapped.length(), 4096u);
    mapped.data()[4095] = 'z';
  }
  const std::string contents = Read(path);
  ASSERT_EQ(contents.size(), 4096u);
  EXPECT_EQ(contents[4095], 'z');
}

TEST_F(MemoryMappedFileTest, CodeImage) {
  FilePath executable;
  ASSERT_TRUE(PathService::Get(PathKey::ExecutableFile, &executable));
  MemoryMappedFile image;
  // The region {-1, 1} would be refused under any other access; ReadCodeImage ignores it.
  ASSERT_TRUE(image.InitializeWithRegion(
      File(executable, File::FLAG_OPEN_EXISTING | File::FLAG_READ), {-1, 1},
      Access::ReadCodeImage));
  const win::PeImage loaded(::GetModuleHandleW(nullptr));
  // The length comes from SizeOfImage, so it must match the module the loader mapped for this
  // process.
  EXPECT_EQ(image.length(), loaded.GetNtHeaders()->OptionalHeader.SizeOfImage);
  EXPECT_EQ(win::PeImage(image.data()).GetNtHeaders()->Signature,
            static_cast<DWORD>(IMAGE_NT_SIGNATURE));

  // A data file is not an image.
  MemoryMappedFile not_image;
  // A plain data file cannot be mapped as an image, so initialization fails.
  EXPECT_FALSE(not_image.Initialize(Open(MakeFile(L"d.bin", Pattern()), false),
                                    Access::ReadCodeImage));
}

TEST(PeImageTest, HeadersOfThisProgram) {
  const win::PeImage image(::GetModuleHandleW(nullptr));
  EXPECT_EQ(image.GetNtHeaders()->Signature,
            static_cast<DWORD>(IMAGE_NT_SIGNATURE));
  // RVA 0 yields null, while 0x10 resolves to the module base plus 0x10.
  EXPECT_EQ(image.RvaToAddress(0), nullptr);
  EXPECT_EQ(
      image.RvaToAddress(0x10),
      reinterpret_cast<const uint8_t*>(::GetModuleHandleW(nullptr)) + 0x10);
}

}  // namespace
}  // namespace base
