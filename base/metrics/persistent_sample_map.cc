/*
 * Keeps per-value counts for sparse histograms in shared segment records. SampleMapRecordStore
 * walks the segment's records once, under its lock, and files each record by map id in lists_.
 * SampleMapRecords gives one map the unseen part of its list and creates records.
 * PersistentSampleMap caches pointers from values to counts in counts_. A lookup checks counts_
 * first, then pulls until the value appears, then creates a record and pulls again. Only if that
 * fails does it count in local_counts_.
 */
#include "base/metrics/persistent_sample_map.h"

#include "base/check.h"
#include "base/debug/crash_logging.h"
#include "base/metrics/sample_map.h"
#include "base/notreached.h"

namespace base {
namespace {

// Reads at least this many records per pull once the asking map has
// something new, so that a long list is sorted in few lock holds.
constexpr int kMinRecordsPerPull = 10;

using PersistentMapCursor =
    internal::ExactValueCursor<std::map<int32_t, std::atomic<int32_t>*>>;

}  // namespace

SampleMapRecordStore::SampleMapRecordStore(PersistentMemoryAllocator* allocator)
    : allocator_(allocator), cursor_(allocator) {}

SampleMapRecordStore::~SampleMapRecordStore() = default;

std::unique_ptr<SampleMapRecords> SampleMapRecordStore::RecordsOfSampleMap(
    uint64_t map_id) {
  {
    AutoLock hold(lock_);
    // Creates an empty list for the id under the lock so later pulls find it; an existing list is
    // kept.
    lists_.try_emplace(map_id);
  }
  return std::make_unique<SampleMapRecords>(this, map_id);
}

std::vector<SegmentRef> SampleMapRecordStore::PullRecords(
    SampleMapRecords& records, std::optional<int32_t> until) {
  AutoLock hold(lock_);
  // std::map references stay valid across the insertions below, so own still refers to this map's
  // list after the loop.
  Entries& own = lists_[records.map_id()];
  bool found = own.size() > records.seen_;
  int read = 0;
  while (true) {
    // When own already has unseen entries, at least kMinRecordsPerPull more records are read.
    // Otherwise reading goes on until a record of this map turns up or the cursor runs out, so a
    // map with no records walks the whole segment.
    if (found && read >= kMinRecordsPerPull) break;
    const SegmentRef ref = cursor_.NextMatching(kSampleRecordType);
    if (!ref) break;
    auto* record = allocator_->GetAs<SampleRecord>(ref, kSampleRecordType);
    if (!record) break;
    ++read;
    const uint64_t map_id = record->map_id.load();
    // Every record is filed under its own map id, so other maps find it later without moving the
    // cursor.
    lists_[map_id].emplace_back(ref, record->value.load());
    if (map_id == records.map_id()) found = true;
  }
  std::vector<SegmentRef> result;
  // Starts at seen_ and stops at the first until match; later entries stay unseen because
  // TakeNewRecords adds only the returned count. Example: with seen_ 2, five entries and until
  // matching index 3, indexes 2 and 3 are returned.
  for (size_t i = records.seen_; i < own.size(); ++i) {
    result.push_back(own[i].first);
    if (until && own[i].second == *until) break;
  }
  return result;
}

SampleMapRecords::SampleMapRecords(SampleMapRecordStore* store, uint64_t map_id)
    : store_(store), map_id_(map_id) {}

std::vector<SegmentRef> SampleMapRecords::TakeNewRecords(
    std::optional<int32_t> until) {
  std::vector<SegmentRef> refs = store_->PullRecords(*this, until);
  seen_ += refs.size();
  return refs;
}

SegmentRef SampleMapRecords::CreateRecord(int32_t value) {
  PersistentMemoryAllocator* allocator = store_->allocator();
  const SegmentRef ref =
      allocator->Allocate(sizeof(SampleRecord), kSampleRecordType);
  auto* record = allocator->GetAs<SampleRecord>(ref, kSampleRecordType);
  if (!record) {
    // A full segment returns 0 quietly; any other failure puts the corruption flag in a crash key
    // and reports, then also returns 0.
    if (allocator->IsFull()) return 0;
    const bool corrupt = allocator->IsCorrupt();
    static debug::CrashKey* const key = debug::AllocateCrashKey(
        "PersistentSampleMap-corrupted", debug::CrashKeySize::Size32);
    debug::SetCrashKey(key, corrupt ? "true" : "false");
    DUMP_WILL_BE_NOTREACHED() << "corrupt=" << (corrupt ? 1 : 0);
    return 0;
  }
  record->map_id.store(map_id_);
  record->value.store(value);
  record->count.store(0);
  // Fields are written before the record joins the iterable list, where other stores' cursors find
  // it.
  allocator->AddToIterableList(ref);
  return ref;
}

PersistentSampleMap::PersistentSampleMap(uint64_t id,
                                         SampleMapRecordStore* store,
                                         SampleSetHeader* header)
    : SampleSet(id, header), store_(store) {}

PersistentSampleMap::~PersistentSampleMap() = default;

std::atomic<int32_t>* PersistentSampleMap::ImportRecords(
    std::optional<int32_t> until) const {
  // The view is created on first use, so even a const call may create it.
  if (!records_) records_ = store_->RecordsOfSampleMap(id());
  PersistentMemoryAllocator* allocator = store_->allocator();
  while (true) {
    std::vector<SegmentRef> refs = records_->TakeNewRecords(until);
    // A null result means until was not found before pulls ran dry; with until unset, this is the
    // only exit, reached after everything is imported.
    if (refs.empty()) return nullptr;
    for (SegmentRef ref : refs) {
      auto* record = allocator->GetAs<SampleRecord>(ref, kSampleRecordType);
      if (!record) continue;
      const int32_t value = record->value.load();
      // try_emplace keeps a slot the value already has, local ones included.
      counts_.try_emplace(value, &record->count);
      if (until && value == *until) return &record->count;
    }
  }
}

std::atomic<int32_t>* PersistentSampleMap::CountSlotFor(int32_t value) {
  auto it = counts_.find(value);
  if (it != counts_.end() && it->second) return it->second;
  if (std::atomic<int32_t>* found = ImportRecords(value)) return found;
  // The new record comes back through the normal import, which keeps seen_ in step with the list.
  if (records_->CreateRecord(value)) {
    if (std::atomic<int32_t>* made = ImportRecords(value)) return made;
  }
  // Fallback when the segment gives no record: a count owned here and visible to no other process.
  local_counts_.push_back(std::make_unique<std::atomic<int32_t>>(0));
  std::atomic<int32_t>* local = local_counts_.back().get();
  counts_[value] = local;
  return local;
}

void PersistentSampleMap::Record(int32_t value, int32_t count) {
  CountSlotFor(value)->fetch_add(count);
  AddToTotals(value, count);
}

int32_t PersistentSampleMap::CountOf(int32_t value) const {
  auto it = counts_.find(value);
  if (it != counts_.end() && it->second) return it->second->load();
  std::atomic<int32_t>* found = ImportRecords(value);
  return found ? found->load() : 0;
}

int32_t PersistentSampleMap::SumOfCounts() const {
  ImportRecords(std::nullopt);
  uint32_t total = 0;
  for (const auto& [value, count] : counts_) {
    // Summing in uint32_t wraps rather than overflowing; counts 2147483647 and 1 give -2147483648.
    total += static_cast<uint32_t>(count->load());
  }
  return static_cast<int32_t>(total);
}

std::unique_ptr<SampleCursor> PersistentSampleMap::NewCursor() const {
  ImportRecords(std::nullopt);
  return std::make_unique<PersistentMapCursor>(&counts_, /*draining=*/false);
}

std::unique_ptr<SampleCursor> PersistentSampleMap::NewDrainingCursor() {
  ImportRecords(std::nullopt);
  return std::make_unique<PersistentMapCursor>(&counts_, /*draining=*/true);
}

bool PersistentSampleMap::LooksEmpty() const { NOTREACHED(); }

bool PersistentSampleMap::MergeFrom(SampleCursor& cursor, MergeOp op) {
  for (; !cursor.AtEnd(); cursor.Advance()) {
    int32_t minimum;
    int64_t maximum;
    int32_t count;
    cursor.Current(&minimum, &maximum, &count);
    // Zero counts are skipped, so they create no record.
    if (count == 0) continue;
    // Each entry must cover exactly one value; on a wider entry, false is returned and the entries
    // already applied stay applied.
    if (maximum != int64_t{minimum} + 1) return false;
    std::atomic<int32_t>* slot = CountSlotFor(minimum);
    if (op == MergeOp::kAdd) {
      slot->fetch_add(count);
    } else {
      slot->fetch_sub(count);
    }
  }
  return true;
}

}  // namespace base
