#ifndef BASE_METRICS_PROCESS_TYPE_H_
#define BASE_METRICS_PROCESS_TYPE_H_

// The process name and type that metrics record. One process-wide record,
// made zeroed on first use from any thread; nothing in this program fills
// it in, so the type reads 0.

#include <cstdint>
#include <string>

namespace base {

struct CurrentProcessInfo {
  static CurrentProcessInfo& Instance();

  std::string name;
  int32_t type = 0;
};

// The record's type folded into the metric values 0 .. 12, for linear
// histograms of 14 buckets. A type outside the known ones stops the
// process.
int32_t ProcessTypeForMetrics(const CurrentProcessInfo& info);

}  // namespace base

#endif  // BASE_METRICS_PROCESS_TYPE_H_
