#ifndef BASE_METRICS_STATISTICS_RECORDER_H_
#define BASE_METRICS_STATISTICS_RECORDER_H_

// The process-wide registry of histograms and bucket layouts.
//
// Every histogram is registered once under its 64-bit name hash and lives
// for the rest of the process; registering a second object under a hash
// destroys it and answers the first, so callers must use what is returned.
// Layouts with equal boundaries are registered once and shared. The
// registry is made by the first registration (queries never make it) and
// is never destroyed. Every operation may run on any thread; one lock
// guards the registry and is never held while a histogram is destroyed.
//
// When the verbose level of this file is above 0 as the registry is made,
// the text of every histogram is logged once at process exit.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class BucketLayout;
class HistogramBase;

class StatisticsRecorder {
 public:
  StatisticsRecorder() = delete;

  // Takes `histogram`; answers the one registered under its name hash.
  static HistogramBase* RegisterHistogram(HistogramBase* histogram);
  // Takes `layout`; answers the registered layout with equal boundaries.
  static const BucketLayout* RegisterLayout(BucketLayout* layout);
  static HistogramBase* LookUpHistogram(uint64_t name_hash);
  // Without those carrying `kPersistentFlag` unless `include_persistent`,
  // and without those sharing a bit with `excluded_flags`.
  static std::vector<HistogramBase*> ListHistograms(bool include_persistent,
                                                    uint16_t excluded_flags);
  static std::vector<const BucketLayout*> ListLayouts();
  static size_t HistogramCount();
  // Whether a name (by the upper half of its hash) is to be recorded.
  static bool ShouldRecord(uint32_t name_hash32);
  // Appends a header line, then the text of every histogram whose name
  // contains `query`, sorted by name.
  static void WriteAllAsText(std::string_view query, std::string* out);
};

}  // namespace base

#endif  // BASE_METRICS_STATISTICS_RECORDER_H_
