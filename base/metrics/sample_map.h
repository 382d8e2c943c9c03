#ifndef BASE_METRICS_SAMPLE_MAP_H_
#define BASE_METRICS_SAMPLE_MAP_H_

// `HeapSampleMap`: counts per exact value in ordinary memory, the sample
// set of a sparse histogram and the form of its copies and deltas. Not safe
// for concurrent use: its owner locks.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "base/check.h"
#include "base/metrics/sample_set.h"

namespace base {

namespace internal {

// The count behind a map entry, taken (zeroed) when `take`.
inline int32_t ReadCount(int32_t& count, bool take) {
  const int32_t value = count;
  if (take) count = 0;
  return value;
}
inline int32_t ReadCount(std::atomic<int32_t>* count, bool take) {
  return take ? count->exchange(0) : count->load();
}

// Walks a value -> count map in value order past entries whose count is 0;
// a draining cursor takes each count it reads.
template <typename Map>
class ExactValueCursor : public SampleCursor {
 public:
  ExactValueCursor(Map* counts, bool draining)
      : it_(counts->begin()), end_(counts->end()), draining_(draining) {
    SkipEmpty();
  }

  bool AtEnd() const override { return it_ == end_; }
  void Advance() override {
    CHECK(!AtEnd());
    ++it_;
    SkipEmpty();
  }
  void Current(int32_t* minimum, int64_t* maximum, int32_t* count) override {
    CHECK(!AtEnd());
    *minimum = it_->first;
    *maximum = int64_t{it_->first} + 1;
    *count = ReadCount(it_->second, draining_);
  }
  bool BucketIndex(size_t*) const override { return false; }

 private:
  void SkipEmpty() {
    while (it_ != end_ && ReadCount(it_->second, false) == 0) ++it_;
  }

  typename Map::iterator it_;
  typename Map::iterator end_;
  bool draining_;
};

}  // namespace internal

class HeapSampleMap : public SampleSet {
 public:
  explicit HeapSampleMap(uint64_t id);
  ~HeapSampleMap() override;

  void Record(int32_t value, int32_t count) override;
  int32_t CountOf(int32_t value) const override;
  int32_t SumOfCounts() const override;
  std::unique_ptr<SampleCursor> NewCursor() const override;
  std::unique_ptr<SampleCursor> NewDrainingCursor() override;
  bool LooksEmpty() const override;
  // False for an entry that spans more than one value.
  bool MergeFrom(SampleCursor& cursor, MergeOp op) override;

 private:
  std::map<int32_t, int32_t> counts_;
};

}  // namespace base

#endif  // BASE_METRICS_SAMPLE_MAP_H_
