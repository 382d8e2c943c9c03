/*
 * Implements the do-nothing histogram. Each request for samples, whether a copy or a delta, gets a
 * new DummySampleSet with id 0 and its own new header. Each cursor on such a set is an
 * EmptyCursor. The name hash is computed from the fixed name on every call rather than stored.
 */
#include "base/metrics/dummy_histogram.h"

#include "base/check.h"
#include "base/metrics/metrics_hashes.h"
#include "base/notreached.h"

namespace base {
namespace {

constexpr char kDummyName[] = "dummy_histogram";

// Answers AtEnd at once, so a caller that loops while !AtEnd() does not reach the other methods,
// which stop at NOTREACHED.
class EmptyCursor : public SampleCursor {
 public:
  bool AtEnd() const override { return true; }
  void Advance() override { NOTREACHED(); }
  void Current(int32_t*, int64_t*, int32_t*) override { NOTREACHED(); }
  bool BucketIndex(size_t*) const override {
    NOTREACHED();
    return false;
  }
};

}  // namespace

DummyHistogram::DummyHistogram() : HistogramBase(kDummyName) {}

DummyHistogram* DummyHistogram::Instance() {
  // The local static is initialised once by C++, even when first calls race, and the object is not
  // freed here, so the pointer stays valid for later callers.
  static DummyHistogram* const instance = new DummyHistogram();
  return instance;
}

uint64_t DummyHistogram::NameHash() const {
  return HistogramNameHash(kDummyName);
}

std::unique_ptr<SampleSet> DummyHistogram::CopyAllSamples() const {
  return std::make_unique<DummySampleSet>();
}

std::unique_ptr<SampleSet> DummyHistogram::CopyPendingSamples() const {
  return std::make_unique<DummySampleSet>();
}

std::unique_ptr<SampleSet> DummyHistogram::TakeDelta() {
  return std::make_unique<DummySampleSet>();
}

std::unique_ptr<SampleSet> DummyHistogram::TakeFinalDelta() {
  return std::make_unique<DummySampleSet>();
}

DummySampleSet::DummySampleSet()
    : SampleSet(0, std::make_unique<SampleSetHeader>()) {}

std::unique_ptr<SampleCursor> DummySampleSet::NewCursor() const {
  return std::make_unique<EmptyCursor>();
}

std::unique_ptr<SampleCursor> DummySampleSet::NewDrainingCursor() {
  return std::make_unique<EmptyCursor>();
}

bool DummySampleSet::LooksEmpty() const {
  NOTREACHED();
  return false;
}

}  // namespace base
