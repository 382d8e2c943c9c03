/*
 * Implements bucketed sample sets whose counts start in the header's packed word and move into a
 * counts array once the word cannot take a sample or a merge brings more than one entry. `Record`
 * and `MergeFrom` try `PackedSample::TryAdd` first; on failure `MountCountsAndMovePacked` makes
 * the array through the subclass's `AllocateCounts`, publishes it, then retires the word and moves
 * its count into the array. Readers check the packed word first and otherwise attach the array
 * with `MountedCounts`, which lets a persistent set pick up counts made elsewhere. `SampleVector`
 * keeps everything on the heap and adds the text dump; `PersistentSampleVector` puts the counts in
 * a lazily made persistent allocation.
 */
#include "base/metrics/sample_vector.h"

#include <algorithm>

#include "absl/strings/str_format.h"
#include "base/check.h"
#include "base/debug/crash_logging.h"
#include "base/debug/dump_without_crashing.h"
#include "base/metrics/histogram.h"
#include "base/string_number_conversions.h"
#include "base/synchronization/lock.h"
#include "base/time/time.h"

namespace base {
namespace {

// One lock for every set in the process; it only serializes mounting, so the recording path never
// takes it after the mount.
constinit Lock g_mount_lock;

// Adds through an unsigned view so overflow wraps instead of being undefined; returns the count
// before the add.
int32_t AtomicAdd(int32_t* counter, int32_t delta) {
  // Wrapping is intended: a wrapped count is reported, not prevented.
  return static_cast<int32_t>(
      std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(counter))
          .fetch_add(static_cast<uint32_t>(delta)));
}

int32_t AtomicLoad(const int32_t* counter) {
  return std::atomic_ref<int32_t>(*const_cast<int32_t*>(counter)).load();
}

// Over the non-zero counts of an array; a draining cursor takes each count
// it reads.
class VectorCursor : public SampleCursor {
 public:
  VectorCursor(int32_t* counts, size_t size, const BucketLayout* layout,
               bool draining)
      : counts_(counts), size_(size), layout_(layout), draining_(draining) {
    // Positions on the first non-zero count; a null array with size 0 is at its end at once.
    SkipEmpty();
  }

  bool AtEnd() const override { return index_ >= size_; }
  void Advance() override {
    CHECK(!AtEnd());
    ++index_;
    SkipEmpty();
  }
  void Current(int32_t* minimum, int64_t* maximum, int32_t* count) override {
    CHECK(!AtEnd());
    *minimum = layout_->boundary(index_);
    *maximum = layout_->boundary(index_ + 1);
    // The count read here may differ from the non-zero value SkipEmpty saw, since other threads
    // can change it in between.
    std::atomic_ref<int32_t> counter(counts_.get()[index_]);
    *count = draining_ ? counter.exchange(0) : counter.load();
  }
  bool BucketIndex(size_t* index) const override {
    CHECK(!AtEnd());
    *index = index_;
    return true;
  }

 private:
  void SkipEmpty() {
    while (index_ < size_ && AtomicLoad(&counts_.get()[index_]) == 0) {
      ++index_;
    }
  }

  GuardedPtr<int32_t> counts_;
  size_t size_;
  GuardedPtr<const BucketLayout> layout_;
  bool draining_;
  size_t index_ = 0;
};

}  // namespace

BucketedSampleSet::BucketedSampleSet(uint64_t id, const BucketLayout* layout,
                                     SampleSetHeader* header)
    : SampleSet(id, header), layout_(layout), counts_size_(layout->size() - 1) {
  CHECK(layout->size() >= 2);
}

BucketedSampleSet::BucketedSampleSet(
    uint64_t id, const BucketLayout* layout,
    std::unique_ptr<SampleSetHeader> owned_header)
    : SampleSet(id, std::move(owned_header)),
      layout_(layout),
      counts_size_(layout->size() - 1) {
  CHECK(layout->size() >= 2);
}

bool BucketedSampleSet::TryRecordPacked(int32_t value, int32_t count,
                                        size_t index) {
  if (!PackedSample::TryAdd(header().packed, index, count)) {
    return false;
  }
  // Totals change only after the word took the sample, so a failed attempt leaves the header for
  // the array path to count.
  AddToTotals(value, count);
  return true;
}

void BucketedSampleSet::MovePackedToCounts() {
  // Retire hands back the previous word once: a second caller gets empty with count 0, so the
  // packed count is never moved twice.
  const uint32_t old = PackedSample::Retire(header().packed);
  const uint32_t count = PackedSample::CountOf(old);
  const uint32_t index = PackedSample::IndexOf(old);
  // An index beyond the layout can only come from a damaged shared header.
  if (count != 0 && index < counts_size_) {
    AtomicAdd(&counts()[index], static_cast<int32_t>(count));
  }
}

void BucketedSampleSet::MountCountsAndMovePacked() {
  // Double-checked: the unlocked test keeps later calls off the lock, and the test under the lock
  // stops two threads from both allocating.
  if (!counts()) {
    AutoLock lock(g_mount_lock);
    if (!counts()) {
      std::span<int32_t> array = AllocateCounts();
      CHECK(array.size() == counts_size_);
      // The release store pairs with the acquire load in `counts()`, so a thread that sees the
      // pointer also sees the zeroed array.
      counts_.store(array.data(), std::memory_order_release);
    }
  }
  // Runs on every call, not only after this thread allocated, so a sample that reached the word
  // after another thread's mount is still moved.
  MovePackedToCounts();
}

int32_t* BucketedSampleSet::MountedCounts() const {
  int32_t* array = counts();
  // A set with no array may still attach one made elsewhere; only when that succeeds is the
  // pointer read again.
  if (array || !MountExistingCountsStorage()) {
    return array;
  }
  return counts();
}

void BucketedSampleSet::Record(int32_t value, int32_t count) {
  const size_t index = BucketIndexOf(value);
  int32_t* array = counts();
  if (!array) {
    if (TryRecordPacked(value, count, index)) {
      // Another thread may have mounted the array meanwhile; whoever
      // retires the word first moves its content.
      if (counts()) {
        MovePackedToCounts();
      }
      return;
    }
    // Reached when the word holds another bucket, is retired, or the count would leave 0 .. 65535.
    MountCountsAndMovePacked();
    array = counts();
  }
  const int32_t old = AtomicAdd(&array[index], count);
  AddToTotals(value, count);
  const auto updated = static_cast<int32_t>(static_cast<uint32_t>(old) +
                                            static_cast<uint32_t>(count));
  // A positive add that flips the sign bit is reported, e.g. 2147483647 + 1 reads back as
  // -2147483648; the wrapped count is kept.
  if (count > 0 && (old ^ updated) < 0) {
    ReportNegativeSample(kNegativeSampleReasonAddWrapped, count);
  }
}

int32_t BucketedSampleSet::CountOf(int32_t value) const {
  const size_t index = BucketIndexOf(value);
  const uint32_t packed = PackedSample::Read(header().packed);
  // While the packed word holds a count, it answers for its bucket and every other bucket reads 0.
  if (PackedSample::CountOf(packed) != 0) {
    return PackedSample::IndexOf(packed) == index
               ? static_cast<int32_t>(PackedSample::CountOf(packed))
               : 0;
  }
  const int32_t* array = MountedCounts();
  return array ? AtomicLoad(&array[index]) : 0;
}

int32_t BucketedSampleSet::SumOfCounts() const {
  const uint32_t packed = PackedSample::Read(header().packed);
  if (PackedSample::CountOf(packed) != 0) {
    return static_cast<int32_t>(PackedSample::CountOf(packed));
  }
  const int32_t* array = MountedCounts();
  if (!array) {
    return 0;
  }
  // Summed as unsigned so a total beyond int32 wraps instead of overflowing.
  uint32_t total = 0;
  for (size_t i = 0; i < counts_size_; ++i) {
    total += static_cast<uint32_t>(AtomicLoad(&array[i]));
  }
  return static_cast<int32_t>(total);
}

std::unique_ptr<SampleCursor> BucketedSampleSet::NewCursor() const {
  const uint32_t packed = PackedSample::Read(header().packed);
  if (PackedSample::CountOf(packed) != 0) {
    const size_t index = PackedSample::IndexOf(packed);
    // An index outside the layout gets a cursor with count 0, already at its end.
    if (index + 1 < layout_->size()) {
      return std::make_unique<PackedSampleCursor>(
          layout_->boundary(index), layout_->boundary(index + 1), index,
          static_cast<int32_t>(PackedSample::CountOf(packed)));
    }
    return std::make_unique<PackedSampleCursor>(0, 0, index, 0);
  }
  if (int32_t* array = MountedCounts()) {
    return std::make_unique<VectorCursor>(array, counts_size_, layout_.get(),
                                          /*draining=*/false);
  }
  return std::make_unique<VectorCursor>(nullptr, 0, layout_.get(), false);
}

std::unique_ptr<SampleCursor> BucketedSampleSet::NewDrainingCursor() {
  const uint32_t packed = PackedSample::Read(header().packed);
  if (PackedSample::CountOf(packed) != 0) {
    // Swap takes the word and leaves it empty, unless it was retired in between, in which case it
    // returns empty and the counts are drained from the array.
    const uint32_t taken = PackedSample::Swap(header().packed, 0);
    const size_t index = PackedSample::IndexOf(taken);
    const auto count = static_cast<int32_t>(PackedSample::CountOf(taken));
    if (count != 0 && index + 1 < layout_->size()) {
      return std::make_unique<PackedSampleCursor>(
          layout_->boundary(index), layout_->boundary(index + 1), index, count);
    }
    if (!counts()) {
      return std::make_unique<PackedSampleCursor>(0, 0, index, 0);
    }
    // The word was retired meanwhile: its content is in the array now.
  }
  if (int32_t* array = MountedCounts()) {
    return std::make_unique<VectorCursor>(array, counts_size_, layout_.get(),
                                          /*draining=*/true);
  }
  return std::make_unique<VectorCursor>(nullptr, 0, layout_.get(), true);
}

bool BucketedSampleSet::EntryIndex(SampleCursor& cursor, int32_t minimum,
                                   int64_t maximum, size_t* index) const {
  // A cursor that names its bucket gives the index; otherwise the minimum, after a range check, is
  // mapped through the layout.
  if (!cursor.BucketIndex(index)) {
    if (minimum < 0 || minimum >= kSampleValueMax) {
      return false;
    }
    *index = BucketIndexOf(minimum);
  }
  // The entry must match the bucket's bounds exactly: with boundaries 0, 1, 5, 10, [1, 5) is
  // bucket 1 while [1, 4) is refused.
  return *index < counts_size_ && layout_->boundary(*index) == minimum &&
         layout_->boundary(*index + 1) == maximum;
}

bool BucketedSampleSet::MergeFrom(SampleCursor& cursor, MergeOp op) {
  if (cursor.AtEnd()) {
    return true;
  }
  int32_t minimum;
  int64_t maximum;
  int32_t count;
  size_t index;
  cursor.Current(&minimum, &maximum, &count);
  // The first entry is checked before anything changes, so a mismatch there leaves the counts
  // untouched.
  if (!EntryIndex(cursor, minimum, maximum, &index)) {
    return false;
  }
  cursor.Advance();
  // Negation runs in unsigned arithmetic so negating INT32_MIN wraps instead of overflowing.
  auto delta = [op](int32_t value) {
    return op == MergeOp::kAdd
               ? value
               : static_cast<int32_t>(0u - static_cast<uint32_t>(value));
  };
  if (!counts()) {
    // Only a single-entry merge tries the packed word; more entries always mount the array.
    if (cursor.AtEnd() &&
        PackedSample::TryAdd(header().packed, index, delta(count))) {
      if (counts()) {
        MovePackedToCounts();
      }
      return true;
    }
    MountCountsAndMovePacked();
  }
  int32_t* array = counts();
  while (true) {
    AtomicAdd(&array[index], delta(count));
    if (cursor.AtEnd()) {
      return true;
    }
    cursor.Current(&minimum, &maximum, &count);
    // A later entry that does not fit stops the merge; entries added before it stay.
    if (!EntryIndex(cursor, minimum, maximum, &index)) {
      return false;
    }
    cursor.Advance();
  }
}

SampleVector::SampleVector(uint64_t id, const BucketLayout* layout)
    : BucketedSampleSet(id, layout, std::make_unique<SampleSetHeader>()) {}

SampleVector::~SampleVector() = default;

bool SampleVector::MountExistingCountsStorage() const {
  // Heap counts come only from `AllocateCounts`, so there is nothing to attach beyond an array
  // already mounted.
  return counts() != nullptr;
}

std::span<int32_t> SampleVector::AllocateCounts() {
  // The array form of make_unique value-initializes, so every counter starts at 0.
  owned_counts_ = std::make_unique<int32_t[]>(counts_size());
  return {owned_counts_.get(), counts_size()};
}

bool SampleVector::LooksEmpty() const {
  // A retired word means an array exists that may hold counts, so the set does not look empty even
  // with zero totals.
  return SampleSet::LooksEmpty() && !PackedSample::IsRetired(header().packed) &&
         PackedSample::CountOf(header().packed.load()) == 0;
}

int32_t SampleVector::BucketCount(size_t index) const {
  const uint32_t packed = PackedSample::Read(header().packed);
  if (PackedSample::CountOf(packed) != 0) {
    return PackedSample::IndexOf(packed) == index
               ? static_cast<int32_t>(PackedSample::CountOf(packed))
               : 0;
  }
  // Reads only an array already mounted, without trying to attach one.
  const int32_t* array = counts();
  return array ? AtomicLoad(&array[index]) : 0;
}

std::string SampleVector::TextHeader(std::string_view name,
                                     int32_t flags) const {
  const int32_t total = SumOfCounts();
  std::string out =
      absl::StrFormat("Histogram: %s recorded %d samples", name, total);
  // With no samples the mean is left out instead of dividing by zero.
  if (total != 0) {
    const float mean = static_cast<float>(sum()) / static_cast<float>(total);
    absl::StrAppendFormat(&out, ", mean = %.1f", static_cast<double>(mean));
  }
  if (flags != 0) {
    absl::StrAppendFormat(&out, " (flags = 0x%x)", flags);
  }
  return out;
}

std::string SampleVector::TextBody() const {
  const BucketLayout& bounds = layout();
  const size_t buckets = bounds.size() - 1;
  const int32_t total = SumOfCounts();
  int32_t largest = 0;
  size_t width = 0;
  for (size_t i = 0; i < buckets; ++i) {
    const int32_t count = BucketCount(i);
    largest = std::max(largest, count);
    if (count != 0) {
      // Only buckets that hold samples widen the label column.
      width =
          std::max(width, absl::StrFormat("%d", bounds.boundary(i)).size() + 1);
    }
  }
  // E.g. a widest label "100" gives 4, then 5 columns; a set with no samples gets 2.
  width = std::max<size_t>(width, 1) + 1;
  const double scale = largest > 72 ? 72.0 / largest : 1.0;

  std::string out;
  int64_t past = 0;
  int64_t remaining = total;
  for (size_t i = 0; i < buckets; ++i) {
    const int32_t current = BucketCount(i);
    std::string label = absl::StrFormat("%d", bounds.boundary(i));
    if (label.size() < width) {
      label.append(width - label.size(), ' ');
    }
    out += label;
    // A run of two or more empty buckets prints as one "..." line under the first one's boundary:
    // counts 5, 0, 0, 0, 3 print bucket 0, one "..." line, then bucket 4; a lone empty bucket is
    // drawn normally.
    if (current == 0 && i + 1 < buckets && BucketCount(i + 1) == 0) {
      out += "... \n";
      while (i + 1 < buckets && BucketCount(i + 1) == 0) {
        ++i;
      }
      continue;
    }
    internal::AppendBar(&out, current, scale);
    // `past + remaining` always equals the sum of counts, so each percentage is of the whole set.
    const double hundredth = static_cast<double>(past + remaining) / 100.0;
    absl::StrAppendFormat(&out, " (%d = %3.1f%%)", current,
                          current / hundredth);
    if (i != 0) {
      // The braces hold the share of samples in all buckets below this one.
      absl::StrAppendFormat(&out, " {%3.1f%%}", past / hundredth);
    }
    out += "\n";
    past += current;
    remaining -= current;
  }
  return out;
}

PersistentSampleVector::PersistentSampleVector(
    std::string_view name, uint64_t id, const BucketLayout* layout,
    SampleSetHeader* header, const LazyPersistentAllocation& counts)
    : BucketedSampleSet(id, layout, header), counts_allocation_(counts) {
  // Only a retired word means counts were mounted; otherwise the array is made on first need.
  if (!PackedSample::IsRetired(header->packed)) return;
  int32_t result = 0;
  // The reported result is 0 when counts attached, 1 when no reference exists yet, 2 when a
  // reference exists but could not be mounted.
  if (counts_allocation_.reference() == 0) {
    result = 1;
  } else if (!MountExistingCountsStorage()) {
    result = 2;
  }
  static HistogramBase* const results = LinearHistogram::FactoryGet(
      "UMA.PersistentHistograms.MountExistingCountsStorageResult", 1, 2, 3,
      HistogramBase::kUmaFlag);
  results->Add(result);
  if (result == 2) {
    // The crash keys name the histogram and the reference for the dump and last only while in
    // scope.
    debug::ScopedCrashKey name_key(
        debug::AllocateCrashKey("PSV-name", debug::CrashKeySize::Size64), name);
    debug::ScopedCrashKey ref_key(
        debug::AllocateCrashKey("PSV-counts_ref", debug::CrashKeySize::Size32),
        Uint64ToDecimalString(counts_allocation_.reference()));
    debug::DumpWithoutCrashing(FROM_HERE, TimeDelta::FromDays(1));
  }
}

PersistentSampleVector::~PersistentSampleVector() {
  counts_allocation_.Destroy();
}

bool PersistentSampleVector::MountExistingCountsStorage() const {
  // A zero reference means no party has made the counts record yet.
  if (counts_allocation_.reference() == 0) return false;
  // The record must be 4-byte aligned to be used as int32 counters.
  CHECK(counts_allocation_.offset() % 4 == 0);
  std::span<uint8_t> bytes = counts_allocation_.Get();
  // A record under 4 bytes is not attached.
  if (bytes.size() < 4) return false;
  CHECK(bytes.size() / 4 >= counts_size());
  // Stores through the mutable `counts_`, so a const method can mount; release pairs with the
  // acquire in `counts()`.
  counts_.store(reinterpret_cast<int32_t*>(bytes.data()),
                std::memory_order_release);
  return true;
}

std::span<int32_t> PersistentSampleVector::AllocateCounts() {
  CHECK(counts_allocation_.offset() % 4 == 0);
  std::span<uint8_t> bytes = counts_allocation_.Get();
  // When the segment gives under 4 bytes, a zero-initialized heap array keeps the samples local to
  // this process.
  if (bytes.size() < 4) {
    // Never freed: a racing reader may still hold the array.
    return {new int32_t[counts_size()](), counts_size()};
  }
  // A record too small for the layout's counters stops the process instead of mounting a short
  // array.
  CHECK(bytes.size() / 4 >= counts_size());
  return {reinterpret_cast<int32_t*>(bytes.data()), counts_size()};
}

}  // namespace base
