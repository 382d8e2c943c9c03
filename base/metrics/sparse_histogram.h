#ifndef BASE_METRICS_SPARSE_HISTOGRAM_H_
#define BASE_METRICS_SPARSE_HISTOGRAM_H_

// A histogram that counts samples per exact value rather than per bucket,
// for few values spread over the whole 32-bit range (error codes, hashes).
// One lock per histogram serialises every access to its two sample maps;
// any thread may record. Made only through `GetOrCreate`; lives until the
// process ends.

#include <atomic>
#include <memory>
#include <string_view>

#include "base/metrics/histogram_base.h"
#include "base/metrics/sample_set.h"
#include "base/synchronization/lock.h"

namespace base {

class SampleMapRecordStore;

class SparseHistogram : public HistogramBase {
 public:
  // The sparse histogram of `name`, or the dummy histogram when the name
  // belongs to a histogram of another kind.
  static HistogramBase* GetOrCreate(std::string_view name, int32_t flags);

  // A histogram whose counts live in a persistent segment: `name` and the
  // two headers are inside its metadata record.
  static std::unique_ptr<HistogramBase> InSegment(
      std::string_view name, uint64_t name_hash, SampleMapRecordStore* records,
      SampleSetHeader* pending_header, SampleSetHeader* reported_header);

  ~SparseHistogram() override;

  uint64_t NameHash() const override;
  HistogramType Kind() const override { return SPARSE_HISTOGRAM; }
  bool MatchesLayout(int32_t, int32_t, size_t) const override { return false; }
  void Add(int32_t value) override { AddMany(value, 1); }
  void AddMany(int32_t value, int32_t count) override;
  bool MergeSamples(const SampleSet& samples) override;
  bool MergeSerialized(SerialReader& reader) override;
  uint32_t CheckCorruption(const SampleSet&) const override { return 0; }
  std::unique_ptr<SampleSet> CopyAllSamples() const override;
  std::unique_ptr<SampleSet> CopyPendingSamples() const override;
  void MarkReported(const SampleSet& samples) override;
  std::unique_ptr<SampleSet> TakeDelta() override;
  std::unique_ptr<SampleSet> TakeFinalDelta() override;
  void WriteLayout(SerialWriter& writer) const override;
  ValueDict LayoutDict() const override;

 private:
  SparseHistogram(std::string_view name, std::unique_ptr<SampleSet> pending,
                  std::unique_ptr<SampleSet> reported);

  mutable Lock lock_;
  std::atomic<bool> final_delta_taken_{false};
  std::unique_ptr<SampleSet> pending_;
  std::unique_ptr<SampleSet> reported_;
};

}  // namespace base

#endif  // BASE_METRICS_SPARSE_HISTOGRAM_H_
