#ifndef BASE_METRICS_HISTOGRAM_H_
#define BASE_METRICS_HISTOGRAM_H_

// The bucketed histogram kinds and the factory that hands them out.
//
// `Histogram` (exponential buckets), `LinearHistogram`, `BooleanHistogram`
// and `CustomHistogram` count samples per bucket of a shared `BucketLayout`
// and record without locks. Ask the factory for a histogram by name and
// layout each time, or once and keep the pointer: the same name always
// gives the same object, which the caller never owns. Bad arguments, or a
// name already used with another kind or layout, never stop the process:
// they are reported and the caller gets the dummy histogram, into which
// every sample disappears. Any thread may call the factory.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/metrics/bucket_layout.h"
#include "base/metrics/histogram_base.h"
#include "base/metrics/sample_vector.h"

namespace base {

class TimeDelta;

class Histogram : public HistogramBase {
 public:
  ~Histogram() override;

  // Exponential buckets from `minimum` to `maximum`.
  static HistogramBase* FactoryGet(std::string_view name, int32_t minimum,
                                   int32_t maximum, size_t bucket_count,
                                   int32_t flags);
  static HistogramBase* GetOrCreate(const char* name, int32_t minimum,
                                    int32_t maximum, size_t bucket_count,
                                    int32_t flags);
  static HistogramBase* GetOrCreateFromString(const std::string& name,
                                              int32_t minimum, int32_t maximum,
                                              size_t bucket_count,
                                              int32_t flags);
  // The same with the range in whole milliseconds.
  static HistogramBase* FactoryTimeGet(std::string_view name,
                                       const TimeDelta& minimum,
                                       const TimeDelta& maximum,
                                       size_t bucket_count, int32_t flags);
  static HistogramBase* GetOrCreateTime(const char* name,
                                        const TimeDelta& minimum,
                                        const TimeDelta& maximum,
                                        size_t bucket_count, int32_t flags);
  static HistogramBase* GetOrCreateTimeFromString(const std::string& name,
                                                  const TimeDelta& minimum,
                                                  const TimeDelta& maximum,
                                                  size_t bucket_count,
                                                  int32_t flags);

  uint64_t NameHash() const override;
  HistogramType Kind() const override { return HISTOGRAM; }
  bool MatchesLayout(int32_t minimum, int32_t maximum,
                     size_t bucket_count) const override;
  void Add(int32_t value) override { RecordClamped(value, 1); }
  void AddMany(int32_t value, int32_t count) override;
  bool MergeSamples(const SampleSet& samples) override;
  bool MergeSerialized(SerialReader& reader) override;
  uint32_t CheckCorruption(const SampleSet& samples) const override;
  std::unique_ptr<SampleSet> CopyAllSamples() const override;
  std::unique_ptr<SampleSet> CopyPendingSamples() const override;
  void MarkReported(const SampleSet& samples) override;
  std::unique_ptr<SampleSet> TakeDelta() override;
  std::unique_ptr<SampleSet> TakeFinalDelta() override;
  void WriteLayout(SerialWriter& writer) const override;
  ValueDict LayoutDict() const override;
  virtual int32_t BucketBoundary(size_t i) const;
  virtual size_t NumBuckets() const;

  // Boundary 1 and boundary n - 2; -1 for layouts of fewer than three.
  int32_t declared_min() const;
  int32_t declared_max() const;
  const BucketLayout& layout() const { return pending_->layout(); }

 protected:
  friend std::unique_ptr<HistogramBase> MakeBucketedHistogram(
      HistogramType kind, std::string_view name,
      std::unique_ptr<BucketedSampleSet> pending,
      std::unique_ptr<BucketedSampleSet> reported);

  // Takes both sets, which share one layout and one id.
  Histogram(std::string_view name, std::unique_ptr<BucketedSampleSet> pending,
            std::unique_ptr<BucketedSampleSet> reported);

 private:
  // The recording path: every value gets a bucket, and the set's own
  // `Record` is called directly, as no kind of set replaces it.
  void RecordClamped(int32_t value, int32_t count) {
    if (value < 0) {
      value = 0;
    } else if (value == kSampleValueMax) {
      value = kSampleValueMax - 1;
    }
    pending_->BucketedSampleSet::Record(value, count);
  }

  std::unique_ptr<BucketedSampleSet> pending_;
  std::unique_ptr<BucketedSampleSet> reported_;
};

class LinearHistogram : public Histogram {
 public:
  static HistogramBase* FactoryGet(std::string_view name, int32_t minimum,
                                   int32_t maximum, size_t bucket_count,
                                   int32_t flags);
  static HistogramBase* GetOrCreate(const char* name, int32_t minimum,
                                    int32_t maximum, size_t bucket_count,
                                    int32_t flags);
  static HistogramBase* GetOrCreateFromString(const std::string& name,
                                              int32_t minimum, int32_t maximum,
                                              size_t bucket_count,
                                              int32_t flags);

  HistogramType Kind() const override { return LINEAR_HISTOGRAM; }

 private:
  friend std::unique_ptr<HistogramBase> MakeBucketedHistogram(
      HistogramType kind, std::string_view name,
      std::unique_ptr<BucketedSampleSet> pending,
      std::unique_ptr<BucketedSampleSet> reported);
  using Histogram::Histogram;
};

// Buckets for 0, 1 and 2 and above.
class BooleanHistogram : public Histogram {
 public:
  static HistogramBase* GetOrCreate(const char* name, int32_t flags);
  static HistogramBase* GetOrCreateFromString(const std::string& name,
                                              int32_t flags);

  HistogramType Kind() const override { return BOOLEAN_HISTOGRAM; }

 private:
  friend std::unique_ptr<HistogramBase> MakeBucketedHistogram(
      HistogramType kind, std::string_view name,
      std::unique_ptr<BucketedSampleSet> pending,
      std::unique_ptr<BucketedSampleSet> reported);
  using Histogram::Histogram;
};

// Buckets of any boundaries; its serialized layout carries them.
class CustomHistogram : public Histogram {
 public:
  HistogramType Kind() const override { return CUSTOM_HISTOGRAM; }
  void WriteLayout(SerialWriter& writer) const override;

 private:
  friend std::unique_ptr<HistogramBase> MakeBucketedHistogram(
      HistogramType kind, std::string_view name,
      std::unique_ptr<BucketedSampleSet> pending,
      std::unique_ptr<BucketedSampleSet> reported);
  using Histogram::Histogram;
};

// A new heap histogram of a bucketed `kind` over a registered layout.
// `name` must live for the rest of the process (see InternHistogramName).
std::unique_ptr<HistogramBase> HistogramOnHeap(HistogramType kind,
                                               std::string_view name,
                                               uint64_t id,
                                               const BucketLayout* layout);

// A histogram of a bucketed `kind` whose headers and counts live in a
// persistent segment; `name` lives in the segment too.
std::unique_ptr<HistogramBase> HistogramInSegment(
    HistogramType kind, std::string_view name, uint64_t id,
    const BucketLayout* layout, const LazyPersistentAllocation& pending_counts,
    const LazyPersistentAllocation& reported_counts,
    SampleSetHeader* pending_header, SampleSetHeader* reported_header);

// Null for a kind that is not bucketed.
std::unique_ptr<HistogramBase> MakeBucketedHistogram(
    HistogramType kind, std::string_view name,
    std::unique_ptr<BucketedSampleSet> pending,
    std::unique_ptr<BucketedSampleSet> reported);

// A process-wide copy of `name` that is never freed.
std::string_view InternHistogramName(std::string_view name);

// One request for a histogram whose arguments are already valid.
class HistogramBuilder {
 public:
  HistogramBuilder(std::string_view name, HistogramType kind, int32_t minimum,
                   int32_t maximum, size_t bucket_count, int32_t flags);
  virtual ~HistogramBuilder() = default;

  // The registered histogram of the name, made on first use; the dummy
  // histogram when the name has another kind or layout.
  HistogramBase* Build();

 protected:
  virtual BucketLayout* MakeLayout();
  virtual std::unique_ptr<HistogramBase> MakeOnHeap(const BucketLayout* layout);
  virtual void AfterCreated(HistogramBase*) {}

 private:
  std::string_view name_;
  uint64_t name_hash_;
  HistogramType kind_;
  int32_t minimum_;
  int32_t maximum_;
  size_t bucket_count_;
  int32_t flags_;
};

}  // namespace base

#endif  // BASE_METRICS_HISTOGRAM_H_
