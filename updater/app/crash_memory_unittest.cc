/*
 * Tests the memory gathering against this process's own memory and the dump splicing against small
 * hand-built minidumps. GatherReferencedMemoryTest builds a fake stack of eight values and checks
 * which windows come back and how the cap trims them. The values point at two 1024-byte strings, a
 * reserved page and a no-access page, or are small numbers or addresses in the stack's own range.
 * The dump tests build a one-stream dump with MakeDump, splice ranges in and read the memory list
 * back with MemoryList. They also check that files that are not valid dumps are left unchanged.
 */
#include "updater/app/crash_memory.h"

#include <windows.h>

#include <dbghelp.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

uint64_t Address(const void* pointer) {
  return reinterpret_cast<uint64_t>(pointer);
}

// The values are copied in native byte order, so each one reads back as the same 8-byte slot.
std::vector<uint8_t> StackOf(const std::vector<uint64_t>& values) {
  std::vector<uint8_t> stack(values.size() * sizeof(uint64_t));
  std::memcpy(stack.data(), values.data(), stack.size());
  return stack;
}

class GatherReferencedMemoryTest : public testing::Test {
 protected:
  void SetUp() override {
    a_.assign(1024, 'A');
    b_.assign(1024, 'B');
    // The reserved page is never committed. The no_access page is committed but PAGE_NOACCESS.
    // Both fail IsReadable.
    reserved_ = VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS);
    no_access_ = VirtualAlloc(nullptr, 4096, MEM_COMMIT, PAGE_NOACCESS);
    ASSERT_TRUE(reserved_ && no_access_);
  }
  void TearDown() override {
    VirtualFree(reserved_, 0, MEM_RELEASE);
    VirtualFree(no_access_, 0, MEM_RELEASE);
  }

  // Small numbers, memory that cannot be read, a second pointer into what
  // the first brought and a pointer into the stack itself bring nothing.
  std::vector<MemoryRange> Gather(size_t cap) {
    // The stack holds 8 values, 64 bytes, so stack_start + 8 lies inside it and is skipped.
    const uint64_t stack_start = 0x7ff0'0000'0000;
    const std::vector<uint8_t> stack = StackOf(
        {0, 0x1234, Address(&a_[512]), Address(reserved_), Address(no_access_),
         Address(&a_[520]), stack_start + 8, Address(&b_[512])});
    return GatherReferencedMemory(GetCurrentProcess(), stack_start, stack, cap);
  }

  std::string a_, b_;
  void* reserved_ = nullptr;
  void* no_access_ = nullptr;
};

TEST_F(GatherReferencedMemoryTest, BringsTheReadableMemoryAroundEachPointer) {
  const std::vector<MemoryRange> ranges = Gather(kIndirectMemoryCap);
  ASSERT_EQ(ranges.size(), 2u);
  // &a_[512] brings &a_[448] up to &a_[704], 256 bytes, all inside the 1024 'A's. &a_[520] falls
  // within that window and brings nothing.
  EXPECT_EQ(ranges[0].start, Address(&a_[512 - 64]));
  EXPECT_EQ(ranges[0].bytes, std::vector<uint8_t>(256, 'A'));
  EXPECT_EQ(ranges[1].start, Address(&b_[512 - 64]));
  EXPECT_EQ(ranges[1].bytes, std::vector<uint8_t>(256, 'B'));
}

TEST_F(GatherReferencedMemoryTest, StopsAtTheCap) {
  // A cap of 300 leaves 300 - 256 = 44 bytes for the window around &b_[512].
  const std::vector<MemoryRange> ranges = Gather(300);
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0].bytes.size(), 256u);
  EXPECT_EQ(ranges[1].bytes.size(), 44u);
}

// A dump of a header, a directory of `streams` and a memory list of one
// range of 16 bytes of 'x' at 0x1000, when `with_list`.
std::string MakeDump(bool with_list) {
  // Layout: a 32-byte header, a 12-byte directory at 32, the count at 44, one 16-byte descriptor
  // at 48 and 16 'x' bytes at 64. The file is 80 bytes.
  std::string dump;
  MINIDUMP_HEADER header = {};
  header.Signature = kMinidumpSignature;
  header.NumberOfStreams = 1;
  header.StreamDirectoryRva = sizeof(header);
  dump.append(reinterpret_cast<const char*>(&header), sizeof(header));
  MINIDUMP_DIRECTORY directory = {};
  directory.StreamType = with_list ? MemoryListStream : ThreadListStream;
  directory.Location.Rva = sizeof(header) + sizeof(directory);
  directory.Location.DataSize =
      sizeof(ULONG32) + sizeof(MINIDUMP_MEMORY_DESCRIPTOR);
  dump.append(reinterpret_cast<const char*>(&directory), sizeof(directory));
  const ULONG32 count = 1;
  dump.append(reinterpret_cast<const char*>(&count), sizeof(count));
  MINIDUMP_MEMORY_DESCRIPTOR descriptor = {};
  descriptor.StartOfMemoryRange = 0x1000;
  descriptor.Memory.DataSize = 16;
  descriptor.Memory.Rva = static_cast<RVA>(dump.size() + sizeof(descriptor));
  dump.append(reinterpret_cast<const char*>(&descriptor), sizeof(descriptor));
  dump.append(16, 'x');
  return dump;
}

// "start:bytes" of each range of the dump's memory list.
std::vector<std::string> MemoryList(const std::string& dump) {
  // Reads only the first directory entry, which is enough for MakeDump's single stream.
  MINIDUMP_HEADER header;
  std::memcpy(&header, dump.data(), sizeof(header));
  MINIDUMP_DIRECTORY directory;
  std::memcpy(&directory, dump.data() + header.StreamDirectoryRva,
              sizeof(directory));
  ULONG32 count;
  std::memcpy(&count, dump.data() + directory.Location.Rva, sizeof(count));
  std::vector<std::string> list;
  for (ULONG32 i = 0; i < count; ++i) {
    MINIDUMP_MEMORY_DESCRIPTOR descriptor;
    std::memcpy(&descriptor,
                dump.data() + directory.Location.Rva + sizeof(count) +
                    i * sizeof(descriptor),
                sizeof(descriptor));
    // The start is printed in decimal, so 0x1000 shows as 4096.
    list.push_back(
        std::to_string(descriptor.StartOfMemoryRange) + ":" +
        dump.substr(descriptor.Memory.Rva, descriptor.Memory.DataSize));
  }
  return list;
}

TEST(AddMemoryToMinidumpTest, AppendsRangesAndKeepsTheOldOnes) {
  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  const base::FilePath path = dir.GetPath().AppendComponent(L"d.dmp");
  ASSERT_TRUE(base::WriteFile(path, MakeDump(true)));
  // Traced: "abc" goes at 80, "d" at 88 after alignment, and the new list at 96 with count 3. It
  // holds one old descriptor and two new ones, 52 bytes in all.
  ASSERT_TRUE(
      AddMemoryToMinidump(path, {{0x2000, {'a', 'b', 'c'}}, {0x3000, {'d'}}}));
  std::string dump;
  ASSERT_TRUE(base::ReadFileToString(path, &dump));
  EXPECT_EQ(MemoryList(dump),
            (std::vector<std::string>{"4096:" + std::string(16, 'x'),
                                      "8192:abc", "12288:d"}));
}

TEST(AddMemoryToMinidumpTest, LeavesOtherFilesAlone) {
  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  const base::FilePath path = dir.GetPath().AppendComponent(L"d.dmp");
  // Cut to 60 bytes, the file ends before the memory list's declared end at 64, so the bounds
  // check fails.
  std::string truncated = MakeDump(true);
  truncated.resize(truncated.size() - 20);
  // The cases fail on the signature, on the missing memory list and on the bounds check.
  for (const std::string& text :
       {std::string("not a dump at all, but long enough for a header"),
        MakeDump(false), truncated}) {
    ASSERT_TRUE(base::WriteFile(path, text));
    EXPECT_FALSE(AddMemoryToMinidump(path, {{0x2000, {'a'}}}));
    std::string after;
    ASSERT_TRUE(base::ReadFileToString(path, &after));
    // A refused file must keep its exact contents.
    EXPECT_EQ(after, text);
  }
}

}  // namespace
}  // namespace updater
