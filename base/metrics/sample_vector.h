#ifndef BASE_METRICS_SAMPLE_VECTOR_H_
#define BASE_METRICS_SAMPLE_VECTOR_H_

// The sample set of a bucketed histogram: one signed 32-bit count per
// bucket of a `BucketLayout`.
//
// Most histograms only ever see one bucket, so the counts array is made
// ("mounted") only when a second bucket is needed; until then the one
// bucket lives in the header's packed word. Recording, merging and the
// cursors run on any thread without a lock: counts change only by atomic
// add or exchange, and the counts pointer is published once, under one
// process-wide mount lock, after the array is complete. After the mount,
// recording is lock-free and allocation-free.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/memory/guarded_ptr.h"
#include "base/metrics/bucket_layout.h"
#include "base/metrics/persistent_memory_allocator.h"
#include "base/metrics/sample_set.h"

namespace base {

class BucketedSampleSet : public SampleSet {
 public:
  void Record(int32_t value, int32_t count) override;
  int32_t CountOf(int32_t value) const override;
  int32_t SumOfCounts() const override;
  std::unique_ptr<SampleCursor> NewCursor() const override;
  std::unique_ptr<SampleCursor> NewDrainingCursor() override;
  bool MergeFrom(SampleCursor& cursor, MergeOp op) override;

  // The bucket that holds `value` (0 .. 2147483646).
  size_t BucketIndexOf(int32_t value) const { return layout_->IndexOf(value); }

  const BucketLayout& layout() const { return *layout_; }
  size_t counts_size() const { return counts_size_; }
  // Null until the counts array is mounted.
  int32_t* counts() const { return counts_.load(std::memory_order_acquire); }

 protected:
  BucketedSampleSet(uint64_t id, const BucketLayout* layout,
                    SampleSetHeader* header);
  BucketedSampleSet(uint64_t id, const BucketLayout* layout,
                    std::unique_ptr<SampleSetHeader> owned_header);

  // Attaches counts that already exist; true when the array is there.
  virtual bool MountExistingCountsStorage() const = 0;
  // Makes the counts array (counts-size zeroed counters); called at most
  // once, under the mount lock.
  virtual std::span<int32_t> AllocateCounts() = 0;

  // Records into the packed word when it can take the sample.
  bool TryRecordPacked(int32_t value, int32_t count, size_t index);
  void MovePackedToCounts();
  void MountCountsAndMovePacked();

  mutable std::atomic<int32_t*> counts_{nullptr};

 private:
  // The array when it exists or can be attached; else null.
  int32_t* MountedCounts() const;
  // Checks an entry against the layout; false when it does not fit.
  bool EntryIndex(SampleCursor& cursor, int32_t minimum, int64_t maximum,
                  size_t* index) const;

  GuardedPtr<const BucketLayout> layout_;
  size_t counts_size_;
};

// Header and counts on the heap.
class SampleVector : public BucketedSampleSet {
 public:
  SampleVector(uint64_t id, const BucketLayout* layout);
  ~SampleVector() override;

  bool LooksEmpty() const override;
  std::string TextBody() const override;
  std::string TextHeader(std::string_view name, int32_t flags) const override;

 protected:
  bool MountExistingCountsStorage() const override;
  std::span<int32_t> AllocateCounts() override;

 private:
  // The count of bucket `index` wherever it lives now.
  int32_t BucketCount(size_t index) const;

  std::unique_ptr<int32_t[]> owned_counts_;
};

// Header and counts in a persistent memory segment, shared with every
// process that maps it. The counts record is made on first need through a
// lazy allocation whose reference slot every party shares; when the segment
// cannot give it, private heap counters are used instead and the samples
// stay local to this process.
class PersistentSampleVector : public BucketedSampleSet {
 public:
  // Mounts counts that already exist when the header's packed word is
  // retired (another party made them).
  PersistentSampleVector(std::string_view name, uint64_t id,
                         const BucketLayout* layout, SampleSetHeader* header,
                         const LazyPersistentAllocation& counts);
  ~PersistentSampleVector() override;

 protected:
  bool MountExistingCountsStorage() const override;
  std::span<int32_t> AllocateCounts() override;

 private:
  LazyPersistentAllocation counts_allocation_;
};

}  // namespace base

#endif  // BASE_METRICS_SAMPLE_VECTOR_H_
