/*
 * Tests the allocator against its segment layout: initialising a blank segment, checking
 * references, giving up page rests and filling up, opening damaged headers, iterating in listing
 * order and stopping on loops, changing types, allocating from several threads, and sharing lazy
 * records through a slot. Segment supplies zeroed, 8-aligned memory and reads or writes single
 * words, so tests can inspect and damage exact offsets. DumpCounter and CountCorruptionLines count
 * dump requests and corruption log lines while a test runs. The crash test runs WriterChild in a
 * child process that fills a file-backed segment until it is killed, then maps the same file and
 * checks what a second reader finds.
 */
#include "base/metrics/persistent_memory_allocator.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/debug/dump_without_crashing.h"
#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/files/memory_mapped_file.h"
#include "base/files/scoped_temp_dir.h"
#include "base/logging.h"
#include "base/metrics/bucket_layout.h"
#include "base/metrics/histogram.h"
#include "base/metrics/metrics_hashes.h"
#include "base/metrics/persistent_histogram_store.h"
#include "base/metrics/sample_set.h"
#include "base/metrics/statistics_recorder.h"
#include "base/test/child_process_test.h"
#include "base/test/dump_throttle.h"
#include "base/test/run_threads.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using Allocator = PersistentMemoryAllocator;

// Zeroed, 8-aligned memory for one segment.
class Segment {
 public:
  // A vector of uint64_t gives zeroed, 8-aligned storage; every size used here is a multiple of 8.
  explicit Segment(size_t size) : words_(size / 8), size_(size) {}
  char* data() { return reinterpret_cast<char*>(words_.data()); }
  size_t size() const { return size_; }
  // memcpy reads a host-order word at any offset, even an unaligned one such as 70.
  uint32_t Word(size_t offset) {
    uint32_t value;
    std::memcpy(&value, data() + offset, 4);
    return value;
  }
  void SetWord(size_t offset, uint32_t value) {
    std::memcpy(data() + offset, &value, 4);
  }

 private:
  std::vector<uint64_t> words_;
  size_t size_;
};

int g_allocator_dumps = 0;
void CountAllocatorDump() { ++g_allocator_dumps; }

class DumpCounter {
 public:
  // Resets the count and the dump throttle, so a dump made by an earlier test does not hold back
  // one this test expects; the installed function only counts.
  DumpCounter() {
    g_allocator_dumps = 0;
    debug::ClearDumpThrottleForTesting();
    debug::InstallDumpFunction(&CountAllocatorDump);
  }
  ~DumpCounter() { debug::InstallDumpFunction(nullptr); }
};

int g_corruption_lines = 0;
// Counts the allocator's corruption message, so a test can check it is logged once however many
// refusals follow.
bool CountCorruptionLines(logging::LogSeverity, const char*, int, size_t,
                          const std::string& text) {
  if (text.find("Corruption detected in shared-memory segment.") !=
      std::string::npos) {
    ++g_corruption_lines;
  }
  return false;
}

TEST(PersistentMemoryAllocatorTest, InitialisesABlankSegment) {
  Segment memory(4096);
  Allocator allocator(memory.data(), memory.size(), 0, 77, "x",
                      kSegmentReadWrite);
  EXPECT_FALSE(allocator.IsCorrupt());
  EXPECT_EQ(memory.Word(0), 0x408305DCu);
  EXPECT_EQ(memory.Word(4), 4096u);
  // Page size 0 is written as the whole size, 4096.
  EXPECT_EQ(memory.Word(8), 4096u);
  EXPECT_EQ(memory.Word(12), 3u);
  EXPECT_EQ(allocator.Id(), 77u);
  EXPECT_EQ(memory.data()[32], 1);
  // The tail names the list head, and the head's next word (60) names the head itself: an empty
  // list.
  EXPECT_EQ(memory.Word(44), 48u);
  EXPECT_EQ(memory.Word(48), 16u);
  EXPECT_EQ(memory.Word(52), 1u);
  EXPECT_EQ(memory.Word(60), 48u);
  // The one-character name is a 24-byte type-0 record at 64.
  EXPECT_EQ(memory.Word(24), 64u);
  EXPECT_EQ(memory.Word(64), 24u);
  EXPECT_EQ(memory.Word(68), 0xC8799269u);
  EXPECT_EQ(memory.Word(72), 0u);
  EXPECT_EQ(std::string(memory.data() + 80, 2), std::string("x\0", 2));
  EXPECT_EQ(allocator.free_pointer(), 88u);
  EXPECT_EQ(allocator.SegmentName(), "x");
}

TEST(PersistentMemoryAllocatorTest, AllocatesAndChecksReferences) {
  DumpCounter dumps;
  Segment memory(4096);
  Allocator allocator(memory.data(), memory.size(), 0, 0, "",
                      kSegmentReadWrite);
  size_t usable = 0;
  const SegmentRef ref = allocator.Allocate(1, 5, &usable);
  // With no name the first record follows the 64-byte header; 1 byte rounds up to 8 usable, so the
  // record takes 16 + 8 = 24 bytes.
  EXPECT_EQ(ref, 64u);
  EXPECT_EQ(usable, 8u);
  EXPECT_EQ(memory.Word(64), 24u);
  // A size of 0 is refused with one dump request, but the segment stays uncorrupt.
  EXPECT_EQ(allocator.Allocate(0, 5), 0u);
  EXPECT_EQ(g_allocator_dumps, 1);

  ASSERT_TRUE(allocator.GetRecordData(ref, 5, 8));
  EXPECT_EQ(allocator.ReferenceOf(allocator.GetRecordData(ref, 0, 1), 5), ref);
  struct Case {
    SegmentRef ref;
    uint32_t type;
    size_t size;
  } refused[] = {
      {ref, 6, 1},         // another type
      {ref, 5, 9},         // more data than the record holds
      {ref + 8, 0, 1},     // no record header there
      {60, 0, 1},          // below the first record
      {65, 0, 1},          // not a multiple of 8
      {4096 - 8, 0, 1},    // header past the end
      {0xFFFFFFF8, 0, 1},  // overflowing
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(allocator.GetRecordData(c.ref, c.type, c.size)) << c.ref;
  }
  EXPECT_FALSE(allocator.IsCorrupt());

  // A record whose size runs past the segment is corruption.
  memory.SetWord(64, 8192);
  EXPECT_FALSE(allocator.GetRecordData(ref, 0, 1));
  EXPECT_TRUE(allocator.IsCorrupt());
  EXPECT_EQ(memory.Word(36) & 1, 1u);
  EXPECT_EQ(allocator.Allocate(8, 5), 0u);
}

TEST(PersistentMemoryAllocatorTest, GivesUpPageRestsAndFillsUp) {
  DumpCounter dumps;
  Segment memory(1024);
  Allocator allocator(memory.data(), memory.size(), 256, 0, "",
                      kSegmentReadWrite);
  // 64 + 168 = 232: the free pointer now sits 24 bytes before the page end.
  ASSERT_EQ(allocator.Allocate(152, 1), 64u);
  ASSERT_EQ(allocator.free_pointer(), 232u);
  // The next record needs 16 + 24 = 40 bytes but only 24 remain before 256, so the rest becomes a
  // 24-byte record with the skipped cookie and the new one starts the next page.
  EXPECT_EQ(allocator.Allocate(24, 2), 256u);
  EXPECT_EQ(memory.Word(232), 24u);
  EXPECT_EQ(memory.Word(236), 0x4B594F52u);
  EXPECT_EQ(g_allocator_dumps, 1);
  // A rest of 23 bytes or less goes to the record that leaves it.
  size_t usable = 0;
  // 256 + 40 = 296, and 296 + 16 + 200 = 512 ends exactly on the page, so the usable size is the
  // full 200.
  EXPECT_EQ(allocator.Allocate(200, 3, &usable), 296u);
  EXPECT_EQ(usable, 512u - 296u - 16u);
  // More than a page: refused without touching the flags.
  EXPECT_EQ(allocator.Allocate(300, 4), 0u);
  EXPECT_FALSE(allocator.IsFull());
  EXPECT_FALSE(allocator.IsCorrupt());
  // These land at 512 (free pointer 728) and, after skipping the 40-byte rest, at 768 (free
  // pointer 984); a third needs 216 bytes with 40 left, so it fails and sets the full bit.
  ASSERT_TRUE(allocator.Allocate(200, 5));
  ASSERT_TRUE(allocator.Allocate(200, 5));
  EXPECT_EQ(allocator.Allocate(200, 5), 0u);
  EXPECT_TRUE(allocator.IsFull());
  // Full does not stop smaller records: 24 bytes still fit between 984 and 1024.
  EXPECT_TRUE(allocator.Allocate(8, 5));
}

TEST(PersistentMemoryAllocatorTest, OpensDamagedHeadersAsCorrupt) {
  logging::InstallLogMessageHandler(&CountCorruptionLines);
  g_corruption_lines = 0;
  Segment memory(4096);
  { Allocator make(memory.data(), memory.size(), 0, 0, "", kSegmentReadWrite); }
  memory.SetWord(12, 4);
  {
    Allocator opened(memory.data(), memory.size(), 0, 0, "", kSegmentExisting);
    EXPECT_TRUE(opened.IsCorrupt());
    EXPECT_EQ(opened.Allocate(8, 1), 0u);
    // Two refusals follow one detected corruption, and the message is counted once below.
    EXPECT_EQ(opened.Allocate(8, 1), 0u);
  }
  EXPECT_EQ(g_corruption_lines, 1);

  // Not blank and without the cookie: read-write initialises it but marks
  // it; the other accesses only mark themselves.
  for (SegmentAccess access : {kSegmentReadOnly, kSegmentExisting}) {
    Segment junk(4096);
    junk.SetWord(70, 9);
    Allocator opened(junk.data(), junk.size(), 0, 0, "", access);
    EXPECT_TRUE(opened.IsCorrupt());
    // These modes leave a non-blank segment without the cookie as it is.
    EXPECT_EQ(junk.Word(0), 0u);
  }
  Segment junk(4096);
  junk.SetWord(72, 9);
  Allocator opened(junk.data(), junk.size(), 0, 0, "", kSegmentReadWrite);
  EXPECT_EQ(junk.Word(0), 0x408305DCu);
  EXPECT_EQ(junk.Word(36) & 1, 1u);
  logging::InstallLogMessageHandler(nullptr);
}

TEST(PersistentMemoryAllocatorTest, HeaderCannotGrowTheSegment) {
  Segment memory(4096);
  { Allocator make(memory.data(), 1024, 0, 0, "", kSegmentReadWrite); }
  Allocator opened(memory.data(), memory.size(), 0, 0, "", kSegmentExisting);
  // The size in the header, 1024, wins over the larger 4096 given to the constructor.
  EXPECT_EQ(opened.size(), 1024u);
  memory.SetWord(8, 0);  // a page size of 0 is never written
  Allocator zero_page(memory.data(), memory.size(), 0, 0, "", kSegmentExisting);
  EXPECT_TRUE(zero_page.IsCorrupt());
  EXPECT_EQ(zero_page.Allocate(8, 1), 0u);
}

TEST(PersistentMemoryAllocatorTest, IteratesInListingOrderOnce) {
  Segment memory(4096);
  Allocator allocator(memory.data(), memory.size(), 0, 0, "",
                      kSegmentReadWrite);
  const SegmentRef a = allocator.Allocate(8, 1);
  const SegmentRef b = allocator.Allocate(8, 2);
  const SegmentRef c = allocator.Allocate(8, 1);
  allocator.AddToIterableList(c);
  allocator.AddToIterableList(a);
  allocator.AddToIterableList(a);
  allocator.AddToIterableList(b);
  SegmentIterator iterator(&allocator);
  uint32_t type = 0;
  EXPECT_EQ(iterator.Next(&type), c);
  EXPECT_EQ(type, 1u);
  EXPECT_EQ(iterator.Next(&type), a);
  EXPECT_EQ(iterator.Next(&type), b);
  EXPECT_EQ(iterator.Next(&type), 0u);
  SegmentIterator matching(&allocator);
  EXPECT_EQ(matching.NextMatching(2), b);
  EXPECT_EQ(matching.NextMatching(2), 0u);
  EXPECT_FALSE(allocator.IsCorrupt());
}

TEST(PersistentMemoryAllocatorTest, StopsOnCycles) {
  Segment memory(1024);
  Allocator allocator(memory.data(), memory.size(), 0, 0, "",
                      kSegmentReadWrite);
  const SegmentRef a = allocator.Allocate(8, 1);
  const SegmentRef b = allocator.Allocate(8, 1);
  allocator.AddToIterableList(a);
  allocator.AddToIterableList(b);
  memory.SetWord(b + 12, a);  // b -> a -> b ...
  SegmentIterator iterator(&allocator);
  uint32_t type = 0;
  int returned = 0;
  while (iterator.Next(&type)) ++returned;
  // a at 64 and b at 88 leave the free pointer at 112; 112 / 24 = 4, and the test expects a, b, a,
  // b, a (five) before the iterator stops and the segment is marked corrupt.
  EXPECT_EQ(returned, static_cast<int>(allocator.free_pointer() / 24) + 1);
  EXPECT_TRUE(allocator.IsCorrupt());

  // Appending to a looping list gives up instead of chasing the tail.
  Segment other(1024);
  Allocator looping(other.data(), other.size(), 0, 0, "", kSegmentReadWrite);
  const SegmentRef x = looping.Allocate(8, 1);
  const SegmentRef y = looping.Allocate(8, 1);
  const SegmentRef z = looping.Allocate(8, 1);
  looping.AddToIterableList(x);
  looping.AddToIterableList(y);
  other.SetWord(y + 12, x);
  // The tail now names x, whose chain x, y, x never reaches the list head.
  other.SetWord(44, x);
  looping.AddToIterableList(z);
  EXPECT_TRUE(looping.IsCorrupt());
}

TEST(PersistentMemoryAllocatorTest, ChangesTypes) {
  Segment memory(1024);
  Allocator allocator(memory.data(), memory.size(), 0, 0, "",
                      kSegmentReadWrite);
  const SegmentRef ref = allocator.Allocate(16, 6);
  // The expected type 7 does not match the current 6, so nothing changes.
  EXPECT_FALSE(allocator.ChangeRecordType(ref, 5, 7, false));
  EXPECT_EQ(allocator.TypeOf(ref), 6u);
  ASSERT_TRUE(allocator.ChangeRecordType(ref, 7, 6, false));
  std::memset(allocator.GetRecordData(ref, 7, 16), 0xAB, 16);
  // clear zeroes the 0xAB bytes while the type goes from 7 to 5.
  EXPECT_TRUE(allocator.ChangeRecordType(ref, 5, 7, true));
  EXPECT_EQ(allocator.TypeOf(ref), 5u);
  const auto* data =
      static_cast<const char*>(allocator.GetRecordData(ref, 5, 16));
  EXPECT_EQ(std::string(data, 16), std::string(16, '\0'));
}

TEST(PersistentMemoryAllocatorTest, ConcurrentAllocationAndListing) {
  Segment memory(1 << 20);
  Allocator allocator(memory.data(), memory.size(), 0, 0, "",
                      kSegmentReadWrite);
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  test::RunThreads(kThreads, [&](int) {
    for (int i = 0; i < kEach; ++i) {
      // Data sizes cycle through 8 to 40; 2000 records of at most 56 bytes fit well within 1 MiB.
      const SegmentRef ref = allocator.Allocate(8 + (i % 5) * 8, 3);
      ASSERT_NE(ref, 0u);
      allocator.AddToIterableList(ref);
    }
  });
  SegmentIterator iterator(&allocator);
  uint32_t type = 0;
  int seen = 0;
  while (iterator.Next(&type)) ++seen;
  EXPECT_EQ(seen, kThreads * kEach);
  EXPECT_FALSE(allocator.IsCorrupt());
}

TEST(LazyPersistentAllocationTest, SharesOneRecordThroughTheSlot) {
  DumpCounter dumps;
  Segment memory(4096);
  Allocator allocator(memory.data(), memory.size(), 0, 0, "",
                      kSegmentReadWrite);
  std::atomic<SegmentRef> slot{0};
  LazyPersistentAllocation front(&allocator, &slot, 9, 32, 0);
  LazyPersistentAllocation back(&allocator, &slot, 9, 32, 16);
  // front, at offset 0, sees all 32 bytes; back, at offset 16, sees the last 16 of the same
  // record, which the first Get allocated and published in the slot.
  std::span<uint8_t> whole = front.Get();
  std::span<uint8_t> half = back.Get();
  ASSERT_EQ(whole.size(), 32u);
  ASSERT_EQ(half.size(), 16u);
  EXPECT_EQ(half.data(), whole.data() + 16);
  EXPECT_EQ(slot.load(), allocator.ReferenceOf(whole.data(), 9));

  // Racing first uses end in one record; the losers' records are type 0.
  std::atomic<SegmentRef> shared{0};
  std::vector<uint8_t*> seen(4);
  test::RunThreads(4, [&](int i) {
    seen[i] =
        LazyPersistentAllocation(&allocator, &shared, 9, 8, 0).Get().data();
  });
  for (uint8_t* data : seen) EXPECT_EQ(data, seen[0]);

  // A slot naming a record of another type yields nothing and one dump a
  // day.
  std::atomic<SegmentRef> wrong{allocator.Allocate(32, 4)};
  EXPECT_TRUE(
      LazyPersistentAllocation(&allocator, &wrong, 9, 32, 0).Get().empty());
  EXPECT_TRUE(
      LazyPersistentAllocation(&allocator, &wrong, 9, 32, 0).Get().empty());
  EXPECT_EQ(g_allocator_dumps, 1);
}

// --- A writer killed mid-flight, read back by another process. -------------

constexpr uint32_t kPatternType = 0x1234;
constexpr int kKilledExitCode = 77;

uint8_t PatternByte(SegmentRef ref, size_t i) {
  // Depends on the record's reference, so a byte in the wrong record shows: ref 64, byte 0 gives
  // 1984 mod 256 = 192.
  return static_cast<uint8_t>(ref * 31 + i);
}

std::unique_ptr<MemoryMappedFile> MapFile(const FilePath& path, size_t size,
                                          MemoryMappedFile::Access access) {
  // OPEN_ALWAYS creates the file on the first run; writing is asked for only when the mapping is
  // writable.
  uint32_t flags = File::FLAG_OPEN_ALWAYS | File::FLAG_READ;
  if (access != MemoryMappedFile::Access::ReadOnly) flags |= File::FLAG_WRITE;
  File file(path, flags);
  auto mapped = std::make_unique<MemoryMappedFile>();
  // A nonzero size maps the first size bytes, 0 the whole file; null when mapping fails.
  const bool ok =
      size ? mapped->InitializeWithRegion(std::move(file), {0, size}, access)
           : mapped->Initialize(std::move(file), access);
  return ok ? std::move(mapped) : nullptr;
}

// Writes records, histograms and samples until it is killed: by another
// thread at a random moment, or (argument "torn:") right after claiming
// space for a record whose header it never writes.
TEST(PersistentSegmentCrashTest, WriterChild) {
  if (!test::IsChildRun()) GTEST_SKIP();
  std::wstring argument = test::ChildArgument();
  const bool torn = argument.starts_with(L"torn:");
  // Strips the five characters of "torn:"; the rest is the file path.
  if (torn) argument = argument.substr(5);
  auto mapped = MapFile(FilePath(argument), 256 * 1024,
                        MemoryMappedFile::Access::ReadWriteExtend);
  ASSERT_TRUE(mapped);
  char* const base = reinterpret_cast<char*>(mapped->data());
  // max_size 0 uses the whole 256 KiB mapping; the name "crash" is what the parent later checks.
  SegmentHistogramStore store(std::make_unique<FileSegmentAllocator>(
      std::move(mapped), 0, 1, "crash", kSegmentReadWrite));
  PersistentMemoryAllocator* allocator = store.allocator();
  if (!torn) {
    // The kill comes 5 to 24 ms in (5 plus the process id mod 20), with the exit code the parent
    // expects.
    std::thread([] {
      ::Sleep(5 + GetCurrentProcessId() % 20);
      ::TerminateProcess(::GetCurrentProcess(), kKilledExitCode);
    }).detach();
  }
  std::vector<HistogramBase*> histograms;
  for (int i = 0;; ++i) {
    const size_t size = 8 + (i % 13) * 8;
    // Half the segment is left for the run that reads it back.
    const bool room = allocator->free_pointer() < 128 * 1024;
    if (const SegmentRef ref =
            room ? allocator->Allocate(size, kPatternType) : 0) {
      auto* data = static_cast<uint8_t*>(
          allocator->GetRecordData(ref, kPatternType, size));
      // The pattern is written before the record is listed, so any record a reader reaches through
      // the list already holds it.
      for (size_t b = 0; b < size; ++b) data[b] = PatternByte(ref, b);
      allocator->AddToIterableList(ref);
    }
    // Every seventh pass adds a committed histogram, up to 40.
    if (i % 7 == 0 && histograms.size() < 40) {
      SegmentRef ref = 0;
      const std::string name = "Crash.H" + std::to_string(histograms.size());
      const BucketLayout* layout = StatisticsRecorder::RegisterLayout(
          MakeExponentialLayout(1, 1000, 20));
      std::unique_ptr<HistogramBase> made = store.NewStoredHistogram(
          HISTOGRAM, name, HistogramNameHash(name), 1, 1000, layout, 0, &ref);
      if (made) {
        store.CommitStoredHistogram(ref, true);
        // Ownership is released to keep a raw pointer; the loop never ends, so the process leaves
        // only by being killed.
        histograms.push_back(made.release());
      }
    }
    for (HistogramBase* histogram : histograms) histogram->Add(i % 1500);
    if (torn && i == 200) {
      // Claim space the way an allocation does, then die before the header
      // is complete.
      auto* free_pointer = reinterpret_cast<std::atomic<uint32_t>*>(base + 40);
      // fetch_add on the free pointer at byte 40 claims 64 bytes at its old value; only the size
      // word is stored, no cookie, and the record is never listed.
      const uint32_t at = free_pointer->fetch_add(64);
      reinterpret_cast<std::atomic<uint32_t>*>(base + at)->store(64);
      ::TerminateProcess(::GetCurrentProcess(), kKilledExitCode);
    }
  }
}

TEST(PersistentSegmentCrashTest, SecondProcessReadsWhatAKilledOneWrote) {
  ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  for (const wchar_t* mode : {L"", L"torn:"}) {
    const FilePath path = dir.GetPath().AppendComponent(
        std::wstring(L"segment") + (*mode ? L"-torn" : L"") + L".pma");
    // Exit code 77 shows the child was killed rather than failing or finishing.
    ASSERT_EQ(test::RunChildTest("PersistentSegmentCrashTest.WriterChild",
                                 mode + path.value()),
              static_cast<DWORD>(kKilledExitCode));

    // Every listed record holds what the writer put there.
    auto mapped = MapFile(path, 0, MemoryMappedFile::Access::ReadWrite);
    ASSERT_TRUE(mapped);
    SegmentHistogramStore store(std::make_unique<FileSegmentAllocator>(
        std::move(mapped), 0, 0, "", kSegmentExisting));
    PersistentMemoryAllocator* allocator = store.allocator();
    // Neither the random kill nor the torn record counts as corruption.
    EXPECT_FALSE(allocator->IsCorrupt());
    EXPECT_EQ(allocator->SegmentName(), "crash");
    SegmentIterator iterator(allocator);
    uint32_t type = 0;
    size_t usable = 0;
    int records = 0;
    int histograms = 0;
    while (const SegmentRef ref = iterator.Next(&type, &usable)) {
      if (type == kPatternType) {
        auto* data = static_cast<const uint8_t*>(
            allocator->GetRecordData(ref, kPatternType, usable));
        ASSERT_TRUE(data);
        // Only the first 8 bytes are checked: every pattern record holds at least 8.
        for (size_t b = 0; b < 8; ++b) {
          ASSERT_EQ(data[b], PatternByte(ref, b)) << ref;
        }
        ++records;
      } else if (type == kHistogramRecordType) {
        std::unique_ptr<HistogramBase> histogram =
            store.LoadStoredHistogram(ref);
        ASSERT_TRUE(histogram);
        std::unique_ptr<SampleSet> samples = histogram->CopyAllSamples();
        // A kill between a bucket's count and the totals leaves the counts
        // one ahead at most.
        EXPECT_LE(samples->SumOfCounts() - samples->sample_count(), 1);
        ++histograms;
      }
    }
    EXPECT_GT(records, 0);
    EXPECT_GT(histograms, 0);
    EXPECT_FALSE(allocator->IsCorrupt());

    // The next run carries on where the killed one stopped.
    const SegmentRef more = allocator->Allocate(8, kPatternType);
    ASSERT_NE(more, 0u);
    allocator->AddToIterableList(more);
    // The exhausted iterator picks up the record listed after it ended.
    EXPECT_EQ(iterator.Next(&type), more);
    EXPECT_FALSE(allocator->IsCorrupt());
  }
}

}  // namespace
}  // namespace base
