/*
 * Tests for the packed single-bucket word and for SampleVector. SampleVector keeps its first
 * bucket's index and count in that word. It moves to a separate counts array once a second bucket,
 * or a count too large for the word, arrives. The tests cover recording and reading back through
 * cursors. They cover merging through Add, Subtract, MergeFrom, TakeFrom and AddSerialized. They
 * also cover the report made when a bucket count wraps, and recording from many threads at once.
 * Every SampleVector test shares one five-bucket exponential layout.
 */
#include "base/metrics/sample_vector.h"

#include <memory>
#include <vector>

#include "base/metrics/histogram.h"
#include "base/metrics/serial_buffer.h"
#include "base/metrics/sparse_histogram.h"
#include "base/test/run_threads.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// The layout 0, 1, 2, 4, 10, 2147483647: buckets [0,1) [1,2) [2,4) [4,10)
// [10,max).
class SampleVectorTest : public testing::Test {
 protected:
  // Each vector below is given layout_.get(), so the layout is owned here and lives as long as the
  // test body.
  std::unique_ptr<BucketLayout> layout_{MakeExponentialLayout(1, 10, 5)};
};

TEST(PackedSampleTest, OwnershipCountsAndLimits) {
  std::atomic<uint32_t> word{0};
  EXPECT_TRUE(PackedSample::TryAdd(word, 3, 5));
  // The bucket index sits in the low half of the word and the count in the high half.
  EXPECT_EQ(word.load(), 3u | 5u << 16);
  EXPECT_TRUE(PackedSample::TryAdd(word, 3, -5));
  // Dropping the count to zero keeps the index, so the word is 3, not 0, and stays bound to bucket
  // 3.
  EXPECT_EQ(word.load(), 3u);
  EXPECT_FALSE(PackedSample::TryAdd(word, 4, 1));  // still index 3's
  EXPECT_TRUE(PackedSample::TryAdd(word, 4, 0));   // no-op succeeds
  // A subtraction that would take the count below zero is refused.
  EXPECT_FALSE(PackedSample::TryAdd(word, 3, -1));

  std::atomic<uint32_t> fresh{0};
  // Each of these fails because the index or the count does not fit in 16 bits, and a refused add
  // leaves the word untouched.
  EXPECT_FALSE(PackedSample::TryAdd(fresh, 65536, 1));
  EXPECT_FALSE(PackedSample::TryAdd(fresh, 1, 65536));
  EXPECT_FALSE(PackedSample::TryAdd(fresh, 1, -65536));
  EXPECT_FALSE(PackedSample::TryAdd(fresh, 65535, 65535));  // would read
                                                            // as retired
  EXPECT_EQ(fresh.load(), 0u);
  EXPECT_TRUE(PackedSample::TryAdd(fresh, 7, 65535));
  // 65535 is the largest count the word holds; one more fails instead of wrapping.
  EXPECT_FALSE(PackedSample::TryAdd(fresh, 7, 1));
  EXPECT_EQ(PackedSample::CountOf(fresh.load()), 65535u);

  // Retire returns the word it replaced. Afterwards Read, a second Retire and Swap all report 0,
  // and the word stays retired, so no add can land in it again.
  EXPECT_EQ(PackedSample::Retire(fresh), PackedSample::Make(7, 65535));
  EXPECT_TRUE(PackedSample::IsRetired(fresh));
  EXPECT_EQ(PackedSample::Read(fresh), 0u);
  EXPECT_EQ(PackedSample::Retire(fresh), 0u);
  EXPECT_EQ(PackedSample::Swap(fresh, 5), 0u);
  EXPECT_TRUE(PackedSample::IsRetired(fresh));
  EXPECT_FALSE(PackedSample::TryAdd(fresh, 7, 1));
}

TEST_F(SampleVectorTest, FirstBucketStaysInThePackedWord) {
  SampleVector samples(1, layout_.get());
  EXPECT_TRUE(samples.LooksEmpty());
  // 5 falls in [4,10), bucket index 3, so the whole state fits in the packed word and no counts
  // array exists yet.
  samples.Record(5, 1);
  EXPECT_EQ(samples.counts(), nullptr);
  EXPECT_EQ(samples.header().packed.load(), PackedSample::Make(3, 1));
  EXPECT_EQ(samples.SumOfCounts(), 1);
  // CountOf looks up by value, so 9 reads bucket 3 as well.
  EXPECT_EQ(samples.CountOf(9), 1);
  EXPECT_EQ(samples.CountOf(1), 0);
  EXPECT_EQ(samples.sum(), 5);
  EXPECT_EQ(samples.sample_count(), 1);
  EXPECT_FALSE(samples.LooksEmpty());

  // A second bucket mounts the counts and moves the first sample there.
  samples.Record(1, 2);
  ASSERT_NE(samples.counts(), nullptr);
  EXPECT_TRUE(PackedSample::IsRetired(samples.header().packed));
  EXPECT_EQ(samples.CountOf(5), 1);
  EXPECT_EQ(samples.CountOf(1), 2);
  EXPECT_EQ(samples.SumOfCounts(), 3);
  // The sum adds value times count: 5 × 1 + 1 × 2 = 7. The sample count is 1 + 2 = 3.
  EXPECT_EQ(samples.sum(), 7);
  EXPECT_EQ(samples.sample_count(), 3);

  // A count the packed word cannot hold mounts at once.
  SampleVector big(2, layout_.get());
  // 65536 is one past the largest packed count, so the counts array is created even though only
  // bucket 2 is used.
  big.Record(2, 65536);
  ASSERT_NE(big.counts(), nullptr);
  EXPECT_EQ(big.CountOf(3), 65536);
}

TEST_F(SampleVectorTest, CursorsAndMerges) {
  SampleVector source(1, layout_.get());
  source.Record(1, 3);
  source.Record(12, 1);
  std::vector<std::vector<int64_t>> entries;
  // The cursor yields only non-empty buckets, in index order, each with its lower bound, upper
  // bound, count and bucket index.
  for (auto cursor = source.NewCursor(); !cursor->AtEnd(); cursor->Advance()) {
    int32_t minimum;
    int64_t maximum;
    int32_t count;
    size_t index;
    cursor->Current(&minimum, &maximum, &count);
    ASSERT_TRUE(cursor->BucketIndex(&index));
    entries.push_back({minimum, maximum, count, static_cast<int64_t>(index)});
  }
  // 1 lies in [1,2), index 1, with count 3; 12 lies in [10,max), index 4, with count 1.
  EXPECT_EQ(entries, (std::vector<std::vector<int64_t>>{
                         {1, 2, 3, 1}, {10, kSampleValueMax, 1, 4}}));

  SampleVector target(1, layout_.get());
  EXPECT_TRUE(target.Add(source));
  EXPECT_EQ(target.CountOf(1), 3);
  EXPECT_EQ(target.CountOf(100), 1);
  // 1 × 3 + 12 × 1 = 15, and CountOf(100) reads the same last bucket as 12.
  EXPECT_EQ(target.sum(), 15);
  // Subtracting the same samples returns counts, sum and sample count to zero.
  EXPECT_TRUE(target.Subtract(source));
  EXPECT_EQ(target.SumOfCounts(), 0);
  EXPECT_EQ(target.sum(), 0);
  EXPECT_EQ(target.sample_count(), 0);

  // A single entry merges into the packed word.
  SampleVector single(1, layout_.get());
  single.Record(4, 2);
  SampleVector packed_target(1, layout_.get());
  EXPECT_TRUE(packed_target.Add(single));
  // With one non-empty bucket in the source, the target keeps the packed word instead of creating
  // a counts array.
  EXPECT_EQ(packed_target.counts(), nullptr);
  EXPECT_EQ(packed_target.CountOf(4), 2);
}

TEST_F(SampleVectorTest, MismatchedEntriesAreRefused) {
  SampleVector target(1, layout_.get());
  // 3 is not a boundary of the layout.
  PackedSampleCursor not_a_boundary(3, 4, PackedSampleCursor::kNoIndex, 1);
  EXPECT_FALSE(target.MergeFrom(not_a_boundary, MergeOp::kAdd));
  // [2,3) starts on a boundary, but the bucket there ends at 4.
  PackedSampleCursor wrong_maximum(2, 3, PackedSampleCursor::kNoIndex, 1);
  EXPECT_FALSE(target.MergeFrom(wrong_maximum, MergeOp::kAdd));
  // The bounds match bucket [2,4), but index 9 lies outside the five buckets.
  PackedSampleCursor bad_index(2, 4, 9, 1);
  EXPECT_FALSE(target.MergeFrom(bad_index, MergeOp::kAdd));
  // No refused entry changed any count.
  EXPECT_EQ(target.SumOfCounts(), 0);

  // Samples of another layout: the first entry fits, the second does not,
  // and the first stays merged.
  std::unique_ptr<BucketLayout> other(MakeLinearLayout(1, 9, 10));
  SampleVector foreign(1, other.get());
  foreign.Record(1, 1);
  foreign.Record(3, 1);
  EXPECT_FALSE(target.Add(foreign));
  EXPECT_EQ(target.CountOf(1), 1);
  // The sample count includes both foreign samples, though only one landed in a bucket, so it no
  // longer equals SumOfCounts.
  EXPECT_EQ(target.sample_count(), 2);  // totals are not rolled back
}

TEST_F(SampleVectorTest, TakeFromDrainsTheSource) {
  // Runs once with only the packed word in use, and once after Record(0, 1) has created the counts
  // array.
  for (bool mounted : {false, true}) {
    SampleVector source(1, layout_.get());
    source.Record(5, 2);
    if (mounted) source.Record(0, 1);
    const int64_t sum = source.sum();
    const int32_t count = source.sample_count();

    SampleVector target(1, layout_.get());
    // TakeFrom moves everything and leaves the source at zero in sum, sample count and every
    // bucket.
    EXPECT_TRUE(target.TakeFrom(source));
    EXPECT_EQ(target.sum(), sum);
    EXPECT_EQ(target.sample_count(), count);
    EXPECT_EQ(target.CountOf(5), 2);
    EXPECT_EQ(source.sum(), 0);
    EXPECT_EQ(source.sample_count(), 0);
    EXPECT_EQ(source.SumOfCounts(), 0);
    EXPECT_EQ(source.CountOf(5), 0);
    // A drained packed word is empty, not retired; it can take a new
    // bucket.
    EXPECT_EQ(PackedSample::IsRetired(source.header().packed), mounted);
    // In both cases the drained source still accepts a new bucket.
    source.Record(1, 1);
    EXPECT_EQ(source.CountOf(1), 1);
  }
}

TEST_F(SampleVectorTest, AddSerialized) {
  // The serialized samples are the int64 sum and the int32 sample count. Then comes one (int32
  // lower bound, int64 upper bound, int32 count) triple per bucket; here that is 2 in [4,10) and 1
  // in [10,max).
  SerialWriter writer;
  writer.WriteInt64(25);
  writer.WriteInt(3);
  writer.WriteInt(4);
  writer.WriteInt64(10);
  writer.WriteInt(2);
  writer.WriteInt(10);
  writer.WriteInt64(kSampleValueMax);
  writer.WriteInt(1);
  SampleVector samples(1, layout_.get());
  SerialReader reader(writer.data());
  EXPECT_TRUE(samples.AddSerialized(reader));
  EXPECT_EQ(samples.sum(), 25);
  EXPECT_EQ(samples.sample_count(), 3);
  EXPECT_EQ(samples.CountOf(5), 2);
  EXPECT_EQ(samples.CountOf(50), 1);

  // Only the sum: nothing changes.
  SerialWriter short_form;
  short_form.WriteInt64(7);
  SerialReader short_reader(short_form.data());
  // Without the sample count the call fails before touching anything, so the sum stays 25.
  EXPECT_FALSE(samples.AddSerialized(short_reader));
  EXPECT_EQ(samples.sum(), 25);

  // Entries that end early stop the merge where they end.
  SerialWriter truncated;
  truncated.WriteInt64(1);
  truncated.WriteInt(1);
  truncated.WriteInt(1);
  truncated.WriteInt64(2);
  truncated.WriteInt(1);
  truncated.WriteInt(4);
  SerialReader truncated_reader(truncated.data());
  // The first triple, [1,2) with count 1, merges. The next one stops after its lower bound, yet
  // the call still succeeds, so SumOfCounts goes from 3 to 4.
  EXPECT_TRUE(samples.AddSerialized(truncated_reader));
  EXPECT_EQ(samples.CountOf(1), 1);
  EXPECT_EQ(samples.SumOfCounts(), 4);
}

TEST_F(SampleVectorTest, WrappedBucketIsReported) {
  HistogramBase* reasons = LinearHistogram::FactoryGet(
      "UMA.NegativeSamples.Reason", 1, 9, 10, HistogramBase::kUmaFlag);
  HistogramBase* increments =
      Histogram::FactoryGet("UMA.NegativeSamples.Increment", 1, 1 << 30, 100,
                            HistogramBase::kUmaFlag);
  HistogramBase* ids = SparseHistogram::GetOrCreate(
      "UMA.NegativeSamples.Histogram", HistogramBase::kUmaFlag);
  // These histograms are global and may already hold samples, so their counts are compared with
  // the values read here.
  const int32_t reasons_before = reasons->CopyAllSamples()->CountOf(8);
  const int32_t increments_before = increments->CopyAllSamples()->CountOf(1);

  constexpr uint64_t kId = 0x1234567800ABCDEF;
  SampleVector samples(kId, layout_.get());
  // INT32_MAX in bucket [2,4) is still a valid count and reports nothing; adding 1 more wraps it
  // negative.
  samples.Record(3, INT32_MAX);
  EXPECT_EQ(reasons->CopyAllSamples()->CountOf(8), reasons_before);
  samples.Record(3, 1);
  EXPECT_LT(samples.CountOf(3), 0);  // not corrected
  // The wrap is counted once under reason 8 and once in the increments bucket holding 1. It is
  // also counted in the sparse histogram under the low 32 bits of the vector's id, 0x00ABCDEF.
  EXPECT_EQ(reasons->CopyAllSamples()->CountOf(8), reasons_before + 1);
  EXPECT_EQ(increments->CopyAllSamples()->CountOf(1), increments_before + 1);
  EXPECT_EQ(ids->CopyAllSamples()->CountOf(0x00ABCDEF), 1);
}

TEST_F(SampleVectorTest, ConcurrentRecordingLosesNothing) {
  SampleVector samples(1, layout_.get());
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  // Threads 0 and 1 record 0 into [0,1); threads 2 and 3 record 6 and 9 into [4,10); threads 4 to
  // 7 record 12 to 21 into [10,max).
  test::RunThreads(kThreads, [&](int thread) {
    for (int i = 0; i < kPerThread; ++i) {
      // Two threads share each bucket, so mounting races the packed word.
      samples.Record(thread / 2 == 0 ? 0 : thread * 3, 1);
    }
  });
  // That is 160000 samples in three buckets, and every Record must be counted whether it reached
  // the packed word or the counts array.
  EXPECT_EQ(samples.SumOfCounts(), kThreads * kPerThread);
  EXPECT_EQ(samples.sample_count(), kThreads * kPerThread);
}

}  // namespace
}  // namespace base
