/*
 * Implements the parts shared by every histogram: name and flag storage, the text and dictionary
 * forms built from one snapshot of all samples, and the conversion of time spans into 32-bit
 * samples. WriteText reads its parts from DescribeGraph, so a subclass that overrides
 * DescribeGraph changes the text as well. Time samples go through the virtual Add, so each kind
 * still applies its own clamping after the span has been converted.
 */
#include "base/metrics/histogram_base.h"

#include <algorithm>
#include <limits>

#include "base/check.h"
#include "base/metrics/sample_set.h"
#include "base/notreached.h"
#include "base/time/time.h"

namespace base {
namespace {

// Saturates rather than truncates: 2^31 becomes 2147483647 instead of wrapping to a negative
// number, and anything below -2^31 becomes -2^31.
int32_t ClampTo32(int64_t value) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                          std::numeric_limits<int32_t>::max()));
}

}  // namespace

const char* HistogramTypeToString(HistogramType type) {
  switch (type) {
    case HISTOGRAM:
      return "HISTOGRAM";
    case LINEAR_HISTOGRAM:
      return "LINEAR_HISTOGRAM";
    case BOOLEAN_HISTOGRAM:
      return "BOOLEAN_HISTOGRAM";
    case CUSTOM_HISTOGRAM:
      return "CUSTOM_HISTOGRAM";
    case SPARSE_HISTOGRAM:
      return "SPARSE_HISTOGRAM";
    case DUMMY_HISTOGRAM:
      return "DUMMY_HISTOGRAM";
  }
  NOTREACHED();
  return "";
}

// Keeps only a pointer and a 16-bit length, so the characters are not copied. A name of 70018
// characters keeps its first 65535.
HistogramBase::HistogramBase(std::string_view name)
    : name_(name.data()),
      name_length_(static_cast<uint16_t>(std::min<size_t>(
          name.size(), std::numeric_limits<uint16_t>::max()))) {}

HistogramBase::~HistogramBase() = default;

ValueDict HistogramBase::DescribeGraph() const {
  // One snapshot feeds both the header and the body, so the sample count in the header agrees with
  // the bars even while other threads keep recording.
  std::unique_ptr<SampleSet> snapshot = CopyAllSamples();
  ValueDict graph;
  graph.SetStringView("name", name());
  graph.SetStringMove("header", snapshot->TextHeader(name(), flags()));
  graph.SetStringMove("body", snapshot->TextBody());
  return graph;
}

void HistogramBase::WriteText(std::string* out) const {
  const ValueDict graph = DescribeGraph();
  // Either key may be absent from a graph that a subclass builds itself, so each part is appended
  // only when found. The separating newline is written in every case.
  if (const std::string* header = graph.FindString("header")) {
    *out += *header;
  }
  *out += "\n";
  if (const std::string* body = graph.FindString("body")) {
    *out += *body;
  }
}

void HistogramBase::AddTimeMilliseconds(const TimeDelta& span) {
  int64_t milliseconds;
  // Infinite spans map to the int64 limits, which ClampTo32 then turns into the int32 limits.
  // Finite spans divide microseconds by 1000 and truncate toward zero: 2999 us gives 2 ms, and
  // -1500 us gives -1 ms, which a bucketed histogram then raises to 0.
  if (span.is_max()) {
    milliseconds = std::numeric_limits<int64_t>::max();
  } else if (span.is_min()) {
    milliseconds = std::numeric_limits<int64_t>::min();
  } else {
    milliseconds = span.InMicroseconds() / 1000;
  }
  Add(ClampTo32(milliseconds));
}

void HistogramBase::AddTimeMicroseconds(const TimeDelta& span) {
  // Without the high-resolution clock the span is dropped entirely. It is not recorded at a
  // coarser unit.
  if (!IsHighResolutionTicks()) {
    return;
  }
  Add(ClampTo32(span.InMicroseconds()));
}

}  // namespace base
