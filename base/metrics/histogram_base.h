#ifndef BASE_METRICS_HISTOGRAM_BASE_H_
#define BASE_METRICS_HISTOGRAM_BASE_H_

// The common base of every histogram: a named, process-wide counter of
// 32-bit samples that any thread may record into at any time.
//
// Histograms are made only by the factory (histogram.h, sparse_histogram.h)
// and live until the process ends: the statistics recorder keeps them, and
// callers never own them. Samples go into a "pending" set; a delta moves
// them into a "reported" set. The name is stored as a view of at most 65535
// characters (an interned copy for heap histograms). Flags change only by
// atomic OR.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/values.h"

namespace base {

class SampleSet;
class SerialReader;
class SerialWriter;
class TimeDelta;

enum HistogramType : int32_t {
  HISTOGRAM = 0,
  LINEAR_HISTOGRAM = 1,
  BOOLEAN_HISTOGRAM = 2,
  CUSTOM_HISTOGRAM = 3,
  SPARSE_HISTOGRAM = 4,
  DUMMY_HISTOGRAM = 5,
};

// "HISTOGRAM", "LINEAR_HISTOGRAM", ...; any other value stops the process.
const char* HistogramTypeToString(HistogramType type);

class HistogramBase {
 public:
  enum Flags : uint16_t {
    kNoFlags = 0,
    kUmaFlag = 0x1,
    kPersistentFlag = 0x40,
  };

  // Bits answered by `CheckCorruption`.
  enum Inconsistency : uint32_t {
    kNoInconsistencies = 0,
    kRangeChecksumError = 0x1,
    kBucketOrderError = 0x2,
    kCountHighError = 0x4,
    kCountLowError = 0x8,
  };

  HistogramBase(const HistogramBase&) = delete;
  HistogramBase& operator=(const HistogramBase&) = delete;
  virtual ~HistogramBase();

  // Runs once a new histogram has been registered; nothing by default.
  virtual void OnCreated() {}
  // The 64-bit hash of the name.
  virtual uint64_t NameHash() const = 0;
  virtual HistogramType Kind() const = 0;
  virtual bool MatchesLayout(int32_t minimum, int32_t maximum,
                             size_t bucket_count) const = 0;
  virtual void Add(int32_t value) = 0;
  // `count` must be at least 1.
  virtual void AddMany(int32_t value, int32_t count) = 0;
  virtual bool MergeSamples(const SampleSet& samples) = 0;
  virtual bool MergeSerialized(SerialReader& reader) = 0;
  // A set of `Inconsistency` bits; 0 when nothing is wrong.
  virtual uint32_t CheckCorruption(const SampleSet& samples) const = 0;
  // Pending plus reported samples.
  virtual std::unique_ptr<SampleSet> CopyAllSamples() const = 0;
  virtual std::unique_ptr<SampleSet> CopyPendingSamples() const = 0;
  // Moves `samples` (copied earlier from pending) from pending to reported.
  virtual void MarkReported(const SampleSet& samples) = 0;
  // Moves every pending sample into the returned set and into reported.
  virtual std::unique_ptr<SampleSet> TakeDelta() = 0;
  // A copy of the pending samples; nothing moves.
  virtual std::unique_ptr<SampleSet> TakeFinalDelta() = 0;
  // Appends the header line, a newline and the bucket graph.
  virtual void WriteText(std::string* out) const;
  // "name", "header" and "body" of the text form, from a copy of all
  // samples.
  virtual ValueDict DescribeGraph() const;
  virtual void WriteLayout(SerialWriter& writer) const = 0;
  virtual ValueDict LayoutDict() const = 0;

  std::string_view name() const { return {name_, name_length_}; }
  uint16_t flags() const { return flags_.load(std::memory_order_relaxed); }
  void AddFlags(uint16_t bits) { flags_.fetch_or(bits); }
  bool HasAllFlags(uint16_t mask) const { return (flags() & mask) == mask; }

  // The span in whole milliseconds, clamped to 32 bits.
  void AddTimeMilliseconds(const TimeDelta& span);
  // The span in microseconds, clamped to 32 bits; recorded only while the
  // high-resolution tick clock is in use.
  void AddTimeMicroseconds(const TimeDelta& span);
  void AddBool(bool value) { Add(value ? 1 : 0); }

 protected:
  // `name` must outlive the histogram; it is cut at 65535 characters.
  explicit HistogramBase(std::string_view name);

 private:
  const char* name_;
  uint16_t name_length_;
  std::atomic<uint16_t> flags_{0};
};

}  // namespace base

#endif  // BASE_METRICS_HISTOGRAM_BASE_H_
