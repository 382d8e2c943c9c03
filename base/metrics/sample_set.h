#ifndef BASE_METRICS_SAMPLE_SET_H_
#define BASE_METRICS_SAMPLE_SET_H_

// The counts of the samples recorded into one histogram.
//
// A `SampleSet` holds a count per bucket (or per exact value, for sparse
// histograms) plus, in a 24-byte `SampleSetHeader`, the histogram's id, the
// sum of all values and the number of samples. The header may live in
// memory shared with other processes, so its layout is fixed and every
// update of it is an atomic read-modify-write.
//
// The header's last word is a `PackedSample`: while a bucketed set has seen
// only one bucket, that bucket's index and count live in this word and no
// counts array exists. The word goes empty -> one index -> retired; once
// retired the set uses its counts array for good.
//
// Sets merge through `SampleCursor`s. A merge that meets an entry that does
// not fit returns false; what was merged before stays, and so do the header
// totals already added.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/memory/guarded_ptr.h"

namespace base {

class SerialReader;

struct SampleSetHeader {
  std::atomic<uint64_t> id{0};
  std::atomic<int64_t> sum{0};
  std::atomic<int32_t> sample_count{0};
  std::atomic<uint32_t> packed{0};
};
static_assert(sizeof(SampleSetHeader) == 24);

// Operations on a header's packed word: bits 0-15 hold a bucket index (or a
// sparse value), bits 16-31 its count. 0 is empty, 0xFFFFFFFF retired; no
// operation ever stores index 0xFFFF with count 0xFFFF.
class PackedSample {
 public:
  static constexpr uint32_t kEmpty = 0;
  static constexpr uint32_t kRetired = 0xFFFFFFFF;

  static constexpr uint32_t Make(uint32_t index, uint32_t count) {
    return index | count << 16;
  }
  static constexpr uint32_t IndexOf(uint32_t word) { return word & 0xFFFF; }
  static constexpr uint32_t CountOf(uint32_t word) { return word >> 16; }

  // The word, a retired one read as empty.
  static uint32_t Read(const std::atomic<uint32_t>& word);
  // Stores `value` unless the word is retired; the old word (empty if
  // retired).
  static uint32_t Swap(std::atomic<uint32_t>& word, uint32_t value);
  // Retires the word; the old word (empty if it was already retired).
  static uint32_t Retire(std::atomic<uint32_t>& word);
  static bool IsRetired(const std::atomic<uint32_t>& word);
  // Adds `count` to the word's count for `index`; false, with the word
  // untouched, when the word belongs to another index, is retired, or the
  // count would leave 0 .. 65535.
  static bool TryAdd(std::atomic<uint32_t>& word, size_t index, int32_t count);
};

enum class MergeOp : int32_t { kAdd = 0, kSubtract = 1 };

// An iterator over the entries of a set: half-open value ranges with their
// counts. Owned by whoever asked for it.
class SampleCursor {
 public:
  virtual ~SampleCursor() = default;
  virtual bool AtEnd() const = 0;
  virtual void Advance() = 0;
  virtual void Current(int32_t* minimum, int64_t* maximum, int32_t* count) = 0;
  // False when the cursor cannot tell a bucket index.
  virtual bool BucketIndex(size_t* index) const = 0;
};

// At most one entry.
class PackedSampleCursor : public SampleCursor {
 public:
  static constexpr size_t kNoIndex = ~size_t{0};

  PackedSampleCursor(int32_t minimum, int64_t maximum, size_t index,
                     int32_t count)
      : minimum_(minimum), maximum_(maximum), index_(index), count_(count) {}

  bool AtEnd() const override { return count_ == 0; }
  void Advance() override { count_ = 0; }
  void Current(int32_t* minimum, int64_t* maximum, int32_t* count) override;
  bool BucketIndex(size_t* index) const override;

 private:
  int32_t minimum_;
  int64_t maximum_;
  size_t index_;
  int32_t count_;
};

// The entries that follow in a serial reader: each a 32-bit minimum, a
// 64-bit maximum and a 32-bit count. A failed read ends the cursor.
class SerialSampleCursor : public SampleCursor {
 public:
  explicit SerialSampleCursor(SerialReader* reader);

  bool AtEnd() const override { return at_end_; }
  void Advance() override;
  void Current(int32_t* minimum, int64_t* maximum, int32_t* count) override;
  bool BucketIndex(size_t*) const override { return false; }

 private:
  GuardedPtr<SerialReader> reader_;
  int32_t minimum_ = 0;
  int64_t maximum_ = 0;
  int32_t count_ = 0;
  bool at_end_ = false;
};

class SampleSet {
 public:
  SampleSet(const SampleSet&) = delete;
  SampleSet& operator=(const SampleSet&) = delete;
  virtual ~SampleSet();

  virtual void Record(int32_t value, int32_t count) = 0;
  // The count held for the bucket (or exact value) of `value`.
  virtual int32_t CountOf(int32_t value) const = 0;
  // The samples held in the counts (not the header's sample count).
  virtual int32_t SumOfCounts() const = 0;
  virtual std::unique_ptr<SampleCursor> NewCursor() const = 0;
  // A cursor that zeroes each entry as it visits it.
  virtual std::unique_ptr<SampleCursor> NewDrainingCursor() = 0;
  // Cheap; may answer false for an empty set.
  virtual bool LooksEmpty() const;
  virtual bool MergeFrom(SampleCursor& cursor, MergeOp op) = 0;
  virtual std::string TextBody() const;
  virtual std::string TextHeader(std::string_view name, int32_t flags) const;

  bool Add(const SampleSet& other);
  bool Subtract(const SampleSet& other);
  // Moves every sample of `other` here, leaving `other` empty.
  bool TakeFrom(SampleSet& other);
  // Merges samples serialized by another process: a 64-bit sum, a 32-bit
  // sample count, then cursor entries. False, with nothing changed, when
  // the totals cannot be read.
  bool AddSerialized(SerialReader& reader);
  void AddToTotals(int64_t value, int32_t count) {
    header_->sum.fetch_add(value * count);
    header_->sample_count.fetch_add(count);
  }
  // Records a count that turned negative into the "UMA.NegativeSamples.*"
  // histograms; the count is not corrected.
  void ReportNegativeSample(int32_t reason, int32_t increment);

  uint64_t id() const { return header_->id.load(std::memory_order_relaxed); }
  int64_t sum() const { return header_->sum.load(); }
  int32_t sample_count() const { return header_->sample_count.load(); }
  SampleSetHeader& header() const { return *header_; }

 protected:
  // Over a header the set does not own. A header that carries no id yet
  // gets `id`; one found with an id keeps it.
  SampleSet(uint64_t id, SampleSetHeader* header);
  // Over a header the set owns.
  SampleSet(uint64_t id, std::unique_ptr<SampleSetHeader> owned_header);

  void AddRawTotals(int64_t sum, int32_t sample_count);

 private:
  std::unique_ptr<SampleSetHeader> owned_header_;
  GuardedPtr<SampleSetHeader> header_;
};

// Negative-count reason of a bucket that wrapped when counted up.
inline constexpr int32_t kNegativeSampleReasonAddWrapped = 8;

namespace internal {

// Appends a bucket bar: `count` x `scale` rounded "-" characters and an
// "O", padded with spaces to 73 columns.
void AppendBar(std::string* out, int32_t count, double scale);

}  // namespace internal

}  // namespace base

#endif  // BASE_METRICS_SAMPLE_SET_H_
