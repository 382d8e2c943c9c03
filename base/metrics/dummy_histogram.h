#ifndef BASE_METRICS_DUMMY_HISTOGRAM_H_
#define BASE_METRICS_DUMMY_HISTOGRAM_H_

// The histogram handed out when a real one cannot be (bad arguments, a
// name used with another kind or layout): it accepts every operation and
// keeps nothing. One process-wide instance, "dummy_histogram", made on
// first use from any thread and never destroyed.

#include "base/metrics/histogram_base.h"
#include "base/metrics/sample_set.h"

namespace base {

class DummyHistogram : public HistogramBase {
 public:
  static DummyHistogram* Instance();

  uint64_t NameHash() const override;
  HistogramType Kind() const override { return DUMMY_HISTOGRAM; }
  bool MatchesLayout(int32_t, int32_t, size_t) const override { return true; }
  void Add(int32_t) override {}
  void AddMany(int32_t, int32_t) override {}
  bool MergeSamples(const SampleSet&) override { return true; }
  bool MergeSerialized(SerialReader&) override { return true; }
  uint32_t CheckCorruption(const SampleSet&) const override { return 0; }
  std::unique_ptr<SampleSet> CopyAllSamples() const override;
  std::unique_ptr<SampleSet> CopyPendingSamples() const override;
  void MarkReported(const SampleSet&) override {}
  std::unique_ptr<SampleSet> TakeDelta() override;
  std::unique_ptr<SampleSet> TakeFinalDelta() override;
  void WriteText(std::string*) const override {}
  ValueDict DescribeGraph() const override { return ValueDict(); }
  void WriteLayout(SerialWriter&) const override {}
  ValueDict LayoutDict() const override { return ValueDict(); }

 private:
  DummyHistogram();
};

// An always-empty set (id 0).
class DummySampleSet : public SampleSet {
 public:
  DummySampleSet();

  void Record(int32_t, int32_t) override {}
  int32_t CountOf(int32_t) const override { return 0; }
  int32_t SumOfCounts() const override { return 0; }
  std::unique_ptr<SampleCursor> NewCursor() const override;
  std::unique_ptr<SampleCursor> NewDrainingCursor() override;
  bool LooksEmpty() const override;
  bool MergeFrom(SampleCursor&, MergeOp) override { return true; }
};

}  // namespace base

#endif  // BASE_METRICS_DUMMY_HISTOGRAM_H_
