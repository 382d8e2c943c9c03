#ifndef BASE_METRICS_PERSISTENT_SAMPLE_MAP_H_
#define BASE_METRICS_PERSISTENT_SAMPLE_MAP_H_

// Counts per exact value kept in a persistent memory segment, for sparse
// histograms that live there.
//
// Every distinct value of a map has one 16-byte record (type 0x8FE6A6A0:
// 64-bit map id, 32-bit value, 32-bit atomic count) on the segment's
// iterable list, where other processes and later runs find it. The records
// of every map of a segment are mixed on that list, so one
// `SampleMapRecordStore` walks it once for everybody and sorts what it meets
// into per-map lists; each map picks up its own from there.
//
// The store is thread-safe (one lock over its cursor and lists); a
// `PersistentSampleMap` is not: its owner serialises calls. Counts change
// only by atomic add and exchange, so processes sharing a segment never
// lose samples to each other. When the segment cannot give a record, the
// value is counted in this process's memory only.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/metrics/persistent_memory_allocator.h"
#include "base/metrics/sample_set.h"
#include "base/synchronization/lock.h"

namespace base {

class SampleMapRecords;

inline constexpr uint32_t kSampleRecordType = 0x8FE6A6A0;

struct SampleRecord {
  std::atomic<uint64_t> map_id;
  std::atomic<int32_t> value;
  std::atomic<int32_t> count;
};
static_assert(sizeof(SampleRecord) == 16);

class SampleMapRecordStore {
 public:
  explicit SampleMapRecordStore(PersistentMemoryAllocator* allocator);
  SampleMapRecordStore(const SampleMapRecordStore&) = delete;
  SampleMapRecordStore& operator=(const SampleMapRecordStore&) = delete;
  ~SampleMapRecordStore();

  std::unique_ptr<SampleMapRecords> RecordsOfSampleMap(uint64_t map_id);
  // The references of `records`' list not handed out before, reading the
  // shared cursor on as far as needed; up to and including the first whose
  // value is `until`.
  std::vector<SegmentRef> PullRecords(SampleMapRecords& records,
                                      std::optional<int32_t> until);

  PersistentMemoryAllocator* allocator() const { return allocator_; }

 private:
  using Entries = std::vector<std::pair<SegmentRef, int32_t>>;

  PersistentMemoryAllocator* const allocator_;
  Lock lock_;
  SegmentIterator cursor_;
  std::map<uint64_t, Entries> lists_;
};

// One map's view of the store.
class SampleMapRecords {
 public:
  SampleMapRecords(SampleMapRecordStore* store, uint64_t map_id);

  std::vector<SegmentRef> TakeNewRecords(std::optional<int32_t> until);
  // A new published record (map id, value, count 0), or 0.
  SegmentRef CreateRecord(int32_t value);

  uint64_t map_id() const { return map_id_; }

 private:
  friend class SampleMapRecordStore;

  SampleMapRecordStore* const store_;
  const uint64_t map_id_;
  uint64_t seen_ = 0;
};

class PersistentSampleMap : public SampleSet {
 public:
  // Over a header that lives in the histogram's segment record.
  PersistentSampleMap(uint64_t id, SampleMapRecordStore* store,
                      SampleSetHeader* header);
  ~PersistentSampleMap() override;

  void Record(int32_t value, int32_t count) override;
  int32_t CountOf(int32_t value) const override;
  int32_t SumOfCounts() const override;
  std::unique_ptr<SampleCursor> NewCursor() const override;
  std::unique_ptr<SampleCursor> NewDrainingCursor() override;
  // Not offered: a persistent map cannot tell cheaply.
  bool LooksEmpty() const override;
  bool MergeFrom(SampleCursor& cursor, MergeOp op) override;

 private:
  std::atomic<int32_t>* CountSlotFor(int32_t value);
  std::atomic<int32_t>* ImportRecords(std::optional<int32_t> until) const;

  mutable std::map<int32_t, std::atomic<int32_t>*> counts_;
  std::vector<std::unique_ptr<std::atomic<int32_t>>> local_counts_;
  SampleMapRecordStore* const store_;
  mutable std::unique_ptr<SampleMapRecords> records_;
};

}  // namespace base

#endif  // BASE_METRICS_PERSISTENT_SAMPLE_MAP_H_
