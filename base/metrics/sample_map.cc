/*
 * Counts per exact value in process memory, in a std::map that cursors read or drain and merges
 * update; every count update wraps modulo 2^32.
 */
#include "base/metrics/sample_map.h"

#include "base/check.h"

namespace base {
namespace {

using MapCursor = internal::ExactValueCursor<std::map<int32_t, int32_t>>;

// Keeps the low 32 bits, so 2147483647 + 1 becomes -2147483648 instead of overflowing.
int32_t Wrapping(int64_t value) {
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

}  // namespace

HeapSampleMap::HeapSampleMap(uint64_t id)
    : SampleSet(id, std::make_unique<SampleSetHeader>()) {}

HeapSampleMap::~HeapSampleMap() = default;

void HeapSampleMap::Record(int32_t value, int32_t count) {
  int32_t& entry = counts_[value];
  entry = Wrapping(int64_t{entry} + count);
  AddToTotals(value, count);
}

int32_t HeapSampleMap::CountOf(int32_t value) const {
  auto it = counts_.find(value);
  return it == counts_.end() ? 0 : it->second;
}

int32_t HeapSampleMap::SumOfCounts() const {
  uint32_t total = 0;
  for (const auto& [value, count] : counts_) {
    total += static_cast<uint32_t>(count);
  }
  return static_cast<int32_t>(total);
}

std::unique_ptr<SampleCursor> HeapSampleMap::NewCursor() const {
  // The cursor only reads; the map type is shared with the draining one.
  return std::make_unique<MapCursor>(
      const_cast<std::map<int32_t, int32_t>*>(&counts_), /*draining=*/false);
}

std::unique_ptr<SampleCursor> HeapSampleMap::NewDrainingCursor() {
  return std::make_unique<MapCursor>(&counts_, /*draining=*/true);
}

bool HeapSampleMap::LooksEmpty() const {
  // A value recorded with count 0 still leaves an entry, so the map stops looking empty.
  return SampleSet::LooksEmpty() && counts_.empty();
}

bool HeapSampleMap::MergeFrom(SampleCursor& cursor, MergeOp op) {
  for (; !cursor.AtEnd(); cursor.Advance()) {
    int32_t minimum;
    int64_t maximum;
    int32_t count;
    cursor.Current(&minimum, &maximum, &count);
    // Unlike the persistent map, zero counts still create entries; on a wider entry, earlier
    // entries stay merged.
    if (maximum != int64_t{minimum} + 1) {
      return false;
    }
    int32_t& entry = counts_[minimum];
    entry = Wrapping(op == MergeOp::kAdd ? int64_t{entry} + count
                                         : int64_t{entry} - count);
  }
  return true;
}

}  // namespace base
