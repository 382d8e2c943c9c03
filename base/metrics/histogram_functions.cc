/*
 * Implements the one-call recorders as thin wrappers: each fixes a layout, asks the factory for
 * the histogram of the name, and records one sample into whatever comes back. Aliases forward to
 * the function they mirror, so a name recorded through either one always requests the same layout.
 * The time recorders differ only in the range and bucket count they pass. Microsecond variants
 * convert the range themselves, while millisecond variants leave the range to FactoryTimeGet.
 */
#include "base/metrics/histogram_functions.h"

#include "base/metrics/histogram.h"
#include "base/metrics/sparse_histogram.h"
#include "base/time/time.h"

namespace base {
namespace {

constexpr int32_t kUma = HistogramBase::kUmaFlag;

// FactoryTimeGet converts the range to whole milliseconds, and AddTimeMilliseconds converts the
// sample on its own. A span under 1 ms therefore records 0, which falls into the bucket below the
// minimum of 1.
void RecordMilliseconds(std::string_view name, const TimeDelta& sample,
                        const TimeDelta& minimum, const TimeDelta& maximum,
                        size_t bucket_count) {
  Histogram::FactoryTimeGet(name, minimum, maximum, bucket_count, kUma)
      ->AddTimeMilliseconds(sample);
}

int32_t Microseconds32(const TimeDelta& span) {
  return static_cast<int32_t>(span.InMicroseconds());
}

}  // namespace

void RecordExactLinearSample(std::string_view name, int sample,
                             int exclusive_maximum) {
  // Requests exclusive_maximum + 1 buckets so each value in 1 .. exclusive_maximum - 1 gets its
  // own bucket. With 5 the boundaries are 0, 1, 2, 3, 4, 5 and kSampleValueMax: bucket 0 takes
  // underflow and the bucket from 5 upward takes overflow. A limit the factory refuses sends the
  // sample to the dummy.
  LinearHistogram::FactoryGet(name, 1, exclusive_maximum,
                              static_cast<size_t>(exclusive_maximum) + 1, kUma)
      ->Add(sample);
}

void RecordPercentageSample(std::string_view name, int percent) {
  // An exclusive maximum of 101 gives one bucket per percent from 0 to 100, plus an overflow
  // bucket starting at 101. A value of 150 lands in that overflow bucket.
  RecordExactLinearSample(name, percent, 101);
}

void RecordCount100Sample(std::string_view name, int count) {
  Histogram::FactoryGet(name, 1, 100, 50, kUma)->Add(count);
}

void RecordCount10MSample(std::string_view name, int count) {
  Histogram::FactoryGet(name, 1, 10'000'000, 50, kUma)->Add(count);
}

void RecordCountsSample(std::string_view name, int count) {
  // Forwarding instead of calling the factory directly keeps both names on exactly the same
  // layout, so alternating between them never causes a mismatch.
  RecordCount10MSample(name, count);
}

// The millisecond recorders differ only in range and bucket count. A name first recorded through
// one of them and later through another is a layout mismatch, and the later samples go to the
// dummy.
void RecordTimesSample(std::string_view name, const TimeDelta& sample) {
  RecordMilliseconds(name, sample, TimeDelta::FromMilliseconds(1),
                     TimeDelta::FromSeconds(10), 50);
}

void RecordMediumTimesSample(std::string_view name, const TimeDelta& sample) {
  RecordMilliseconds(name, sample, TimeDelta::FromMilliseconds(1),
                     TimeDelta::FromMinutes(3), 50);
}

void RecordLongTimesSample(std::string_view name, const TimeDelta& sample) {
  RecordMilliseconds(name, sample, TimeDelta::FromMilliseconds(1),
                     TimeDelta::FromHours(1), 50);
}

void RecordLongTimes100Sample(std::string_view name, const TimeDelta& sample) {
  RecordMilliseconds(name, sample, TimeDelta::FromMilliseconds(1),
                     TimeDelta::FromHours(1), 100);
}

void RecordCustomTimesSample(std::string_view name, const TimeDelta& sample,
                             const TimeDelta& minimum, const TimeDelta& maximum,
                             int bucket_count) {
  RecordMilliseconds(name, sample, minimum, maximum,
                     static_cast<size_t>(bucket_count));
}

void RecordCustomMicrosecondsSample(std::string_view name,
                                    const TimeDelta& sample,
                                    const TimeDelta& minimum,
                                    const TimeDelta& maximum,
                                    int bucket_count) {
  // The range is given to the factory in microseconds, so 1 ms to 10 s becomes 1000 to 10,000,000.
  // The sample is converted and clamped separately by AddTimeMicroseconds.
  Histogram::FactoryGet(name, Microseconds32(minimum), Microseconds32(maximum),
                        static_cast<size_t>(bucket_count), kUma)
      ->AddTimeMicroseconds(sample);
}

void RecordCustomMicrosecondsTimesSample(std::string_view name,
                                         const TimeDelta& sample,
                                         const TimeDelta& minimum,
                                         const TimeDelta& maximum,
                                         int bucket_count) {
  RecordCustomMicrosecondsSample(name, sample, minimum, maximum, bucket_count);
}

void RecordMicrosecondsTimesSample(std::string_view name,
                                   const TimeDelta& sample) {
  // The range reaches the factory as 1000 .. 10000000 microseconds, not as 1 .. 10000
  // milliseconds. A name used here and with RecordTimesSample is therefore a mismatch.
  RecordCustomMicrosecondsSample(name, sample, TimeDelta::FromMilliseconds(1),
                                 TimeDelta::FromSeconds(10), 50);
}

void RecordSparseSample(std::string_view name, int32_t sample) {
  // A sparse histogram has no layout to compare. Only a name already held by a bucketed kind sends
  // the sample to the dummy.
  SparseHistogram::GetOrCreate(name, kUma)->Add(sample);
}

}  // namespace base
