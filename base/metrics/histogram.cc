/*
 * Creates and runs bucketed histograms. A factory call first goes through FactoryGetInternal,
 * which corrects and checks the range and bucket count and gives bad requests the shared
 * DummyHistogram after a throttled dump. It then goes through HistogramBuilder::Build, which
 * reuses a histogram already registered under the same name hash, or else makes one and registers
 * it. A new histogram is placed in the process's persistent store when one exists and on the heap
 * otherwise. Each histogram keeps two sample sets that use the name hash as id: pending and
 * reported. Reporting moves counts from the pending set to the reported one.
 */
#include "base/metrics/histogram.h"

#include <algorithm>
#include <set>
#include <string>

#include "base/check.h"
#include "base/debug/crash_logging.h"
#include "base/debug/dump_without_crashing.h"
#include "base/metrics/dummy_histogram.h"
#include "base/metrics/histogram_functions.h"
#include "base/metrics/metrics_hashes.h"
#include "base/metrics/persistent_histogram_store.h"
#include "base/metrics/serial_buffer.h"
#include "base/metrics/statistics_recorder.h"
#include "base/notreached.h"
#include "base/synchronization/lock.h"
#include "base/time/time.h"

namespace base {
namespace {

// Requests above this count are refused unless the name starts with kUnlimitedBucketsPrefix;
// either way, each such request is sampled.
constexpr size_t kMaxBucketCount = 1002;
// Declared maxima are clamped into the range 1 to this value.
constexpr int32_t kMaxDeclaredValue = kSampleValueMax - 1;
constexpr char kUnlimitedBucketsPrefix[] = "Vornic.UseCounter";

// A difference this small between the header's sample count and the bucket
// sum comes from snapshots racing recorders, not from damage.
constexpr int64_t kCountSlack = 5;

// Names are kept for the life of the process; std::less<> lets the set be searched by string_view
// without building a std::string.
struct InternedNames {
  Lock lock;
  std::set<std::string, std::less<>> names;
};

InternedNames& GetInternedNames() {
  // Allocated once and not freed here, so views returned by InternHistogramName stay valid.
  static InternedNames* const names = new InternedNames();
  return *names;
}

// Keeps the low 32 bits of the 64-bit name hash, reinterpreted as signed, for use as a sparse
// sample value.
int32_t LowHalf(uint64_t hash) {
  return static_cast<int32_t>(static_cast<uint32_t>(hash));
}

// Reports a request whose arguments cannot make a histogram.
HistogramBase* ReportBadArguments(std::string_view name, uint64_t hash,
                                  const char* reason) {
  // Counted by name hash on every bad request; only the dump below is throttled, to one a day.
  RecordSparseSample("Histogram.BadConstructionArguments", LowHalf(hash));
  static debug::CrashKey* const name_key = debug::AllocateCrashKey(
      "BadHistogramArgs-name", debug::CrashKeySize::Size256);
  static debug::CrashKey* const reason_key = debug::AllocateCrashKey(
      "BadHistogramArgs-validity", debug::CrashKeySize::Size256);
  {
    debug::ScopedCrashKey scoped_name(name_key, name);
    debug::ScopedCrashKey scoped_reason(reason_key, reason);
    debug::DumpWithoutCrashing(FROM_HERE, TimeDelta::FromDays(1));
  }
  return DummyHistogram::Instance();
}

// The checks shared by exponential and linear requests.
HistogramBase* FactoryGetInternal(HistogramType kind, std::string_view name,
                                  int32_t minimum, int32_t maximum,
                                  size_t bucket_count, int32_t flags) {
  const uint64_t hash = HistogramNameHash(name);
  // low and high put the pair in order, so the corrections below also work on a swapped range; the
  // swap itself is still reported as RangeSwapped.
  const int32_t low = std::min(minimum, maximum);
  const int32_t high = std::max(minimum, maximum);
  // Silent corrections: a histogram asked for from 0 starts at 1.
  const int32_t declared_min = std::max(low, 1);
  // Example: minimum 0 and maximum 100 declare the range 1 to 100; a maximum of 0 or less becomes
  // 1.
  const int32_t declared_max = std::clamp(high, 1, kMaxDeclaredValue);
  // Sampled for every oversized request, including names with the exempt prefix, before validity
  // is decided.
  if (bucket_count > kMaxBucketCount) {
    RecordSparseSample("Histogram.TooManyBuckets.1000", LowHalf(hash));
  }
  // The checks run in order and the first failure names the reason. Example: minimum 1, maximum 1
  // gives MinMaxSame; minimum 1, maximum 10 with 2 buckets gives MinMaxCount.
  const char* reason = nullptr;
  if (minimum > maximum) {
    reason = "RangeSwapped";
  } else if (bucket_count > kMaxBucketCount &&
             !name.starts_with(kUnlimitedBucketsPrefix)) {
    reason = "TooManyBuckets";
  } else if (declared_min == declared_max) {
    reason = "BucketsInvalidMinMaxSame";
  } else if (bucket_count < 3) {
    reason = "BucketsInvalidMinMaxCount";
  } else if (bucket_count >
             static_cast<size_t>(int64_t{declared_max} - declared_min + 2)) {
    reason = "BucketsInvalidMax";
  }
  if (reason) {
    return ReportBadArguments(name, hash, reason);
  }
  return HistogramBuilder(name, kind, declared_min, declared_max, bucket_count,
                          flags)
      .Build();
}

// Truncates toward zero: 1999 us becomes 1 ms.
int32_t WholeMilliseconds(const TimeDelta& span) {
  return static_cast<int32_t>(span.InMicroseconds() / 1000);
}

}  // namespace

// Equal names share one stored string; a name already present is found rather than inserted again,
// and the returned view points into the process-lifetime set.
std::string_view InternHistogramName(std::string_view name) {
  InternedNames& interned = GetInternedNames();
  AutoLock lock(interned.lock);
  auto it = interned.names.find(name);
  if (it == interned.names.end()) {
    it = interned.names.emplace(name).first;
  }
  return *it;
}

std::unique_ptr<HistogramBase> MakeBucketedHistogram(
    HistogramType kind, std::string_view name,
    std::unique_ptr<BucketedSampleSet> pending,
    std::unique_ptr<BucketedSampleSet> reported) {
  // The sparse and dummy kinds have no bucketed form here and yield null.
  switch (kind) {
    case HISTOGRAM:
      return std::unique_ptr<HistogramBase>(
          new Histogram(name, std::move(pending), std::move(reported)));
    case LINEAR_HISTOGRAM:
      return std::unique_ptr<HistogramBase>(
          new LinearHistogram(name, std::move(pending), std::move(reported)));
    case BOOLEAN_HISTOGRAM:
      return std::unique_ptr<HistogramBase>(
          new BooleanHistogram(name, std::move(pending), std::move(reported)));
    case CUSTOM_HISTOGRAM:
      return std::unique_ptr<HistogramBase>(
          new CustomHistogram(name, std::move(pending), std::move(reported)));
    case SPARSE_HISTOGRAM:
    case DUMMY_HISTOGRAM:
      break;
  }
  return nullptr;
}

std::unique_ptr<HistogramBase> HistogramOnHeap(HistogramType kind,
                                               std::string_view name,
                                               uint64_t id,
                                               const BucketLayout* layout) {
  // Both sets share the pending set's id, which is the name hash passed in, and the same layout.
  auto pending = std::make_unique<SampleVector>(id, layout);
  auto reported = std::make_unique<SampleVector>(pending->id(), layout);
  std::unique_ptr<HistogramBase> made = MakeBucketedHistogram(
      kind, name, std::move(pending), std::move(reported));
  // Crashes for a sparse or dummy kind, because HistogramOnHeap has no fallback for them.
  CHECK(made);
  return made;
}

std::unique_ptr<HistogramBase> HistogramInSegment(
    HistogramType kind, std::string_view name, uint64_t id,
    const BucketLayout* layout, const LazyPersistentAllocation& pending_counts,
    const LazyPersistentAllocation& reported_counts,
    SampleSetHeader* pending_header, SampleSetHeader* reported_header) {
  // Unlike HistogramOnHeap, this path returns null for a kind with no bucketed form instead of
  // crashing.
  auto pending = std::make_unique<PersistentSampleVector>(
      name, id, layout, pending_header, pending_counts);
  auto reported = std::make_unique<PersistentSampleVector>(
      name, pending->id(), layout, reported_header, reported_counts);
  return MakeBucketedHistogram(kind, name, std::move(pending),
                               std::move(reported));
}

HistogramBuilder::HistogramBuilder(std::string_view name, HistogramType kind,
                                   int32_t minimum, int32_t maximum,
                                   size_t bucket_count, int32_t flags)
    : name_(name),
      name_hash_(HistogramNameHash(name)),
      kind_(kind),
      minimum_(minimum),
      maximum_(maximum),
      bucket_count_(bucket_count),
      flags_(flags) {}

// Only the exponential, linear and boolean kinds get a layout here; any other kind stops at
// NOTREACHED.
BucketLayout* HistogramBuilder::MakeLayout() {
  switch (kind_) {
    case HISTOGRAM:
      return MakeExponentialLayout(minimum_, maximum_, bucket_count_);
    case LINEAR_HISTOGRAM:
      return MakeLinearLayout(minimum_, maximum_, bucket_count_);
    case BOOLEAN_HISTOGRAM:
      return MakeBooleanLayout();
    default:
      break;
  }
  NOTREACHED();
  return nullptr;
}

std::unique_ptr<HistogramBase> HistogramBuilder::MakeOnHeap(
    const BucketLayout* layout) {
  // Interning gives the histogram a name that stays valid after both the builder and the caller's
  // string are gone.
  return HistogramOnHeap(kind_, InternHistogramName(name_), name_hash_, layout);
}

HistogramBase* HistogramBuilder::Build() {
  // Looks up by hash first, so a repeated request returns the registered instance; its kind and
  // layout are then checked at the end.
  HistogramBase* histogram = StatisticsRecorder::LookUpHistogram(name_hash_);
  if (!histogram) {
    // A name the recorder does not want recorded gets the dummy, with no layout made and nothing
    // registered.
    if (!StatisticsRecorder::ShouldRecord(HistogramNameHash32(name_hash_))) {
      return DummyHistogram::Instance();
    }
    // The layout is registered before either storage path uses it.
    const BucketLayout* layout =
        StatisticsRecorder::RegisterLayout(MakeLayout());
    std::unique_ptr<HistogramBase> made;
    SegmentRef stored = 0;
    // The persistent store is tried first; stored is passed so the store can hand back a segment
    // reference to commit after registration.
    if (ProcessHistogramStore* store = ProcessHistogramStore::Current()) {
      made = store->NewStoredHistogram(kind_, name_, name_hash_, minimum_,
                                       maximum_, layout, flags_, &stored);
    }
    if (!made) {
      made = MakeOnHeap(layout);
      // The persistent flag is removed from the heap copy, because that histogram is not backed by
      // the store.
      made->AddFlags(static_cast<uint16_t>(
          flags_ & ~int32_t{HistogramBase::kPersistentFlag}));
    }
    HistogramBase* const candidate = made.release();
    // Another thread may have registered the same name in the meantime; RegisterHistogram returns
    // the instance that is registered, which need not be candidate.
    histogram = StatisticsRecorder::RegisterHistogram(candidate);
    if (stored) {
      // The second argument tells the store whether its segment's histogram won registration.
      ProcessHistogramStore::Current()->CommitStoredHistogram(
          stored, histogram == candidate);
    }
    // Creation hooks run only for the instance this call made, not for one that was already
    // registered.
    if (histogram == candidate) {
      histogram->OnCreated();
      AfterCreated(histogram);
    }
  }
  // A name already used with another kind or layout gets the dummy, plus a sample, so the
  // registered histogram keeps its own layout.
  if (histogram->Kind() != kind_ ||
      !histogram->MatchesLayout(minimum_, maximum_, bucket_count_)) {
    RecordSparseSample("Histogram.MismatchedConstructionArguments",
                       LowHalf(name_hash_));
    return DummyHistogram::Instance();
  }
  return histogram;
}

Histogram::Histogram(std::string_view name,
                     std::unique_ptr<BucketedSampleSet> pending,
                     std::unique_ptr<BucketedSampleSet> reported)
    : HistogramBase(name),
      pending_(std::move(pending)),
      reported_(std::move(reported)) {}

Histogram::~Histogram() = default;

HistogramBase* Histogram::FactoryGet(std::string_view name, int32_t minimum,
                                     int32_t maximum, size_t bucket_count,
                                     int32_t flags) {
  return FactoryGetInternal(HISTOGRAM, name, minimum, maximum, bucket_count,
                            flags);
}

HistogramBase* Histogram::GetOrCreate(const char* name, int32_t minimum,
                                      int32_t maximum, size_t bucket_count,
                                      int32_t flags) {
  CHECK(name);
  return FactoryGet(name, minimum, maximum, bucket_count, flags);
}

HistogramBase* Histogram::GetOrCreateFromString(const std::string& name,
                                                int32_t minimum,
                                                int32_t maximum,
                                                size_t bucket_count,
                                                int32_t flags) {
  return FactoryGet(name, minimum, maximum, bucket_count, flags);
}

HistogramBase* Histogram::FactoryTimeGet(std::string_view name,
                                         const TimeDelta& minimum,
                                         const TimeDelta& maximum,
                                         size_t bucket_count, int32_t flags) {
  return FactoryGet(name, WholeMilliseconds(minimum),
                    WholeMilliseconds(maximum), bucket_count, flags);
}

HistogramBase* Histogram::GetOrCreateTime(const char* name,
                                          const TimeDelta& minimum,
                                          const TimeDelta& maximum,
                                          size_t bucket_count, int32_t flags) {
  CHECK(name);
  return FactoryTimeGet(name, minimum, maximum, bucket_count, flags);
}

HistogramBase* Histogram::GetOrCreateTimeFromString(const std::string& name,
                                                    const TimeDelta& minimum,
                                                    const TimeDelta& maximum,
                                                    size_t bucket_count,
                                                    int32_t flags) {
  return FactoryTimeGet(name, minimum, maximum, bucket_count, flags);
}

// The pending set's id is the name hash, as given to it at construction.
uint64_t Histogram::NameHash() const { return pending_->id(); }

int32_t Histogram::declared_min() const {
  const BucketLayout& bounds = layout();
  // declared_min is boundary 1 and declared_max is the second-to-last boundary. Example:
  // boundaries 0, 1, 2, 3 (three buckets) give min 1 and max 2. Fewer than three boundaries answer
  // -1.
  return bounds.size() >= 3 ? bounds.boundary(1) : -1;
}

int32_t Histogram::declared_max() const {
  const BucketLayout& bounds = layout();
  return bounds.size() >= 3 ? bounds.boundary(bounds.size() - 2) : -1;
}

int32_t Histogram::BucketBoundary(size_t i) const {
  return layout().boundary(i);
}

// n boundaries delimit n - 1 buckets.
size_t Histogram::NumBuckets() const { return layout().size() - 1; }

bool Histogram::MatchesLayout(int32_t minimum, int32_t maximum,
                              size_t bucket_count) const {
  if (bucket_count != NumBuckets()) {
    return false;
  }
  // The request is compared with the stored boundary values, so its range and bucket count must
  // match the ones used when the histogram was first built.
  return minimum == declared_min() && maximum == declared_max();
}

void Histogram::AddMany(int32_t value, int32_t count) {
  // count must be at least 1; the value goes to RecordClamped.
  CHECK(count >= 1);
  RecordClamped(value, count);
}

bool Histogram::MergeSamples(const SampleSet& samples) {
  return pending_->Add(samples);
}

bool Histogram::MergeSerialized(SerialReader& reader) {
  return pending_->AddSerialized(reader);
}

uint32_t Histogram::CheckCorruption(const SampleSet& samples) const {
  uint32_t result = kNoInconsistencies;
  const BucketLayout& bounds = layout();
  int64_t previous = -1;
  // Boundaries must strictly increase, up to but not including the last one; the loop stops at the
  // first step that fails. Because previous starts at -1, a first boundary of -1 or below is also
  // flagged.
  for (size_t i = 0; i + 1 < bounds.size(); ++i) {
    if (bounds.boundary(i) <= previous) {
      result |= kBucketOrderError;
      break;
    }
    previous = bounds.boundary(i);
  }
  if (!bounds.ChecksumMatches()) {
    result |= kRangeChecksumError;
  }
  // The header count minus the bucket sum; a gap of up to 5 either way is tolerated. Example:
  // sample_count 110 with a bucket sum of 100 gives 10, which sets kCountHighError.
  const int64_t difference =
      int64_t{samples.sample_count()} - samples.SumOfCounts();
  if (difference > kCountSlack) {
    result |= kCountHighError;
  } else if (difference < -kCountSlack) {
    result |= kCountLowError;
  }
  return result;
}

// Pending plus reported, added into a fresh heap SampleVector with this histogram's id and layout.
std::unique_ptr<SampleSet> Histogram::CopyAllSamples() const {
  auto copy = std::make_unique<SampleVector>(NameHash(), &layout());
  copy->Add(*pending_);
  copy->Add(*reported_);
  return copy;
}

std::unique_ptr<SampleSet> Histogram::CopyPendingSamples() const {
  auto copy = std::make_unique<SampleVector>(NameHash(), &layout());
  copy->Add(*pending_);
  return copy;
}

// Moves exactly the given counts from pending to reported; samples recorded after that snapshot
// was taken stay pending.
void Histogram::MarkReported(const SampleSet& samples) {
  pending_->Subtract(samples);
  reported_->Add(samples);
}

std::unique_ptr<SampleSet> Histogram::TakeDelta() {
  auto delta = std::make_unique<SampleVector>(NameHash(), &layout());
  // TakeFrom drains pending into the delta, and the delta is then added to reported, so
  // CopyAllSamples still counts it.
  delta->TakeFrom(*pending_);
  reported_->Add(*delta);
  return delta;
}

// The final delta copies pending without draining it or updating reported.
std::unique_ptr<SampleSet> Histogram::TakeFinalDelta() {
  return CopyPendingSamples();
}

// The field order here is the serialized layout; CustomHistogram writes its boundaries after these
// fields.
void Histogram::WriteLayout(SerialWriter& writer) const {
  writer.WriteString(name());
  writer.WriteInt(flags());
  writer.WriteInt(declared_min());
  writer.WriteInt(declared_max());
  writer.WriteUInt32(static_cast<uint32_t>(NumBuckets()));
  writer.WriteUInt32(layout().checksum());
}

ValueDict Histogram::LayoutDict() const {
  ValueDict dict;
  dict.SetStringView("type", HistogramTypeToString(Kind()));
  dict.SetInt("min", declared_min());
  dict.SetInt("max", declared_max());
  dict.SetInt("bucket_count", static_cast<int32_t>(NumBuckets()));
  return dict;
}

HistogramBase* LinearHistogram::FactoryGet(std::string_view name,
                                           int32_t minimum, int32_t maximum,
                                           size_t bucket_count, int32_t flags) {
  // An exact-linear request for the single value 1 gets room for it.
  if (maximum == 1 && bucket_count == 2) {
    // Example: minimum 1, maximum 1 with 2 buckets becomes 1 to 2 with 3 buckets, which passes the
    // checks instead of failing as MinMaxSame.
    maximum = 2;
    bucket_count = 3;
  }
  return FactoryGetInternal(LINEAR_HISTOGRAM, name, minimum, maximum,
                            bucket_count, flags);
}

HistogramBase* LinearHistogram::GetOrCreate(const char* name, int32_t minimum,
                                            int32_t maximum,
                                            size_t bucket_count,
                                            int32_t flags) {
  CHECK(name);
  return FactoryGet(name, minimum, maximum, bucket_count, flags);
}

HistogramBase* LinearHistogram::GetOrCreateFromString(const std::string& name,
                                                      int32_t minimum,
                                                      int32_t maximum,
                                                      size_t bucket_count,
                                                      int32_t flags) {
  return FactoryGet(name, minimum, maximum, bucket_count, flags);
}

HistogramBase* BooleanHistogram::GetOrCreate(const char* name, int32_t flags) {
  CHECK(name);
  // A fixed range of 1 to 2 with three buckets; a later request for this name is checked against
  // this same range and count.
  return HistogramBuilder(name, BOOLEAN_HISTOGRAM, 1, 2, 3, flags).Build();
}

HistogramBase* BooleanHistogram::GetOrCreateFromString(const std::string& name,
                                                       int32_t flags) {
  return HistogramBuilder(name, BOOLEAN_HISTOGRAM, 1, 2, 3, flags).Build();
}

void CustomHistogram::WriteLayout(SerialWriter& writer) const {
  Histogram::WriteLayout(writer);
  const BucketLayout& bounds = layout();
  // Writes the interior boundaries, from index 1 to size - 2, after the common fields.
  for (size_t i = 1; i + 1 < bounds.size(); ++i) {
    writer.WriteInt(bounds.boundary(i));
  }
}

}  // namespace base
