/*
 * Tests the bucketed and sparse histograms, their factory, the statistics recorder, the one-call
 * recording functions and the text form. All tests share one process-wide recorder that never
 * forgets a histogram, so each test uses names of its own and reads report counts as totals that
 * only it has raised. The helpers read the sparse report histograms that the factory records into,
 * keyed by the low 32 bits of a name's hash. The exit-dump test reruns itself in a child process
 * so that it starts from an empty recorder.
 */
#include "base/metrics/histogram.h"

#include <memory>
#include <string>
#include <vector>

#include "base/at_exit.h"
#include "base/debug/dump_without_crashing.h"
#include "base/logging.h"
#include "base/metrics/dummy_histogram.h"
#include "base/metrics/histogram_functions.h"
#include "base/metrics/metrics_hashes.h"
#include "base/metrics/sample_map.h"
#include "base/metrics/serial_buffer.h"
#include "base/metrics/sparse_histogram.h"
#include "base/metrics/statistics_recorder.h"
#include "base/test/child_process_test.h"
#include "base/test/dump_throttle.h"
#include "base/test/run_threads.h"
#include "base/time/time.h"
#include "gtest/gtest.h"

namespace base {
namespace {

constexpr int32_t kUma = HistogramBase::kUmaFlag;

// Samples of `name`'s hash recorded so far in one of the report
// histograms.
int32_t ReportsOf(const char* report, std::string_view name) {
  // The report histograms are sparse, so asking for one by name returns the same object the
  // factory records into.
  HistogramBase* histogram = SparseHistogram::GetOrCreate(report, kUma);
  // Report keys are the 64-bit name hash cut to its low 32 bits and then read as signed. The
  // lookup must apply the same two casts or it finds nothing.
  return histogram->CopyAllSamples()->CountOf(
      static_cast<int32_t>(static_cast<uint32_t>(HistogramNameHash(name))));
}

int32_t MismatchesOf(std::string_view name) {
  return ReportsOf("Histogram.MismatchedConstructionArguments", name);
}

std::vector<int32_t> BoundariesOf(HistogramBase* histogram) {
  // The static cast assumes a bucketed histogram. Passing the dummy or a sparse histogram would
  // read a layout that is not there.
  return static_cast<Histogram*>(histogram)->layout().boundaries();
}

TEST(HistogramTest, RecordsSnapshotsAndDeltas) {
  HistogramBase* histogram =
      Histogram::FactoryGet("HistogramTest.Deltas", 1, 1000, 50, kUma);
  ASSERT_EQ(histogram->Kind(), HISTOGRAM);
  // RecordClamped turns -5 into 0 and kSampleValueMax into kSampleValueMax - 1, and AddBool(true)
  // adds a 1. The sum is therefore 0 + (kSampleValueMax - 1) + 1.
  histogram->Add(-5);
  histogram->Add(kSampleValueMax);
  histogram->AddBool(true);
  std::unique_ptr<SampleSet> all = histogram->CopyAllSamples();
  EXPECT_EQ(all->CountOf(0), 1);
  EXPECT_EQ(all->CountOf(kSampleValueMax - 1), 1);
  EXPECT_EQ(all->sum(), int64_t{kSampleValueMax} - 1 + 1);

  // TakeDelta moves all three samples from pending into reported. Pending is then empty, but
  // CopyAllSamples still counts them through reported.
  std::unique_ptr<SampleSet> delta = histogram->TakeDelta();
  EXPECT_EQ(delta->SumOfCounts(), 3);
  EXPECT_EQ(histogram->CopyPendingSamples()->SumOfCounts(), 0);
  EXPECT_EQ(histogram->CopyAllSamples()->SumOfCounts(), 3);

  histogram->Add(7);
  histogram->AddMany(8, 1);
  EXPECT_EQ(histogram->CopyAllSamples()->SumOfCounts(), 5);
  // TakeFinalDelta only copies, so the two newest samples remain pending.
  std::unique_ptr<SampleSet> last = histogram->TakeFinalDelta();
  EXPECT_EQ(last->SumOfCounts(), 2);
  EXPECT_EQ(histogram->CopyPendingSamples()->SumOfCounts(), 2);

  // Marking a copy as reported moves it from pending to reported.
  std::unique_ptr<SampleSet> pending = histogram->CopyPendingSamples();
  // MarkReported subtracts the copy from pending and adds it to reported. The total stays at 5.
  histogram->MarkReported(*pending);
  EXPECT_EQ(histogram->CopyPendingSamples()->SumOfCounts(), 0);
  EXPECT_EQ(histogram->CopyAllSamples()->SumOfCounts(), 5);

  // Merging the same copy back adds to pending only. Pending returns to 2 while reported keeps 5,
  // so CopyAllSamples would now count 7.
  EXPECT_TRUE(histogram->MergeSamples(*pending));
  EXPECT_EQ(histogram->CopyPendingSamples()->SumOfCounts(), 2);
}

TEST(HistogramTest, TimesFlagsAndLongNames) {
  HistogramBase* histogram =
      Histogram::FactoryGet("HistogramTest.Times", 1, 100000, 50, kUma);
  // 2999 us truncates to 2 ms. Max becomes the int32 maximum, which RecordClamped lowers to
  // kSampleValueMax - 1. -1500 us becomes -1 ms, which is raised to 0.
  histogram->AddTimeMilliseconds(TimeDelta::FromMicroseconds(2999));
  histogram->AddTimeMilliseconds(TimeDelta::Max());
  histogram->AddTimeMilliseconds(TimeDelta::FromMicroseconds(-1500));
  std::unique_ptr<SampleSet> samples = histogram->CopyAllSamples();
  EXPECT_EQ(samples->CountOf(2), 1);
  EXPECT_EQ(samples->CountOf(kSampleValueMax - 1), 1);
  EXPECT_EQ(samples->CountOf(0), 1);

  EXPECT_TRUE(histogram->HasAllFlags(kUma));
  EXPECT_FALSE(histogram->HasAllFlags(HistogramBase::kPersistentFlag));
  // AddFlags ORs the bits in, so the UMA bit 0x1 set at creation survives and 0x81 is fully
  // present.
  histogram->AddFlags(0x80);
  EXPECT_TRUE(histogram->HasAllFlags(0x81));

  // The extra 70000 characters push the name past the 16-bit length. The factory still succeeds,
  // and the stored view keeps only the first 65535 characters.
  const std::string long_name = "HistogramTest.Long" + std::string(70000, 'x');
  HistogramBase* named = Histogram::FactoryGet(long_name, 1, 10, 5, kUma);
  EXPECT_EQ(named->name().size(), 65535u);
  EXPECT_EQ(named->name(), std::string_view(long_name).substr(0, 65535));
}

TEST(HistogramTest, LayoutDictMatchesLayoutAndWriteLayout) {
  auto* histogram = static_cast<Histogram*>(
      Histogram::FactoryGet("HistogramTest.Layout", 1, 1000, 50, kUma));
  // LayoutDict reports the declared range and bucket count, not the computed boundaries.
  const ValueDict dict = histogram->LayoutDict();
  EXPECT_EQ(*dict.FindString("type"), "HISTOGRAM");
  EXPECT_EQ(dict.FindInt("min"), 1);
  EXPECT_EQ(dict.FindInt("max"), 1000);
  EXPECT_EQ(dict.FindInt("bucket_count"), 50);
  EXPECT_TRUE(histogram->MatchesLayout(1, 1000, 50));
  EXPECT_FALSE(histogram->MatchesLayout(1, 1000, 51));
  EXPECT_FALSE(histogram->MatchesLayout(2, 1000, 50));
  EXPECT_EQ(histogram->NumBuckets(), 50u);
  // With 50 buckets there are 51 boundaries, so index 50 is the upper end of the overflow bucket.
  EXPECT_EQ(histogram->BucketBoundary(50), kSampleValueMax);

  // An exponential layout serializes as name, flags, minimum, maximum, bucket count and layout
  // checksum, with nothing after them, so remaining() must be 0.
  SerialWriter writer;
  histogram->WriteLayout(writer);
  SerialReader reader(writer.data());
  std::string_view name;
  int32_t flags, minimum, maximum;
  uint32_t buckets, checksum;
  ASSERT_TRUE(reader.ReadString(&name));
  ASSERT_TRUE(reader.ReadInt(&flags));
  ASSERT_TRUE(reader.ReadInt(&minimum));
  ASSERT_TRUE(reader.ReadInt(&maximum));
  ASSERT_TRUE(reader.ReadUInt32(&buckets));
  ASSERT_TRUE(reader.ReadUInt32(&checksum));
  EXPECT_EQ(name, "HistogramTest.Layout");
  EXPECT_EQ(flags, kUma);
  EXPECT_EQ(minimum, 1);
  EXPECT_EQ(maximum, 1000);
  EXPECT_EQ(buckets, 50u);
  EXPECT_EQ(checksum, histogram->layout().checksum());
  EXPECT_EQ(reader.remaining(), 0u);
}

TEST(HistogramTest, CustomHistogramCarriesItsBoundaries) {
  // A custom layout comes from a stored boundary array.
  const int32_t stored[] = {0, 3, 17, 40, kSampleValueMax};
  const BucketLayout* layout =
      StatisticsRecorder::RegisterLayout(BucketLayout::FromBoundaries(stored));
  // The histogram keeps only a view of its name, so the name must be interned to outlive it.
  const std::string_view name = InternHistogramName("HistogramTest.Custom");
  std::unique_ptr<HistogramBase> custom =
      HistogramOnHeap(CUSTOM_HISTOGRAM, name, HistogramNameHash(name), layout);
  EXPECT_EQ(custom->Kind(), CUSTOM_HISTOGRAM);
  custom->Add(20);
  EXPECT_EQ(custom->CopyAllSamples()->CountOf(39), 1);
  SerialWriter writer;
  custom->WriteLayout(writer);
  SerialReader reader(writer.data());
  std::string_view text;
  int32_t value;
  ASSERT_TRUE(reader.ReadString(&text));
  // Skips the five integers that follow the name. The custom writer then appends only the inner
  // boundaries, leaving out the outer 0 and kSampleValueMax.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(reader.ReadInt(&value));
  std::vector<int32_t> inner;
  while (reader.ReadInt(&value)) inner.push_back(value);
  EXPECT_EQ(inner, (std::vector<int32_t>{3, 17, 40}));
}

TEST(HistogramTest, CheckCorruption) {
  HistogramBase* histogram =
      Histogram::FactoryGet("HistogramTest.Corruption", 1, 100, 10, kUma);
  std::unique_ptr<SampleSet> samples = histogram->CopyAllSamples();
  // The copy gains 10 samples of value 3, and then its stored sample count is shifted. A shift of
  // 5 either way still passes, while 6 sets the high or the low count bit.
  const struct {
    int32_t extra_count;
    uint32_t result;
  } cases[] = {{5, 0},
               {6, HistogramBase::kCountHighError},
               {-5, 0},
               {-6, HistogramBase::kCountLowError}};
  for (const auto& c : cases) {
    std::unique_ptr<SampleSet> copy = histogram->CopyAllSamples();
    // Only the copy is changed. CheckCorruption judges the set it is given against the histogram's
    // layout.
    copy->Record(3, 10);
    copy->header().sample_count.fetch_add(c.extra_count);
    EXPECT_EQ(histogram->CheckCorruption(*copy), c.result) << c.extra_count;
  }

  // Damaged layouts: out of order, and a checksum that no longer matches.
  const int32_t stored[] = {0, 5, 9, kSampleValueMax};
  // The registered layout is written through a const_cast so that the test can damage it in place.
  BucketLayout* layout = BucketLayout::FromBoundaries(stored);
  layout =
      const_cast<BucketLayout*>(StatisticsRecorder::RegisterLayout(layout));
  const std::string_view name = InternHistogramName("HistogramTest.Damaged");
  std::unique_ptr<HistogramBase> damaged =
      HistogramOnHeap(HISTOGRAM, name, HistogramNameHash(name), layout);
  std::unique_ptr<SampleSet> none = damaged->CopyAllSamples();
  EXPECT_EQ(damaged->CheckCorruption(*none), 0u);
  // A boundary of 4 at index 2 falls below the 5 at index 1, and it also changes the values the
  // checksum was taken over, so both bits are set.
  layout->set_boundary(2, 4);
  EXPECT_EQ(damaged->CheckCorruption(*none),
            uint32_t{HistogramBase::kBucketOrderError |
                     HistogramBase::kRangeChecksumError});
  // The layout stays registered for the rest of the process, so its original value is restored.
  layout->set_boundary(2, 9);
}

TEST(HistogramFactoryTest, SameNameSameHistogramOrDummy) {
  const char kName[] = "HistogramFactoryTest.Same";
  HistogramBase* first = Histogram::FactoryGet(kName, 1, 1000, 50, kUma);
  // All three entry points resolve the same name hash, so they return the same object that the
  // recorder holds.
  EXPECT_EQ(Histogram::GetOrCreate(kName, 1, 1000, 50, kUma), first);
  EXPECT_EQ(Histogram::GetOrCreateFromString(kName, 1, 1000, 50, kUma), first);
  EXPECT_EQ(StatisticsRecorder::LookUpHistogram(HistogramNameHash(kName)),
            first);

  EXPECT_EQ(MismatchesOf(kName), 0);
  // A different bucket count, a different bucketed kind and a sparse request each count one
  // mismatch, which brings the total to 3.
  EXPECT_EQ(Histogram::FactoryGet(kName, 1, 1000, 51, kUma),
            DummyHistogram::Instance());
  EXPECT_EQ(MismatchesOf(kName), 1);
  EXPECT_EQ(LinearHistogram::FactoryGet(kName, 1, 1000, 50, kUma),
            DummyHistogram::Instance());
  EXPECT_EQ(SparseHistogram::GetOrCreate(kName, kUma),
            DummyHistogram::Instance());
  EXPECT_EQ(MismatchesOf(kName), 3);
  // The existing histogram keeps working for its own callers.
  EXPECT_EQ(Histogram::FactoryGet(kName, 1, 1000, 50, kUma), first);
}

// Counts the calls that reach the installed dump function, so each rejected request can be checked
// for exactly one dump.
std::atomic<int> g_histogram_dumps{0};
void CountHistogramDump() { g_histogram_dumps.fetch_add(1); }

TEST(HistogramFactoryTest, BadArgumentsGetTheDummy) {
  debug::InstallDumpFunction(&CountHistogramDump);
  // Each case is an argument set the factory rejects. None of them may register a histogram, and
  // each must be reported once and dumped once.
  const struct {
    const char* name;
    int32_t minimum;
    int32_t maximum;
    size_t buckets;
  } cases[] = {
      {"HistogramFactoryTest.RangeSwapped", 10, 5, 50},
      {"HistogramFactoryTest.MinMaxSame", 5, 5, 50},
      {"HistogramFactoryTest.MinMaxCount", 1, 100, 2},
      {"HistogramFactoryTest.InvalidMax", 1, 10, 50},
      {"HistogramFactoryTest.TooMany", 1, 100000, 2000},
  };
  for (const auto& c : cases) {
    // Clearing the throttle before each case keeps an earlier dump from suppressing this one.
    debug::ClearDumpThrottleForTesting();
    const int dumps = g_histogram_dumps.load();
    EXPECT_EQ(
        Histogram::FactoryGet(c.name, c.minimum, c.maximum, c.buckets, kUma),
        DummyHistogram::Instance())
        << c.name;
    EXPECT_EQ(ReportsOf("Histogram.BadConstructionArguments", c.name), 1)
        << c.name;
    EXPECT_EQ(g_histogram_dumps.load(), dumps + 1) << c.name;
    // A rejected request leaves its name free in the recorder.
    EXPECT_EQ(StatisticsRecorder::LookUpHistogram(HistogramNameHash(c.name)),
              nullptr);
  }
  debug::InstallDumpFunction(nullptr);
  // The oversized request is also counted in its own report, separate from the bad-argument
  // report.
  EXPECT_EQ(ReportsOf("Histogram.TooManyBuckets.1000",
                      "HistogramFactoryTest.TooMany"),
            1);

  // Names of use counters may have any number of buckets.
  const char kCounter[] = "Vornic.UseCounter.HistogramFactoryTest";
  // This name is exempt from the bucket limit, so it gets all 2000 buckets. It is still counted
  // once in the too-many-buckets report, but not as a bad argument.
  HistogramBase* counter = Histogram::FactoryGet(kCounter, 1, 5000, 2000, kUma);
  EXPECT_NE(counter, DummyHistogram::Instance());
  EXPECT_EQ(static_cast<Histogram*>(counter)->NumBuckets(), 2000u);
  EXPECT_EQ(ReportsOf("Histogram.TooManyBuckets.1000", kCounter), 1);
  EXPECT_EQ(ReportsOf("Histogram.BadConstructionArguments", kCounter), 0);

  // A minimum of 0 is silently raised to 1.
  auto* raised = static_cast<Histogram*>(
      Histogram::FactoryGet("HistogramFactoryTest.Zero", 0, 1000, 50, kUma));
  // declared_min reads boundary 1, so it shows the minimum after the raise to 1.
  EXPECT_EQ(raised->declared_min(), 1);
  EXPECT_EQ(ReportsOf("Histogram.BadConstructionArguments",
                      "HistogramFactoryTest.Zero"),
            0);
}

TEST(HistogramFactoryTest, LinearBooleanAndTimeRequests) {
  // Unlike the exponential request with minimum equal to maximum, a linear request for 1 .. 1 with
  // 2 buckets succeeds. Its boundaries are 0, 1, 2 and the overflow end.
  HistogramBase* single =
      LinearHistogram::FactoryGet("HistogramFactoryTest.Single", 1, 1, 2, kUma);
  ASSERT_EQ(single->Kind(), LINEAR_HISTOGRAM);
  EXPECT_EQ(BoundariesOf(single),
            (std::vector<int32_t>{0, 1, 2, kSampleValueMax}));

  // Ten buckets over 1 .. 9 give each integer its own bucket, plus 0 and the overflow bucket.
  HistogramBase* identity = LinearHistogram::GetOrCreate(
      "HistogramFactoryTest.Identity", 1, 9, 10, kUma);
  EXPECT_EQ(
      BoundariesOf(identity),
      (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, kSampleValueMax}));

  HistogramBase* boolean =
      BooleanHistogram::GetOrCreate("HistogramFactoryTest.Bool", kUma);
  ASSERT_EQ(boolean->Kind(), BOOLEAN_HISTOGRAM);
  boolean->AddBool(true);
  boolean->AddBool(false);
  // 5 lands in the third bucket, which starts at 2 and holds every larger value.
  boolean->Add(5);
  std::unique_ptr<SampleSet> samples = boolean->CopyAllSamples();
  EXPECT_EQ(samples->CountOf(0), 1);
  EXPECT_EQ(samples->CountOf(1), 1);
  EXPECT_EQ(samples->CountOf(2), 1);
  EXPECT_EQ(BooleanHistogram::GetOrCreateFromString(
                std::string("HistogramFactoryTest.Bool"), kUma),
            boolean);

  HistogramBase* times = Histogram::GetOrCreateTime(
      "HistogramFactoryTest.Time", TimeDelta::FromMicroseconds(1999),
      TimeDelta::FromSeconds(10), 50, kUma);
  // The 1999 us minimum truncates to 1 ms and 10 s becomes 10000 ms, so the stored layout is 1 ..
  // 10000 with 50 buckets.
  EXPECT_TRUE(times->MatchesLayout(1, 10000, 50));
}

TEST(HistogramFactoryTest, RacingCreatorsGetOneHistogram) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 5; ++round) {
    const std::string name =
        "HistogramFactoryTest.Race" + std::to_string(round);
    std::vector<HistogramBase*> got(kThreads);
    // Eight threads create and record at the same moment. All of them must receive the one
    // registered histogram, none may get the dummy, and every sample must be counted.
    test::RunThreads(kThreads, [&](int i) {
      got[i] = Histogram::FactoryGet(name, 1, 100, 20, kUma);
      got[i]->Add(i);
    });
    for (HistogramBase* histogram : got) {
      EXPECT_EQ(histogram, got[0]);
    }
    EXPECT_NE(got[0], DummyHistogram::Instance());
    EXPECT_EQ(got[0]->CopyAllSamples()->SumOfCounts(), kThreads);
  }
}

TEST(StatisticsRecorderTest, RegistersOncePerNameAndLayout) {
  const std::string_view name = InternHistogramName("RecorderTest.Twice");
  const BucketLayout* layout =
      StatisticsRecorder::RegisterLayout(MakeExponentialLayout(1, 100, 10));
  EXPECT_EQ(
      StatisticsRecorder::RegisterLayout(MakeExponentialLayout(1, 100, 10)),
      layout);
  const uint64_t hash = HistogramNameHash(name);
  // Two distinct objects share one name and hash, which tests how registration resolves the
  // duplicate.
  HistogramBase* first =
      HistogramOnHeap(HISTOGRAM, name, hash, layout).release();
  HistogramBase* second =
      HistogramOnHeap(HISTOGRAM, name, hash, layout).release();
  const size_t count = StatisticsRecorder::HistogramCount();
  EXPECT_EQ(StatisticsRecorder::RegisterHistogram(first), first);
  // Registering under a hash that is already taken returns the first object, and registering the
  // first one again changes nothing. Either way the recorder gains exactly one histogram.
  EXPECT_EQ(StatisticsRecorder::RegisterHistogram(second), first);
  EXPECT_EQ(StatisticsRecorder::RegisterHistogram(first), first);
  EXPECT_EQ(StatisticsRecorder::HistogramCount(), count + 1);
  EXPECT_EQ(StatisticsRecorder::LookUpHistogram(hash), first);

  const std::vector<const BucketLayout*> layouts =
      StatisticsRecorder::ListLayouts();
  EXPECT_EQ(std::count(layouts.begin(), layouts.end(), layout), 1);
}

TEST(StatisticsRecorderTest, ListsByFlags) {
  HistogramBase* marked =
      Histogram::FactoryGet("RecorderTest.Marked", 1, 100, 10, kUma);
  marked->AddFlags(0x80);
  HistogramBase* persistent =
      Histogram::FactoryGet("RecorderTest.Persistent", 1, 100, 10, kUma);
  persistent->AddFlags(HistogramBase::kPersistentFlag);
  auto contains = [](const std::vector<HistogramBase*>& list,
                     HistogramBase* histogram) {
    return std::find(list.begin(), list.end(), histogram) != list.end();
  };
  // As these expectations show, the first argument keeps persistent histograms when true, and the
  // second is a flag mask whose holders are left out.
  const auto all = StatisticsRecorder::ListHistograms(true, 0);
  EXPECT_TRUE(contains(all, marked));
  EXPECT_TRUE(contains(all, persistent));
  const auto no_persistent = StatisticsRecorder::ListHistograms(false, 0);
  EXPECT_TRUE(contains(no_persistent, marked));
  EXPECT_FALSE(contains(no_persistent, persistent));
  const auto unmarked = StatisticsRecorder::ListHistograms(true, 0x80);
  EXPECT_FALSE(contains(unmarked, marked));
  EXPECT_TRUE(contains(unmarked, persistent));
}

TEST(StatisticsRecorderTest, WriteAllAsTextSortsAndFilters) {
  HistogramBase* b = Histogram::FactoryGet("WriteAll_B.x", 1, 100, 10, kUma);
  HistogramBase* ay = Histogram::FactoryGet("WriteAll_A.y", 1, 100, 10, kUma);
  HistogramBase* a = Histogram::FactoryGet("WriteAll_A", 1, 100, 10, kUma);
  b->Add(1);
  ay->Add(2);
  a->Add(3);
  // The query keeps WriteAll_A and WriteAll_A.y but drops WriteAll_B.x. Output is sorted by name,
  // and each text is followed by an empty line.
  std::string expected = "Collections of histograms for WriteAll_A\n";
  a->WriteText(&expected);
  expected += "\n";
  ay->WriteText(&expected);
  expected += "\n";
  std::string text;
  StatisticsRecorder::WriteAllAsText("WriteAll_A", &text);
  EXPECT_EQ(text, expected);

  std::string everything;
  StatisticsRecorder::WriteAllAsText("", &everything);
  // An empty query lists every histogram under a different heading.
  EXPECT_EQ(everything.rfind("Collections of all histograms\n", 0), 0u);
  EXPECT_NE(everything.find("Histogram: WriteAll_B.x recorded"),
            std::string::npos);
}

std::vector<std::string>* g_exit_lines = nullptr;
// Collects log lines only while g_exit_lines points at a vector.
bool CaptureExitLine(logging::LogSeverity, const char*, int, size_t,
                     const std::string& line) {
  if (g_exit_lines) g_exit_lines->push_back(line);
  return true;
}

// In a fresh process: the verbose level of the recorder's file is switched
// on before ("first") or after ("later") the recorder is made; the text of
// every histogram is logged at exit only in the first case.
TEST(StatisticsRecorderTest, ExitDumpChild) {
  // Runs only as a child started by ExitDumpOnlyWhenVerboseAtCreation, where a fresh process
  // guarantees an empty recorder.
  if (!test::IsChildRun()) GTEST_SKIP();
  const bool first = test::ChildArgument() == L"first";
  ASSERT_EQ(StatisticsRecorder::HistogramCount(), 0u);
  std::vector<std::string> lines;
  {
    // The dump is logged when the registry is destroyed at the closing brace, while the capturing
    // handler is still installed. Whether a dump happens is decided by the verbose level in force
    // when the recorder was made.
    ExitCallbackRegistry registry;
    if (first) logging::InstallVerboseSwitches("", "statistics_recorder=1");
    Histogram::FactoryGet("ExitDumpTest.Sample", 1, 100, 10, kUma)->Add(5);
    if (!first) logging::InstallVerboseSwitches("", "statistics_recorder=1");
    g_exit_lines = &lines;
    logging::InstallLogMessageHandler(&CaptureExitLine);
  }
  logging::InstallLogMessageHandler(nullptr);
  g_exit_lines = nullptr;
  if (!first) {
    EXPECT_TRUE(lines.empty());
    return;
  }
  // The whole dump arrives as one log line that starts with the all-histograms heading.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Collections of all histograms\n"
                          "Histogram: ExitDumpTest.Sample recorded 1 samples"),
            std::string::npos)
      << lines[0];
}

TEST(StatisticsRecorderTest, ExitDumpOnlyWhenVerboseAtCreation) {
  // Each mode runs in its own child process and must exit with 0.
  EXPECT_EQ(
      test::RunChildTest("StatisticsRecorderTest.ExitDumpChild", L"first"), 0u);
  EXPECT_EQ(
      test::RunChildTest("StatisticsRecorderTest.ExitDumpChild", L"later"), 0u);
}

TEST(SparseHistogramTest, CountsExactValues) {
  HistogramBase* histogram =
      SparseHistogram::GetOrCreate("SparseHistogramTest.Values", kUma);
  ASSERT_EQ(histogram->Kind(), SPARSE_HISTOGRAM);
  EXPECT_EQ(SparseHistogram::GetOrCreate("SparseHistogramTest.Values", kUma),
            histogram);
  EXPECT_EQ(histogram->NameHash(),
            HistogramNameHash("SparseHistogramTest.Values"));
  // A sparse histogram keeps exact values, negatives included, without clamping: the sum is 5 + 5
  // - 3 = 7.
  histogram->Add(5);
  histogram->Add(5);
  histogram->Add(-3);
  std::unique_ptr<SampleSet> all = histogram->CopyAllSamples();
  EXPECT_EQ(all->CountOf(5), 2);
  EXPECT_EQ(all->CountOf(-3), 1);
  EXPECT_EQ(all->sum(), 7);
  EXPECT_EQ(all->SumOfCounts(), 3);

  // As with bucketed histograms, TakeFinalDelta leaves pending untouched, and the TakeDelta after
  // it empties pending.
  std::unique_ptr<SampleSet> final_delta = histogram->TakeFinalDelta();
  EXPECT_EQ(final_delta->SumOfCounts(), 3);
  EXPECT_EQ(histogram->CopyPendingSamples()->SumOfCounts(), 3);

  std::unique_ptr<SampleSet> delta = histogram->TakeDelta();
  EXPECT_EQ(delta->SumOfCounts(), 3);
  EXPECT_EQ(delta->CountOf(5), 2);
  std::unique_ptr<SampleSet> pending = histogram->CopyPendingSamples();
  EXPECT_EQ(pending->CountOf(5), 0);
  EXPECT_EQ(pending->sum(), 0);
  EXPECT_EQ(histogram->TakeDelta()->SumOfCounts(), 0);
  // An empty delta holds no entries at all, not entries with a count of 0.
  EXPECT_TRUE(histogram->TakeDelta()->NewCursor()->AtEnd());
  EXPECT_EQ(histogram->CopyAllSamples()->SumOfCounts(), 3);

  EXPECT_EQ(*histogram->LayoutDict().FindString("type"), "SPARSE_HISTOGRAM");
  SerialWriter writer;
  histogram->WriteLayout(writer);
  SerialReader reader(writer.data());
  std::string_view name;
  int32_t flags;
  // A sparse layout serializes as just name and flags.
  ASSERT_TRUE(reader.ReadString(&name));
  ASSERT_TRUE(reader.ReadInt(&flags));
  EXPECT_EQ(name, "SparseHistogramTest.Values");
  EXPECT_EQ(flags, kUma);
}

TEST(SparseHistogramTest, NameOfAnotherKindGetsTheDummy) {
  const char kName[] = "SparseHistogramTest.Linear";
  // Registers the name as linear so that the sparse request below meets a bucketed kind.
  LinearHistogram::FactoryGet(kName, 1, 10, 11, kUma);
  EXPECT_EQ(SparseHistogram::GetOrCreate(kName, kUma),
            DummyHistogram::Instance());
  EXPECT_EQ(MismatchesOf(kName), 1);
}

TEST(SparseHistogramTest, HeapSampleMapMergesSingleValues) {
  HeapSampleMap map(7);
  EXPECT_TRUE(map.LooksEmpty());
  map.Record(4, 2);
  map.Record(9, 1);
  // A draining cursor hands out each entry as the one-value range [v, v + 1) and zeroes it behind
  // itself, so a later cursor skips it.
  std::unique_ptr<SampleCursor> drain = map.NewDrainingCursor();
  int32_t minimum, count;
  int64_t maximum;
  std::vector<int32_t> seen;
  for (; !drain->AtEnd(); drain->Advance()) {
    drain->Current(&minimum, &maximum, &count);
    EXPECT_EQ(maximum, minimum + 1);
    seen.push_back(minimum);
  }
  EXPECT_EQ(seen, (std::vector<int32_t>{4, 9}));
  // Every entry is 0 now: a cursor is at its end at once.
  EXPECT_TRUE(map.NewCursor()->AtEnd());

  // A range covering two values cannot merge into a map of single values, but a one-value range
  // can. Adding 2 and then subtracting 1 leaves a count of 1 at value 3.
  PackedSampleCursor wide(3, 5, PackedSampleCursor::kNoIndex, 1);
  EXPECT_FALSE(map.MergeFrom(wide, MergeOp::kAdd));
  PackedSampleCursor one(3, 4, PackedSampleCursor::kNoIndex, 2);
  EXPECT_TRUE(map.MergeFrom(one, MergeOp::kAdd));
  PackedSampleCursor less(3, 4, PackedSampleCursor::kNoIndex, 1);
  EXPECT_TRUE(map.MergeFrom(less, MergeOp::kSubtract));
  EXPECT_EQ(map.CountOf(3), 1);
}

TEST(DummyHistogramTest, AcceptsEverythingKeepsNothing) {
  DummyHistogram* dummy = DummyHistogram::Instance();
  EXPECT_EQ(dummy, DummyHistogram::Instance());
  EXPECT_EQ(dummy->Kind(), DUMMY_HISTOGRAM);
  EXPECT_EQ(dummy->name(), "dummy_histogram");
  EXPECT_EQ(dummy->NameHash(), HistogramNameHash("dummy_histogram"));
  EXPECT_STREQ(HistogramTypeToString(dummy->Kind()), "DUMMY_HISTOGRAM");
  // Recording is accepted, yet the delta taken afterwards is empty, and any layout is reported as
  // matching.
  dummy->Add(3);
  dummy->AddMany(3, 5);
  EXPECT_TRUE(dummy->MatchesLayout(1, 2, 3));
  std::unique_ptr<SampleSet> samples = dummy->TakeDelta();
  EXPECT_EQ(samples->SumOfCounts(), 0);
  EXPECT_TRUE(samples->NewCursor()->AtEnd());
  EXPECT_TRUE(dummy->MergeSamples(*samples));
  // The dummy's text is entirely empty, without even the newline that the base WriteText always
  // writes.
  EXPECT_TRUE(dummy->DescribeGraph().IsEmpty());
  std::string text;
  dummy->WriteText(&text);
  EXPECT_EQ(text, "");
}

TEST(HistogramFunctionsTest, RecordWithFixedLayouts) {
  RecordExactLinearSample("FunctionsTest.Exact", 3, 5);
  HistogramBase* exact =
      LinearHistogram::FactoryGet("FunctionsTest.Exact", 1, 5, 6, kUma);
  EXPECT_EQ(BoundariesOf(exact),
            (std::vector<int32_t>{0, 1, 2, 3, 4, 5, kSampleValueMax}));
  EXPECT_EQ(exact->CopyAllSamples()->CountOf(3), 1);

  // 150 goes to the overflow bucket starting at 101, and CountOf(1000) asks for that same bucket.
  RecordPercentageSample("FunctionsTest.Percent", 150);
  HistogramBase* percent =
      LinearHistogram::FactoryGet("FunctionsTest.Percent", 1, 101, 102, kUma);
  std::unique_ptr<SampleSet> percents = percent->CopyAllSamples();
  EXPECT_EQ(percents->CountOf(101), 1);
  EXPECT_EQ(percents->CountOf(1000), 1);

  // 1500 us records 1 ms. 20 s records 20000, above the maximum of 10000, so it lands in the
  // overflow bucket, while the sum keeps the exact values: 1 + 20000.
  RecordTimesSample("FunctionsTest.Times", TimeDelta::FromMicroseconds(1500));
  RecordTimesSample("FunctionsTest.Times", TimeDelta::FromSeconds(20));
  HistogramBase* times =
      Histogram::FactoryGet("FunctionsTest.Times", 1, 10000, 50, kUma);
  std::unique_ptr<SampleSet> spans = times->CopyAllSamples();
  EXPECT_EQ(spans->CountOf(1), 1);
  EXPECT_EQ(spans->CountOf(20000), 1);
  EXPECT_EQ(spans->sum(), 20001);

  // Same name with a different range is a mismatch: the sample goes to the dummy, and the
  // histogram still holds 2.
  RecordLongTimesSample("FunctionsTest.Times", TimeDelta::FromSeconds(1));
  EXPECT_EQ(MismatchesOf("FunctionsTest.Times"), 1);
  EXPECT_EQ(times->CopyAllSamples()->SumOfCounts(), 2);

  // Requesting the counts layout again returns the histogram RecordCountsSample created, which
  // confirms the layout it forwarded.
  RecordCountsSample("FunctionsTest.Counts", 12345);
  EXPECT_TRUE(
      Histogram::FactoryGet("FunctionsTest.Counts", 1, 10000000, 50, kUma)
          ->MatchesLayout(1, 10000000, 50));
  RecordCount100Sample("FunctionsTest.Count100", 7);
  RecordSparseSample("FunctionsTest.Sparse", -77);
  EXPECT_EQ(SparseHistogram::GetOrCreate("FunctionsTest.Sparse", kUma)
                ->CopyAllSamples()
                ->CountOf(-77),
            1);

  // A limit the factory refuses records into the dummy.
  RecordExactLinearSample("FunctionsTest.TooLarge", 1, 1002);
  // A limit of 1002 requests 1003 buckets, which the factory refuses, so the name stays
  // unregistered.
  EXPECT_EQ(StatisticsRecorder::LookUpHistogram(
                HistogramNameHash("FunctionsTest.TooLarge")),
            nullptr);
}

// The layout 0, 1, 2, 4, 10, 2147483647 with counts 0, 3, 0, 0, 1.
TEST(HistogramTextTest, BucketGraph) {
  // Exponential 1 .. 10 with 5 buckets gives boundaries 0, 1, 2, 4, 10 and kSampleValueMax. The
  // mean is (3 * 1 + 10) / 4 = 3.25, printed with one decimal as 3.2.
  std::unique_ptr<BucketLayout> layout(MakeExponentialLayout(1, 10, 5));
  SampleVector samples(1, layout.get());
  samples.Record(1, 3);
  samples.Record(10, 1);
  EXPECT_EQ(samples.TextHeader("X", 0),
            "Histogram: X recorded 4 samples, mean = 3.2");
  // Nonzero flags are appended to the header in hexadecimal.
  EXPECT_EQ(samples.TextHeader("X", 0x41),
            "Histogram: X recorded 4 samples, mean = 3.2 (flags = 0x41)");
  // Each line holds the bucket start padded to a common width, one dash per count and an O padded
  // to a fixed width, then the count and its share. From the second bucket on, braces give the
  // share of samples in lower buckets. Empty buckets after the first collapse into a single "..."
  // line.
  const std::string expected = "0   O" + std::string(72, ' ') +
                               " (0 = 0.0%)\n"
                               "1   ---O" +
                               std::string(69, ' ') +
                               " (3 = 75.0%) {0.0%}\n"
                               "2   ... \n"
                               "10  -O" +
                               std::string(71, ' ') + " (1 = 25.0%) {75.0%}\n";
  EXPECT_EQ(samples.TextBody(), expected);

  // A largest count of 144 halves every bar: 3 draws two dashes.
  SampleVector scaled(1, layout.get());
  // Halving keeps the 144 bar within 72 dashes.
  scaled.Record(1, 144);
  scaled.Record(5, 3);
  const std::string body = scaled.TextBody();
  EXPECT_NE(body.find("1  " + std::string(72, '-') + "O ("), std::string::npos)
      << body;
  EXPECT_NE(body.find("4  --O" + std::string(70, ' ') + " ("),
            std::string::npos)
      << body;
}

TEST(HistogramTextTest, EmptyHistogramsAndWriteText) {
  HistogramBase* histogram =
      Histogram::FactoryGet("HistogramTextTest.Empty", 1, 100, 10, kUma);
  std::string text;
  histogram->WriteText(&text);
  // An empty histogram prints no mean but does print flags 0x1, and its body is a single collapsed
  // line starting at 0.
  EXPECT_EQ(text,
            "Histogram: HistogramTextTest.Empty recorded 0 samples "
            "(flags = 0x1)\n0 ... \n");

  histogram->Add(50);
  const ValueDict graph = histogram->DescribeGraph();
  EXPECT_EQ(*graph.FindString("name"), "HistogramTextTest.Empty");
  std::string written;
  histogram->WriteText(&written);
  // WriteText joins exactly the header and body of DescribeGraph with one newline.
  EXPECT_EQ(written,
            *graph.FindString("header") + "\n" + *graph.FindString("body"));
}

TEST(HistogramTextTest, GenericFormOfSampleMaps) {
  HeapSampleMap map(1);
  map.Record(5, 2);
  map.Record(-3, 1);
  map.Record(100, 1);
  map.Record(7, 0);  // an empty entry is never drawn
  // The generic form of a sample map prints no mean and no cumulative braces. Entries are drawn in
  // value order, with negatives first, and labels are padded to the widest one.
  EXPECT_EQ(map.TextHeader("S", 0), "Histogram: S recorded 4 samples");
  const std::string expected = "-3   -O" + std::string(71, ' ') +
                               " (1 = 25.0%)\n"
                               "5    --O" +
                               std::string(70, ' ') +
                               " (2 = 50.0%)\n"
                               "100  -O" +
                               std::string(71, ' ') + " (1 = 25.0%)\n";
  EXPECT_EQ(map.TextBody(), expected);
}

}  // namespace
}  // namespace base
