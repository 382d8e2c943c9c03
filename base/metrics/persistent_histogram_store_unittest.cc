/*
 * Tests the segment-backed histogram store at two levels. The fixture tests build
 * SegmentHistogramStore objects over one block of memory, so a second store opened on the same
 * bytes reads back what the first wrote: record sizes, shared boundary records, refusal of damaged
 * records and abandoned records. Only one process-wide store may be installed per process, so each
 * of those cases runs as a child process that ends with TerminateProcess and its own exit code.
 * FilesRotateAcrossRuns launches the children in order over one temporary folder, then checks
 * their codes and the files they leave behind.
 */
#include "base/metrics/persistent_histogram_store.h"

#include <windows.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/metrics/bucket_layout.h"
#include "base/metrics/histogram.h"
#include "base/metrics/metrics_hashes.h"
#include "base/metrics/sample_set.h"
#include "base/metrics/sparse_histogram.h"
#include "base/metrics/statistics_recorder.h"
#include "base/test/child_process_test.h"
#include "base/utf_string_conversions.h"
#include "gtest/gtest.h"

namespace base {
namespace {

constexpr size_t kSegmentSize = 64 * 1024;

// A store over memory that outlives it, so that a second store can read
// what the first wrote.
class StoreTest : public testing::Test {
 protected:
  // kSegmentSize / 8 elements of uint64_t give 64 KiB of zeroed, 8-byte-aligned memory, which the
  // allocator constructor's alignment CHECK requires; it belongs to the fixture, so it outlives
  // every store opened over it.
  StoreTest() : memory_(kSegmentSize / 8) {}

  // Page size 0 makes the whole segment one page. kSegmentReadWrite initialises the blank memory,
  // and kSegmentExisting attaches to what an earlier store already wrote there.
  std::unique_ptr<SegmentHistogramStore> OpenStore(SegmentAccess access) {
    return std::make_unique<SegmentHistogramStore>(
        std::make_unique<PersistentMemoryAllocator>(
            memory_.data(), kSegmentSize, 0, 0, "store", access));
  }

  std::unique_ptr<HistogramBase> NewBucketed(SegmentHistogramStore* store,
                                             const std::string& name,
                                             SegmentRef* ref) {
    // Twelve exponential buckets over 1..500; the first test checks this layout back through
    // MatchesLayout(1, 500, 12).
    const BucketLayout* layout =
        StatisticsRecorder::RegisterLayout(MakeExponentialLayout(1, 500, 12));
    return store->NewStoredHistogram(HISTOGRAM, name, HistogramNameHash(name),
                                     1, 500, layout, HistogramBase::kUmaFlag,
                                     ref);
  }

  char* RecordData(SegmentHistogramStore* store, SegmentRef ref) {
    // 88 bytes is the usable size measured below for a three-character name; longer names only
    // enlarge the record, so the request fits every record these tests make.
    return static_cast<char*>(
        store->allocator()->GetRecordData(ref, kHistogramRecordType, 88));
  }

  std::vector<uint64_t> memory_;
};

TEST_F(StoreTest, StoresAndReloadsBucketedAndSparseHistograms) {
  auto writer = OpenStore(kSegmentReadWrite);
  SegmentRef ref = 0;
  std::unique_ptr<HistogramBase> histogram =
      NewBucketed(writer.get(), "Store.Bucketed", &ref);
  ASSERT_TRUE(histogram);
  EXPECT_TRUE(histogram->HasAllFlags(HistogramBase::kPersistentFlag |
                                     HistogramBase::kUmaFlag));
  // Three samples: 3 twice and 400 once, so the reader must see counts 2 and 1 and a sum of 3 + 3
  // + 400 = 406.
  histogram->Add(3);
  histogram->Add(3);
  histogram->Add(400);
  writer->CommitStoredHistogram(ref, true);

  SegmentRef sparse_ref = 0;
  std::unique_ptr<HistogramBase> sparse = writer->NewStoredHistogram(
      SPARSE_HISTOGRAM, "Store.Sparse", HistogramNameHash("Store.Sparse"), 0, 0,
      nullptr, 0, &sparse_ref);
  ASSERT_TRUE(sparse);
  sparse->Add(-7);
  sparse->Add(123456);
  writer->CommitStoredHistogram(sparse_ref, true);

  // Another reader of the same bytes rebuilds both with their samples.
  auto reader = OpenStore(kSegmentExisting);
  std::unique_ptr<HistogramBase> loaded = reader->LoadStoredHistogram(ref);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->name(), "Store.Bucketed");
  EXPECT_TRUE(loaded->MatchesLayout(1, 500, 12));
  std::unique_ptr<SampleSet> samples = loaded->CopyAllSamples();
  EXPECT_EQ(samples->CountOf(3), 2);
  EXPECT_EQ(samples->CountOf(400), 1);
  EXPECT_EQ(samples->sum(), 406);
  // Both histograms count in the same segment record rather than in copies, so one more 3 added
  // through the reader raises the writer's count from 2 to 3.
  loaded->Add(3);
  EXPECT_EQ(histogram->CopyAllSamples()->CountOf(3), 3);

  std::unique_ptr<HistogramBase> sparse_loaded =
      reader->LoadStoredHistogram(sparse_ref);
  ASSERT_TRUE(sparse_loaded);
  EXPECT_EQ(sparse_loaded->Kind(), SPARSE_HISTOGRAM);
  EXPECT_EQ(sparse_loaded->CopyAllSamples()->CountOf(123456), 1);
  EXPECT_EQ(sparse_loaded->CopyAllSamples()->CountOf(-7), 1);
}

TEST_F(StoreTest, RecordSizesAndSharedBoundaries) {
  auto store = OpenStore(kSegmentReadWrite);
  PersistentMemoryAllocator* allocator = store->allocator();
  SegmentRef first = 0;
  SegmentRef second = 0;
  ASSERT_TRUE(NewBucketed(store.get(), "abc", &first));
  // Taken after the first histogram has made the shared boundary record, so the next difference
  // holds only what the second histogram adds.
  const uint32_t after_first = allocator->free_pointer();
  ASSERT_TRUE(NewBucketed(store.get(), "abcdefghij", &second));
  size_t usable = 0;
  allocator->GetRecordData(first, kHistogramRecordType, 0, &usable);
  // "abc" plus its terminator is 4 bytes; a usable size of 88 leaves 84 before rounding up to a
  // multiple of 8.
  EXPECT_EQ(usable, 88u);
  allocator->GetRecordData(second, kHistogramRecordType, 0, &usable);
  // "abcdefghij" plus its terminator is 11 bytes, so 84 - 4 + 11 = 91, rounded up to 96.
  EXPECT_EQ(usable, 96u);  // 91 bytes, rounded up
  // No second boundary record: only the metadata record was added.
  EXPECT_EQ(allocator->free_pointer() - after_first, 96u + 16u);
  uint32_t first_bounds;
  uint32_t second_bounds;
  // Offset 20 of a metadata record holds the boundary record's reference.
  std::memcpy(&first_bounds, RecordData(store.get(), first) + 20, 4);
  std::memcpy(&second_bounds, RecordData(store.get(), second) + 20, 4);
  EXPECT_EQ(first_bounds, second_bounds);
  EXPECT_EQ(allocator->TypeOf(first_bounds), kBoundaryRecordType);
}

TEST_F(StoreTest, RefusesRecordsThatFailTheirChecks) {
  auto store = OpenStore(kSegmentReadWrite);
  struct Case {
    const char* what;
    void (*damage)(char* record, uint64_t hash);
  } cases[] = {
      {"no terminating zero",
       [](char* record, uint64_t) { std::memset(record + 80, 'x', 8); }},
      {"samples id is not the name's hash",
       [](char* record, uint64_t hash) {
         // XOR with 1 always yields a value different from the hash.
         const uint64_t other = hash ^ 1;
         std::memcpy(record + 32, &other, 8);
       }},
      {"reported id differs",
       [](char* record, uint64_t hash) {
         const uint64_t other = hash + 1;
         std::memcpy(record + 56, &other, 8);
       }},
      {"unknown kind", [](char* record, uint64_t) { record[0] = 9; }},
      {"boundary reference elsewhere",
       [](char* record, uint64_t) { std::memset(record + 20, 0, 4); }},
      {"bucket count beyond the boundaries",
       [](char* record, uint64_t) { record[16] = 100; }},
      {"checksum", [](char* record, uint64_t) { record[24] ^= 1; }},
      {"counts reference to a non-counts record",
       [](char* record, uint64_t) {
         // Offset 64 is not a counts record, so the type check on the counts reference must fail.
         const uint32_t ref = 64;
         std::memcpy(record + 28, &ref, 4);
       }},
  };
  // A fresh name per case makes each damage fall on a new record, never on one an earlier case
  // already damaged.
  int index = 0;
  for (const Case& c : cases) {
    const std::string name = "Refused" + std::to_string(index++);
    SegmentRef ref = 0;
    ASSERT_TRUE(NewBucketed(store.get(), name, &ref));
    // Loading before the damage shows the record was valid, so the failure afterwards comes from
    // the damage alone.
    ASSERT_TRUE(store->LoadStoredHistogram(ref)) << c.what;
    c.damage(RecordData(store.get(), ref), HistogramNameHash(name));
    EXPECT_FALSE(store->LoadStoredHistogram(ref)) << c.what;
  }

  // A layout that does not reach the largest sample would leave recorded
  // values without a bucket, even with a matching checksum.
  {
    SegmentRef ref = 0;
    ASSERT_TRUE(NewBucketed(store.get(), "ShortLayout", &ref));
    char* record = RecordData(store.get(), ref);
    uint32_t bounds_ref;
    std::memcpy(&bounds_ref, record + 20, 4);
    // Twelve buckets take 13 boundaries, so the record must hold at least 13 int32 values.
    auto* bounds = static_cast<int32_t*>(store->allocator()->GetRecordData(
        bounds_ref, kBoundaryRecordType, 13 * 4));
    ASSERT_TRUE(bounds);
    bounds[12] = kSampleValueMax - 1;
    const uint32_t checksum = BucketLayoutChecksum({bounds, 13});
    // The checksum is recomputed over the changed boundaries, so only the range check can refuse
    // this record.
    std::memcpy(record + 24, &checksum, 4);
    EXPECT_FALSE(store->LoadStoredHistogram(ref));
  }

  // Sparse records accept a reported id of hash + 1, not hash + 2.
  for (uint64_t delta : {0, 1, 2}) {
    SegmentRef ref = 0;
    const std::string name = "Sparse" + std::to_string(delta);
    ASSERT_TRUE(store->NewStoredHistogram(SPARSE_HISTOGRAM, name,
                                          HistogramNameHash(name), 0, 0,
                                          nullptr, 0, &ref));
    const uint64_t reported = HistogramNameHash(name) + delta;
    std::memcpy(RecordData(store.get(), ref) + 56, &reported, 8);
    // Deltas 0 and 1 must load; delta 2 must be refused.
    EXPECT_EQ(store->LoadStoredHistogram(ref) != nullptr, delta < 2) << delta;
  }
}

TEST_F(StoreTest, AbandonedRecordsAreNeverListed) {
  auto store = OpenStore(kSegmentReadWrite);
  SegmentRef kept = 0;
  SegmentRef lost = 0;
  ASSERT_TRUE(NewBucketed(store.get(), "Kept", &kept));
  ASSERT_TRUE(NewBucketed(store.get(), "Lost", &lost));
  store->CommitStoredHistogram(kept, true);
  store->CommitStoredHistogram(lost, false);
  // Abandoning sets the record's type to 0, so it no longer matches kHistogramRecordType.
  EXPECT_EQ(store->allocator()->TypeOf(lost), 0u);
  SegmentIterator iterator(store->allocator());
  // The iterator yields the kept record and then 0: the abandoned one never joins the list.
  EXPECT_EQ(iterator.NextMatching(kHistogramRecordType), kept);
  EXPECT_EQ(iterator.NextMatching(kHistogramRecordType), 0u);
}

// --- The process-wide store: one per process, so each case is a child. ---

std::wstring Folder() { return test::ChildArgument(); }

TEST(ProcessHistogramStoreTest, RotatingChild) {
  // Skipped unless launched as a child, so a normal test run never installs a process-wide store.
  if (!test::IsChildRun()) GTEST_SKIP();
  const FilePath folder(Folder());
  ASSERT_TRUE(ProcessHistogramStore::OpenRotatingFileStore(folder, 1 << 20, 0,
                                                           "CrashkitMetrics"));
  ProcessHistogramStore* store = ProcessHistogramStore::Current();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->StoreFilePath().BaseName().value(),
            L"CrashkitMetrics-active.pma");
  // The factory now makes histograms in the file; those of an earlier run
  // of the same segment are found by lookups.
  HistogramBase* histogram =
      Histogram::FactoryGet("Rotating.Runs", 1, 100, 10, 0);
  EXPECT_TRUE(histogram->HasAllFlags(HistogramBase::kPersistentFlag));
  histogram->Add(1);
  HistogramBase* sparse = SparseHistogram::GetOrCreate("Rotating.Sparse", 0);
  EXPECT_TRUE(sparse->HasAllFlags(HistogramBase::kPersistentFlag));
  sparse->Add(77);
  // The whole segment is flushed to the file before the abrupt exit. The exit code 0x51 is reached
  // only when every assertion passed, because a failing ASSERT returns from the test before this
  // point.
  store->allocator()->FlushPartial(store->allocator()->size(), true);
  ::TerminateProcess(::GetCurrentProcess(), 0x51);
}

TEST(ProcessHistogramStoreTest, ImportChild) {
  if (!test::IsChildRun()) GTEST_SKIP();
  // Maps the previous run's file as this run's store and finds its
  // histograms through the recorder.
  ASSERT_TRUE(ProcessHistogramStore::OpenFileStore(
      FilePath(Folder()).AppendComponent(L"CrashkitMetrics.pma"), 1 << 20, 0,
      "", false));
  // The lookup first imports histograms the mapped file already holds, so those from the earlier
  // run are found.
  HistogramBase* found =
      StatisticsRecorder::LookUpHistogram(HistogramNameHash("Rotating.Runs"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->CopyAllSamples()->CountOf(1), 1);
  HistogramBase* sparse =
      StatisticsRecorder::LookUpHistogram(HistogramNameHash("Rotating.Sparse"));
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->CopyAllSamples()->CountOf(77), 1);
  ::TerminateProcess(::GetCurrentProcess(), 0x52);
}

TEST(ProcessHistogramStoreTest, SecondInstallChild) {
  if (!test::IsChildRun()) GTEST_SKIP();
  const FilePath folder(Folder());
  ASSERT_TRUE(ProcessHistogramStore::OpenFileStore(
      folder.AppendComponent(L"a.pma"), 4096, 0, "", false));
  // The second install stops the process, so TerminateProcess with 0x53 never runs; the parent
  // expects any other code.
  ProcessHistogramStore::OpenFileStore(folder.AppendComponent(L"b.pma"), 4096,
                                       0, "", false);
  ::TerminateProcess(::GetCurrentProcess(), 0x53);
}

TEST(ProcessHistogramStoreTest, BadSpareChild) {
  if (!test::IsChildRun()) GTEST_SKIP();
  // Exit code 0x54 means the open failed and no store was installed; any other outcome exits with
  // 0x60.
  const bool opened = ProcessHistogramStore::OpenRotatingFileStore(
      FilePath(Folder()), 1 << 20, 0, "Odd");
  ::TerminateProcess(::GetCurrentProcess(),
                     opened || ProcessHistogramStore::Current() ? 0x60 : 0x54);
}

TEST(ProcessHistogramStoreTest, FilesRotateAcrossRuns) {
  ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  const FilePath folder = dir.GetPath();
  const std::wstring argument = folder.value();
  ASSERT_EQ(
      test::RunChildTest("ProcessHistogramStoreTest.RotatingChild", argument),
      0x51u);
  // The active file is created at the requested 1 MiB.
  EXPECT_EQ(GetFileSizeOptional(
                folder.AppendComponent(L"CrashkitMetrics-active.pma")),
            1 << 20);
  // The second run rotates: the first run's active file becomes the base file.
  ASSERT_EQ(
      test::RunChildTest("ProcessHistogramStoreTest.RotatingChild", argument),
      0x51u);
  // The first run's file is now the base file; a new active one exists.
  EXPECT_TRUE(PathExists(folder.AppendComponent(L"CrashkitMetrics.pma")));
  EXPECT_TRUE(
      PathExists(folder.AppendComponent(L"CrashkitMetrics-active.pma")));
  // ImportChild reads the first run's file, which holds exactly one sample of 1 and one of 77.
  EXPECT_EQ(
      test::RunChildTest("ProcessHistogramStoreTest.ImportChild", argument),
      0x52u);

  // The second install must stop that child before it reaches its own exit code.
  EXPECT_NE(test::RunChildTest("ProcessHistogramStoreTest.SecondInstallChild",
                               argument),
            0x53u);

  // A spare of 100 bytes is moved into place but not used, and kept.
  ASSERT_TRUE(WriteFile(folder.AppendComponent(L"Odd-spare.pma"),
                        std::string(100, '\0')));
  EXPECT_EQ(
      test::RunChildTest("ProcessHistogramStoreTest.BadSpareChild", argument),
      0x54u);
  // Still 100 bytes after the child: the spare was renamed to the active name but neither grown
  // nor replaced.
  EXPECT_EQ(GetFileSizeOptional(folder.AppendComponent(L"Odd-active.pma")),
            100);
}

}  // namespace
}  // namespace base
