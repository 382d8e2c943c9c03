/*
 * Creates and operates sparse histograms, whose samples sit in two sample sets. Pending holds what
 * has not been reported, and reported holds what has. Creation looks the name hash up in the
 * statistics recorder, otherwise builds the histogram in the process store or on the heap, then
 * registers it and keeps whichever registration won. Every sample operation takes the histogram's
 * lock, and samples move between the two sets under one hold of it.
 */
#include "base/metrics/sparse_histogram.h"

#include "base/check.h"
#include "base/metrics/dummy_histogram.h"
#include "base/metrics/histogram.h"
#include "base/metrics/histogram_functions.h"
#include "base/metrics/metrics_hashes.h"
#include "base/metrics/persistent_histogram_store.h"
#include "base/metrics/persistent_sample_map.h"
#include "base/metrics/sample_map.h"
#include "base/metrics/serial_buffer.h"
#include "base/metrics/statistics_recorder.h"

namespace base {

HistogramBase* SparseHistogram::GetOrCreate(std::string_view name,
                                            int32_t flags) {
  const uint64_t hash = HistogramNameHash(name);
  HistogramBase* histogram = StatisticsRecorder::LookUpHistogram(hash);
  if (!histogram) {
    // The filter applies only to names with no registered histogram; a refused name gets the
    // shared dummy.
    if (!StatisticsRecorder::ShouldRecord(HistogramNameHash32(hash))) {
      return DummyHistogram::Instance();
    }
    std::unique_ptr<HistogramBase> stored_histogram;
    SegmentRef stored = 0;
    // When a store exists, it is asked for the histogram first; if it gives none, a heap histogram
    // is made instead.
    if (ProcessHistogramStore* store = ProcessHistogramStore::Current()) {
      stored_histogram = store->NewStoredHistogram(
          SPARSE_HISTOGRAM, name, hash, 0, 0, nullptr, flags, &stored);
    }
    HistogramBase* made = stored_histogram.release();
    if (!made) {
      // The pending set's id is the name hash and the reported set's is hash + 1; NameHash reads
      // the pending one.
      made = new SparseHistogram(InternHistogramName(name),
                                 std::make_unique<HeapSampleMap>(hash),
                                 std::make_unique<HeapSampleMap>(hash + 1));
      // The persistent flag is stripped, so a heap histogram is not skipped by listings that leave
      // out persistent histograms.
      made->AddFlags(static_cast<uint16_t>(flags) &
                     ~uint16_t{HistogramBase::kPersistentFlag});
    }
    // Another thread may have registered the same hash first. RegisterHistogram then deletes made
    // and returns the other histogram, so only pointer comparisons with made follow.
    histogram = StatisticsRecorder::RegisterHistogram(made);
    if (stored) {
      // The store is told whether its record became the registered histogram.
      ProcessHistogramStore::Current()->CommitStoredHistogram(
          stored, histogram == made);
    }
    // OnCreated runs only for the histogram that won registration.
    if (histogram == made) {
      made->OnCreated();
    }
  }
  if (histogram->Kind() == SPARSE_HISTOGRAM) {
    return histogram;
  }
  // A histogram of another kind under this name is recorded by the low 32 bits of the hash, and
  // callers get the dummy instead.
  RecordSparseSample("Histogram.MismatchedConstructionArguments",
                     static_cast<int32_t>(static_cast<uint32_t>(hash)));
  return DummyHistogram::Instance();
}

std::unique_ptr<HistogramBase> SparseHistogram::InSegment(
    std::string_view name, uint64_t name_hash, SampleMapRecordStore* records,
    SampleSetHeader* pending_header, SampleSetHeader* reported_header) {
  return std::unique_ptr<HistogramBase>(new SparseHistogram(
      name,
      std::make_unique<PersistentSampleMap>(name_hash, records, pending_header),
      std::make_unique<PersistentSampleMap>(name_hash + 1, records,
                                            reported_header)));
}

SparseHistogram::SparseHistogram(std::string_view name,
                                 std::unique_ptr<SampleSet> pending,
                                 std::unique_ptr<SampleSet> reported)
    : HistogramBase(name),
      pending_(std::move(pending)),
      reported_(std::move(reported)) {}

SparseHistogram::~SparseHistogram() = default;

uint64_t SparseHistogram::NameHash() const { return pending_->id(); }

void SparseHistogram::AddMany(int32_t value, int32_t count) {
  // A count below 1 stops the process.
  CHECK(count >= 1);
  AutoLock lock(lock_);
  pending_->Record(value, count);
}

bool SparseHistogram::MergeSamples(const SampleSet& samples) {
  AutoLock lock(lock_);
  return pending_->Add(samples);
}

bool SparseHistogram::MergeSerialized(SerialReader& reader) {
  AutoLock lock(lock_);
  return pending_->AddSerialized(reader);
}

std::unique_ptr<SampleSet> SparseHistogram::CopyAllSamples() const {
  // The copy is built outside the lock; both sets are read under one hold, so no sample moves
  // between them in between.
  auto copy = std::make_unique<HeapSampleMap>(NameHash());
  AutoLock lock(lock_);
  copy->Add(*pending_);
  copy->Add(*reported_);
  return copy;
}

std::unique_ptr<SampleSet> SparseHistogram::CopyPendingSamples() const {
  auto copy = std::make_unique<HeapSampleMap>(NameHash());
  AutoLock lock(lock_);
  copy->Add(*pending_);
  return copy;
}

void SparseHistogram::MarkReported(const SampleSet& samples) {
  AutoLock lock(lock_);
  // Samples leave pending and enter reported under one hold of the lock.
  pending_->Subtract(samples);
  reported_->Add(samples);
}

std::unique_ptr<SampleSet> SparseHistogram::TakeDelta() {
  auto delta = std::make_unique<HeapSampleMap>(NameHash());
  AutoLock lock(lock_);
  // Pending is drained into the delta, and the same samples are added to reported. A second call
  // with no new samples in between therefore returns an empty delta.
  delta->TakeFrom(*pending_);
  reported_->Add(*delta);
  return delta;
}

std::unique_ptr<SampleSet> SparseHistogram::TakeFinalDelta() {
  // Unlike TakeDelta, this leaves both sets as they are and only copies pending.
  final_delta_taken_.store(true);
  auto copy = std::make_unique<HeapSampleMap>(NameHash());
  AutoLock lock(lock_);
  copy->Add(*pending_);
  return copy;
}

void SparseHistogram::WriteLayout(SerialWriter& writer) const {
  // Writes the name, then the flags.
  writer.WriteString(name());
  writer.WriteInt(flags());
}

ValueDict SparseHistogram::LayoutDict() const {
  ValueDict dict;
  dict.SetStringView("type", HistogramTypeToString(SPARSE_HISTOGRAM));
  return dict;
}

}  // namespace base
