/*
 * Implements the shared parts of sample sets: the atomic operations on a header's packed word, the
 * packed and serialized cursors, and the `SampleSet` methods that join header totals with a
 * subclass's `MergeFrom`. Add, Subtract, TakeFrom and AddSerialized each change the header totals
 * first and then feed a cursor to `MergeFrom`, so the totals move even when the merge stops early.
 * The text dump walks `NewCursor` twice, once to size bars and labels and once to print them.
 */
#include "base/metrics/sample_set.h"

#include <cmath>
#include <utility>

#include "absl/strings/str_format.h"
#include "base/check.h"
#include "base/metrics/histogram.h"
#include "base/metrics/histogram_functions.h"
#include "base/metrics/serial_buffer.h"

namespace base {

uint32_t PackedSample::Read(const std::atomic<uint32_t>& word) {
  const uint32_t value = word.load();
  return value == kRetired ? kEmpty : value;
}

// A failed compare-exchange reloads `old`, and the retired check runs on each fresh value, so a
// word retired by another thread is never overwritten.
uint32_t PackedSample::Swap(std::atomic<uint32_t>& word, uint32_t value) {
  uint32_t old = word.load();
  do {
    if (old == kRetired) {
      return kEmpty;
    }
  } while (!word.compare_exchange_weak(old, value));
  return old;
}

uint32_t PackedSample::Retire(std::atomic<uint32_t>& word) {
  const uint32_t old = word.exchange(kRetired);
  return old == kRetired ? kEmpty : old;
}

bool PackedSample::IsRetired(const std::atomic<uint32_t>& word) {
  return word.load() == kRetired;
}

bool PackedSample::TryAdd(std::atomic<uint32_t>& word, size_t index,
                          int32_t count) {
  // A zero count succeeds without touching the word, even when it is retired or belongs to another
  // index.
  if (count == 0) {
    return true;
  }
  // The index and the size of the count must each fit in 16 bits.
  if (index > 0xFFFF || count < -0xFFFF || count > 0xFFFF) {
    return false;
  }
  uint32_t old = word.load();
  while (true) {
    // An empty word takes any index; a failed exchange below refreshes `old` and these checks run
    // again.
    if (old == kRetired || (old != kEmpty && IndexOf(old) != index)) {
      return false;
    }
    const uint32_t old_count = CountOf(old);
    uint32_t new_count;
    if (count > 0) {
      // The sum is masked to 16 bits and comes out below `count` only if it passed 65535, e.g.
      // 65000 + 1000 = 66000, masked to 464 < 1000, so false.
      new_count = (old_count + static_cast<uint32_t>(count)) & 0xFFFF;
      if (new_count < static_cast<uint32_t>(count)) {
        return false;
      }
    } else {
      // The count never goes below zero: a count of 3 with -5 added gives false.
      if (old_count < static_cast<uint32_t>(-count)) {
        return false;
      }
      new_count = old_count - static_cast<uint32_t>(-count);
    }
    const uint32_t value = Make(static_cast<uint32_t>(index), new_count);
    // Index 0xFFFF with count 0xFFFF would encode as the retired marker, so that one value is
    // refused.
    if (value == kRetired) {
      return false;
    }
    if (word.compare_exchange_weak(old, value)) {
      return true;
    }
  }
}

void PackedSampleCursor::Current(int32_t* minimum, int64_t* maximum,
                                 int32_t* count) {
  CHECK(!AtEnd());
  *minimum = minimum_;
  *maximum = maximum_;
  *count = count_;
}

bool PackedSampleCursor::BucketIndex(size_t* index) const {
  CHECK(!AtEnd());
  // A cursor made with `kNoIndex` cannot name its bucket, so the merging set maps its minimum
  // instead.
  if (index_ == kNoIndex) {
    return false;
  }
  *index = index_;
  return true;
}

SerialSampleCursor::SerialSampleCursor(SerialReader* reader) : reader_(reader) {
  // Reads the first entry at once, so `AtEnd` is right before any `Advance`.
  Advance();
}

void SerialSampleCursor::Advance() {
  if (at_end_) {
    return;
  }
  // The three reads stop at the first failure; a half-read entry ends the cursor and is never
  // reported.
  if (!reader_->ReadInt(&minimum_) || !reader_->ReadInt64(&maximum_) ||
      !reader_->ReadInt(&count_)) {
    at_end_ = true;
  }
}

void SerialSampleCursor::Current(int32_t* minimum, int64_t* maximum,
                                 int32_t* count) {
  CHECK(!at_end_);
  *minimum = minimum_;
  *maximum = maximum_;
  *count = count_;
}

SampleSet::SampleSet(uint64_t id, SampleSetHeader* header) : header_(header) {
  CHECK(header);
  // Only a zero id is replaced, so a shared header already stamped by another party keeps its id.
  uint64_t expected = 0;
  header->id.compare_exchange_strong(expected, id);
}

SampleSet::SampleSet(uint64_t id, std::unique_ptr<SampleSetHeader> owned)
    : SampleSet(id, owned.get()) {
  owned_header_ = std::move(owned);
}

SampleSet::~SampleSet() = default;

bool SampleSet::LooksEmpty() const {
  // Looks at the totals only, not at the counts.
  return header_->sum.load() == 0 && header_->sample_count.load() == 0;
}

void SampleSet::AddRawTotals(int64_t sum, int32_t sample_count) {
  header_->sum.fetch_add(sum);
  header_->sample_count.fetch_add(sample_count);
}

bool SampleSet::Add(const SampleSet& other) {
  AddRawTotals(other.sum(), other.sample_count());
  std::unique_ptr<SampleCursor> cursor = other.NewCursor();
  return MergeFrom(*cursor, MergeOp::kAdd);
}

bool SampleSet::Subtract(const SampleSet& other) {
  header_->sum.fetch_sub(other.sum());
  header_->sample_count.fetch_sub(other.sample_count());
  std::unique_ptr<SampleCursor> cursor = other.NewCursor();
  return MergeFrom(*cursor, MergeOp::kSubtract);
}

bool SampleSet::TakeFrom(SampleSet& other) {
  // Each total is read and zeroed in one atomic step; the draining cursor then zeroes each count
  // as it reads it.
  const int64_t sum = other.header_->sum.exchange(0);
  const int32_t sample_count = other.header_->sample_count.exchange(0);
  AddRawTotals(sum, sample_count);
  std::unique_ptr<SampleCursor> cursor = other.NewDrainingCursor();
  return MergeFrom(*cursor, MergeOp::kAdd);
}

bool SampleSet::AddSerialized(SerialReader& reader) {
  int64_t sum;
  int32_t sample_count;
  // Both totals are read before anything changes.
  if (!reader.ReadInt64(&sum) || !reader.ReadInt(&sample_count)) {
    return false;
  }
  AddRawTotals(sum, sample_count);
  SerialSampleCursor cursor(&reader);
  return MergeFrom(cursor, MergeOp::kAdd);
}

void SampleSet::ReportNegativeSample(int32_t reason, int32_t increment) {
  // Function-local statics: each histogram is looked up once and later calls reuse the pointer.
  static HistogramBase* const reasons = LinearHistogram::FactoryGet(
      "UMA.NegativeSamples.Reason", 1, 9, 10, HistogramBase::kUmaFlag);
  static HistogramBase* const increments =
      Histogram::FactoryGet("UMA.NegativeSamples.Increment", 1, 1 << 30, 100,
                            HistogramBase::kUmaFlag);
  reasons->Add(reason);
  increments->Add(increment);
  // The sparse sample is the low 32 bits of the id, taken as signed.
  RecordSparseSample("UMA.NegativeSamples.Histogram",
                     static_cast<int32_t>(static_cast<uint32_t>(id())));
}

std::string SampleSet::TextHeader(std::string_view name, int32_t flags) const {
  std::string out =
      absl::StrFormat("Histogram: %s recorded %d samples", name, SumOfCounts());
  if (flags != 0) {
    absl::StrAppendFormat(&out, " (flags = 0x%x)", flags);
  }
  return out;
}

std::string SampleSet::TextBody() const {
  const int32_t total = SumOfCounts();
  int32_t largest_count = 0;
  int32_t largest_minimum = 0;
  int32_t minimum;
  int64_t maximum;
  int32_t count;
  for (auto cursor = NewCursor(); !cursor->AtEnd(); cursor->Advance()) {
    cursor->Current(&minimum, &maximum, &count);
    largest_count = std::max(largest_count, count);
    largest_minimum = std::max(largest_minimum, minimum);
  }
  // Keeps bars at most 72 dashes: a largest count of 144 gives scale 0.5, so that entry draws 72
  // and a count of 10 draws 5.
  const double scale = largest_count < 73 ? 1.0 : 72.0 / largest_count;
  // Labels are padded to the digits of the largest minimum plus two, e.g. 6 columns when it is
  // 1000.
  const size_t width = absl::StrFormat("%d", largest_minimum).size() + 2;
  std::string out;
  for (auto cursor = NewCursor(); !cursor->AtEnd(); cursor->Advance()) {
    cursor->Current(&minimum, &maximum, &count);
    std::string label = absl::StrFormat("%d", minimum);
    if (label.size() < width) {
      label.append(width - label.size(), ' ');
    }
    out += label;
    internal::AppendBar(&out, count, scale);
    absl::StrAppendFormat(&out, " (%d = %3.1f%%)\n", count,
                          count / (total / 100.0));
  }
  return out;
}

namespace internal {

void AppendBar(std::string* out, int32_t count, double scale) {
  // E.g. count 10 at scale 1.0 gives 10 dashes, the "O", then 62 spaces.
  const auto dashes = static_cast<int64_t>(std::round(count * scale));
  constexpr int64_t kBarWidth = 72;
  if (dashes > 0) {
    out->append(static_cast<size_t>(dashes), '-');
  }
  out->push_back('O');
  // A bar of 72 or more dashes gets no padding.
  if (dashes < kBarWidth) {
    out->append(static_cast<size_t>(kBarWidth - std::max<int64_t>(dashes, 0)),
                ' ');
  }
}

}  // namespace internal

}  // namespace base
