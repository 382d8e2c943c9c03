#ifndef BASE_METRICS_HISTOGRAM_FUNCTIONS_H_
#define BASE_METRICS_HISTOGRAM_FUNCTIONS_H_

// One-call recording: each call asks the factory for the histogram of
// `name` (flag kUmaFlag) with the layout the function fixes and records
// one sample. A name already used with another layout records into the
// dummy histogram instead. Every call hashes the name and takes the
// statistics recorder's lock: code that records often keeps the
// `HistogramBase` from the factory instead. A name may be given as a
// NUL-terminated text, a string or a view.

#include <cstdint>
#include <string_view>

namespace base {

class TimeDelta;

// Linear, buckets for 1 .. `exclusive_maximum` - 1 plus under- and
// overflow.
void RecordExactLinearSample(std::string_view name, int sample,
                             int exclusive_maximum);
// 0 to 100; larger values count as overflow.
void RecordPercentageSample(std::string_view name, int percent);
// Exponential, 1 to 100, 50 buckets.
void RecordCount100Sample(std::string_view name, int count);
// Exponential, 1 to 10,000,000, 50 buckets.
void RecordCount10MSample(std::string_view name, int count);
// The same as RecordCount10MSample.
void RecordCountsSample(std::string_view name, int count);
// Milliseconds, 1 ms to 10 s, 50 buckets.
void RecordTimesSample(std::string_view name, const TimeDelta& sample);
// Milliseconds, 1 ms to 3 min, 50 buckets.
void RecordMediumTimesSample(std::string_view name, const TimeDelta& sample);
// Milliseconds, 1 ms to 1 h, 50 buckets.
void RecordLongTimesSample(std::string_view name, const TimeDelta& sample);
// Milliseconds, 1 ms to 1 h, 100 buckets.
void RecordLongTimes100Sample(std::string_view name, const TimeDelta& sample);
// Milliseconds over the given range.
void RecordCustomTimesSample(std::string_view name, const TimeDelta& sample,
                             const TimeDelta& minimum, const TimeDelta& maximum,
                             int bucket_count);
// Microseconds over the given range; recorded only while the
// high-resolution tick clock is in use.
void RecordCustomMicrosecondsSample(std::string_view name,
                                    const TimeDelta& sample,
                                    const TimeDelta& minimum,
                                    const TimeDelta& maximum, int bucket_count);
// The same as RecordCustomMicrosecondsSample.
void RecordCustomMicrosecondsTimesSample(std::string_view name,
                                         const TimeDelta& sample,
                                         const TimeDelta& minimum,
                                         const TimeDelta& maximum,
                                         int bucket_count);
// Microseconds, 1 ms to 10 s, 50 buckets.
void RecordMicrosecondsTimesSample(std::string_view name,
                                   const TimeDelta& sample);
void RecordSparseSample(std::string_view name, int32_t sample);

}  // namespace base

#endif  // BASE_METRICS_HISTOGRAM_FUNCTIONS_H_
