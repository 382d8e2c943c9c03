#include "base/metrics/histogram.h"

#include <windows.h>

#include <map>
#include <memory>

namespace base {

// TODO(histograms): bucket layouts, sample counts and the statistics
// recorder. Until then histograms keep their names and drop samples.

void HistogramBase::AddTimeMicroseconds(const TimeDelta&) {}

HistogramBase* Histogram::GetOrCreateFromString(std::string_view name, int32_t,
                                                int32_t, uint32_t, int32_t) {
  static SRWLOCK lock = SRWLOCK_INIT;
  static auto* histograms =
      new std::map<std::string, std::unique_ptr<Histogram>, std::less<>>();
  ::AcquireSRWLockExclusive(&lock);
  auto it = histograms->find(name);
  if (it == histograms->end()) {
    it = histograms
             ->emplace(std::string(name),
                       std::unique_ptr<Histogram>(new Histogram(name)))
             .first;
  }
  HistogramBase* histogram = it->second.get();
  ::ReleaseSRWLockExclusive(&lock);
  return histogram;
}

void Histogram::Add(int32_t) {}

}  // namespace base
