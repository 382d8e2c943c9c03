#ifndef BASE_METRICS_SAMPLE_MAP_H_
#define BASE_METRICS_SAMPLE_MAP_H_

// `HeapSampleMap`: counts per exact value in ordinary memory, the sample
// set of a sparse histogram and the form of its copies and deltas. Not safe
// for concurrent use: its owner locks.

#include <cstdint>
#include <map>
#include <memory>

#include "base/metrics/sample_set.h"

namespace base {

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
