#ifndef BASE_METRICS_HISTOGRAM_H_
#define BASE_METRICS_HISTOGRAM_H_

// Named histograms that live for the rest of the process once created.
// `Histogram::GetOrCreateFromString` hands out the exponential histogram of
// a name; the same name always gives the same object.

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

class TimeDelta;

class HistogramBase {
 public:
  HistogramBase(const HistogramBase&) = delete;
  HistogramBase& operator=(const HistogramBase&) = delete;
  virtual ~HistogramBase() = default;

  const std::string& name() const { return name_; }

  virtual void Add(int32_t sample) = 0;
  // Records `delta` in microseconds, clamped to 32 bits, and only while the
  // high-resolution tick source is in use.
  void AddTimeMicroseconds(const TimeDelta& delta);

 protected:
  explicit HistogramBase(std::string_view name) : name_(name) {}

 private:
  std::string name_;
};

class Histogram : public HistogramBase {
 public:
  static HistogramBase* GetOrCreateFromString(std::string_view name,
                                              int32_t minimum, int32_t maximum,
                                              uint32_t bucket_count,
                                              int32_t flags);

  void Add(int32_t sample) override;

 private:
  using HistogramBase::HistogramBase;
};

}  // namespace base

#endif  // BASE_METRICS_HISTOGRAM_H_
