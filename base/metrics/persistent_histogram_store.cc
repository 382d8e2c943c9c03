/*
 * Keeps histograms in a persistent memory segment that several processes share. NewStoredHistogram
 * writes a named record, plus a shared boundaries record for bucketed kinds, and builds a
 * histogram on it. CommitStoredHistogram then either makes the record iterable or retypes it so it
 * is no longer loaded. LoadStoredHistogram validates a record written elsewhere before
 * BuildFromRecord rebuilds its layout and lazily allocated counts. ProcessHistogramStore is the
 * single process-wide store, installed once over a mapped file; ImportNewHistograms walks the
 * segment and registers histograms other processes created.
 */
#include "base/metrics/persistent_histogram_store.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "base/check.h"
#include "base/files/file.h"
#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/files/memory_mapped_file.h"
#include "base/metrics/bucket_layout.h"
#include "base/metrics/histogram.h"
#include "base/metrics/metrics_hashes.h"
#include "base/metrics/sample_set.h"
#include "base/metrics/sparse_histogram.h"
#include "base/metrics/statistics_recorder.h"

namespace base {

// Mirrors bytes in the segment, and the constructor's static_asserts pin the layout: header fields
// up to 28, sample headers at 32 and 56, name at 80.
struct SegmentHistogramStore::Record {
  int32_t kind;
  uint32_t flags;
  int32_t minimum;
  int32_t maximum;
  uint32_t bucket_count;
  uint32_t boundaries_ref;
  uint32_t checksum;
  // Zero until counts are allocated; it is atomic because other processes read and set it in the
  // shared segment.
  std::atomic<SegmentRef> counts_ref;
  SampleSetHeader samples;
  SampleSetHeader reported;
  // Only 8 bytes are declared: records are allocated larger, so the zero-terminated name runs past
  // the struct's end.
  char name[8];
};

namespace {

constexpr size_t kNameOffset = 80;
// The struct's size through name[8] (80 + 8), which is also the smallest record ever allocated.
constexpr size_t kMinRecordData = 88;
// Upper bound on a stored bucket count, checked before the count sizes any copy.
constexpr uint32_t kMaxBucketCount = 0x3FFFFFFE;

// Set once by Install and never cleared.
ProcessHistogramStore* g_store = nullptr;

// Imports run inside histogram lookups, and rebuilding a histogram may look
// one up: a nested import on the same thread would only recurse.
thread_local bool t_importing = false;

// The name stored at offset 80 of a record's `usable` data bytes: up to the
// first zero byte or one byte before the end of the data.
std::string_view StoredName(const char* data, size_t usable) {
  // With 80 or fewer usable bytes no name byte exists, so the name is empty.
  if (usable <= kNameOffset) return {};
  const char* name = data + kNameOffset;
  // The final byte is excluded, so the view never reaches the end; with 88 usable bytes at most 7
  // name bytes count.
  return {name, strnlen(name, usable - kNameOffset - 1)};
}

}  // namespace

SegmentHistogramStore::SegmentHistogramStore(
    std::unique_ptr<PersistentMemoryAllocator> allocator)
    : allocator_(std::move(allocator)),
      sparse_(std::make_unique<SampleMapRecordStore>(allocator_.get())) {
  static_assert(offsetof(Record, counts_ref) == 28);
  static_assert(offsetof(Record, samples) == 32);
  static_assert(offsetof(Record, reported) == 56);
  static_assert(offsetof(Record, name) == kNameOffset);
}

SegmentHistogramStore::~SegmentHistogramStore() {
  // sparse_ was built on allocator_.get(), so it must go before the allocator does.
  sparse_.reset();
  allocator_.reset();
}

std::unique_ptr<HistogramBase> SegmentHistogramStore::NewStoredHistogram(
    HistogramType kind, std::string_view name, uint64_t name_hash,
    int32_t minimum, int32_t maximum, const BucketLayout* layout, int32_t flags,
    SegmentRef* ref) {
  *ref = 0;
  if (allocator_->IsCorrupt()) return nullptr;
  // 80 header bytes, the name and its zero terminator; a 3-byte name still gets 88 bytes.
  const size_t record_size = std::max(name.size() + 81, kMinRecordData);
  const SegmentRef made =
      allocator_->Allocate(record_size, kHistogramRecordType);
  auto* record = static_cast<Record*>(
      allocator_->GetRecordData(made, kHistogramRecordType, record_size));
  if (record) {
    // Clears only the fixed part; the name bytes beyond it are written next.
    std::memset(static_cast<void*>(record), 0, kMinRecordData);
    char* stored_name = reinterpret_cast<char*>(record) + kNameOffset;
    std::memcpy(stored_name, name.data(), name.size());
    stored_name[name.size()] = 0;
    record->kind = kind;
    record->flags =
        static_cast<uint32_t>(flags) | HistogramBase::kPersistentFlag;
    record->counts_ref.store(0);
  }
  // Sparse histograms have no bucket layout, so only the other kinds store boundaries.
  if (kind != SPARSE_HISTOGRAM) {
    if (!layout || layout->size() < 2) return nullptr;
    // n boundaries define n - 1 buckets: 51 boundaries give 50 buckets and a 204-byte boundaries
    // record.
    const size_t bucket_count = layout->size() - 1;
    const size_t boundary_bytes = layout->size() * sizeof(int32_t);
    // A remembered record is reused only when it is this segment's.
    const auto* existing =
        static_cast<const int32_t*>(allocator_->GetRecordData(
            layout->segment_ref(), kBoundaryRecordType, boundary_bytes));
    // The layout's remembered record is reused only when it resolves here and matches byte for
    // byte; otherwise a copy is written and its ref replaces the remembered one.
    if (!existing || std::memcmp(existing, layout->boundaries().data(),
                                 boundary_bytes) != 0) {
      const SegmentRef boundaries =
          allocator_->Allocate(boundary_bytes, kBoundaryRecordType);
      void* data = allocator_->GetRecordData(boundaries, kBoundaryRecordType,
                                             boundary_bytes);
      if (!data) return nullptr;
      std::memcpy(data, layout->boundaries().data(), boundary_bytes);
      layout->set_segment_ref(boundaries);
    }
    if (!record) return nullptr;
    record->minimum = minimum;
    record->maximum = maximum;
    record->bucket_count = static_cast<uint32_t>(bucket_count);
    record->boundaries_ref = layout->segment_ref();
    record->checksum = layout->checksum();
  } else if (!record) {
    return nullptr;
  }
  size_t usable = 0;
  // A minimum size of 0 just asks for the real allocation length, which StoredName needs to bound
  // the name.
  allocator_->GetRecordData(made, kHistogramRecordType, 0, &usable);
  std::unique_ptr<HistogramBase> histogram = BuildFromRecord(
      record, StoredName(reinterpret_cast<char*>(record), usable), name_hash);
  *ref = allocator_->ReferenceOf(record, kHistogramRecordType);
  // Remembered so ImportNewHistograms skips the record this process made last.
  last_created_.store(*ref);
  return histogram;
}

void SegmentHistogramStore::CommitStoredHistogram(SegmentRef ref,
                                                  bool registered) {
  // Registered records join the iterable list so import cursors in other processes can reach them.
  if (registered) {
    allocator_->AddToIterableList(ref);
  } else {
    // Otherwise the record's type changes from the histogram type to 0, so no import will load it.
    allocator_->ChangeRecordType(ref, 0, kHistogramRecordType, false);
  }
}

std::unique_ptr<HistogramBase> SegmentHistogramStore::LoadStoredHistogram(
    SegmentRef ref) {
  size_t usable = 0;
  auto* record = static_cast<Record*>(allocator_->GetRecordData(
      ref, kHistogramRecordType, kMinRecordData, &usable));
  if (!record) return nullptr;
  const char* data = reinterpret_cast<const char*>(record);
  const std::string_view name = StoredName(data, usable);
  const uint64_t hash = HistogramNameHash(name);
  const uint64_t samples_id = record->samples.id.load();
  const uint64_t reported_id = record->reported.id.load();
  // Rejects a record with no name, no final zero byte, a zero sample id, or a samples id that is
  // not the name's hash.
  if (name.empty() || data[usable - 1] != 0 || samples_id == 0 ||
      reported_id == 0 || samples_id != hash) {
    return nullptr;
  }
  if (record->kind == SPARSE_HISTOGRAM) {
    // A sparse record's reported id may equal the samples id or exceed it by one; other kinds need
    // exactly the hash.
    if (reported_id != samples_id && reported_id != samples_id + 1) {
      return nullptr;
    }
  } else if (reported_id != hash) {
    return nullptr;
  }
  return BuildFromRecord(record, name, hash);
}

std::unique_ptr<HistogramBase> SegmentHistogramStore::BuildFromRecord(
    Record* record, std::string_view name, uint64_t hash) {
  const int32_t kind = record->kind;
  if (kind == SPARSE_HISTOGRAM) {
    std::unique_ptr<HistogramBase> sparse = SparseHistogram::InSegment(
        name, hash, sparse_.get(), &record->samples, &record->reported);
    sparse->AddFlags(static_cast<uint16_t>(record->flags));
    return sparse;
  }
  // Unknown kinds are rejected before any other field is trusted.
  if (kind < HISTOGRAM || kind > CUSTOM_HISTOGRAM) return nullptr;
  const uint32_t flags = record->flags;
  const int32_t minimum = record->minimum;
  const int32_t maximum = record->maximum;
  const uint32_t bucket_count = record->bucket_count;
  const uint32_t checksum = record->checksum;
  size_t boundary_bytes = 0;
  const auto* stored = static_cast<const int32_t*>(allocator_->GetRecordData(
      record->boundaries_ref, kBoundaryRecordType, 4, &boundary_bytes));
  // The boundaries record must hold bucket_count + 1 ints: 50 buckets need at least 204 bytes.
  if (!stored || bucket_count < 2 || bucket_count > kMaxBucketCount ||
      boundary_bytes / 4 < size_t{bucket_count} + 1) {
    return nullptr;
  }
  // Copied out first: another process may write the segment meanwhile.
  std::vector<int32_t> boundaries(stored, stored + bucket_count + 1);
  std::unique_ptr<BucketLayout> layout(
      BucketLayout::FromBoundaries(boundaries));
  // Recording assumes every value from 0 to the largest sample has a
  // bucket: a stored layout must cover exactly that range.
  if (layout->size() != boundaries.size() || layout->checksum() != checksum ||
      layout->boundary(0) != 0 ||
      layout->boundary(bucket_count) != kSampleValueMax ||
      layout->boundary(1) != minimum ||
      layout->boundary(bucket_count - 1) != maximum) {
    return nullptr;
  }
  // The histogram is built on the layout returned by registration, not on the local copy.
  const BucketLayout* registered =
      StatisticsRecorder::RegisterLayout(layout.release());
  // Each bucket takes 8 bytes: a 4-byte pending half at offset 0 and a reported half at 4 *
  // bucket_count, so 50 buckets use 400 bytes, with the reported half starting at 200.
  const size_t counts_bytes = size_t{8} * bucket_count;
  const SegmentRef counts = record->counts_ref.load();
  // An existing counts ref must resolve to a full-size counts record; otherwise the histogram is
  // refused.
  if (counts != 0 &&
      !allocator_->GetRecordData(counts, kCountsRecordType, counts_bytes)) {
    return nullptr;
  }
  // Both allocations share counts_ref and the same size, and differ only in their offset within
  // the record.
  LazyPersistentAllocation pending_counts(allocator_.get(), &record->counts_ref,
                                          kCountsRecordType, counts_bytes, 0);
  LazyPersistentAllocation reported_counts(
      allocator_.get(), &record->counts_ref, kCountsRecordType, counts_bytes,
      size_t{4} * bucket_count);
  std::unique_ptr<HistogramBase> histogram = HistogramInSegment(
      static_cast<HistogramType>(kind), name, hash, registered, pending_counts,
      reported_counts, &record->samples, &record->reported);
  if (histogram) histogram->AddFlags(static_cast<uint16_t>(flags));
  return histogram;
}

void SegmentHistogramStore::MakeUsageHistograms(std::string_view name) {
  allocator_->CreateUsageHistogram(name);
}

std::unique_ptr<SampleMapRecords> SegmentHistogramStore::RecordsOfSampleMap(
    uint64_t map_id) {
  return sparse_->RecordsOfSampleMap(map_id);
}

ProcessHistogramStore::ProcessHistogramStore(
    std::unique_ptr<PersistentMemoryAllocator> allocator)
    : SegmentHistogramStore(std::move(allocator)),
      import_cursor_(this->allocator()) {}

ProcessHistogramStore::~ProcessHistogramStore() {
  CHECK(false) << "the process's histogram store is never destroyed";
}

bool ProcessHistogramStore::OpenFileStore(const FilePath& path, size_t size,
                                          uint64_t id, std::string_view name,
                                          bool exclusive_write) {
  // Opens or creates the file for reading and writing, and lets it be deleted while mapped.
  uint32_t flags = File::FLAG_OPEN_ALWAYS | File::FLAG_READ | File::FLAG_WRITE |
                   File::FLAG_SHARE_DELETE;
  if (exclusive_write) flags |= File::FLAG_EXCLUSIVE_WRITE;
  File file(path, flags);
  if (!file.IsValid()) return false;
  const bool created = file.created();
  auto mapped = std::make_unique<MemoryMappedFile>();
  // A new file is mapped with a region extended to size; an existing one is mapped at its current
  // length.
  bool ok = created ? mapped->InitializeWithRegion(
                          std::move(file), {0, size},
                          MemoryMappedFile::Access::ReadWriteExtend)
                    : mapped->Initialize(std::move(file),
                                         MemoryMappedFile::Access::ReadWrite);
  // The allocator needs an 8-aligned mapping whose length is a multiple of 8 and lies between its
  // header size and its maximum.
  ok = ok && reinterpret_cast<uintptr_t>(mapped->data()) % 8 == 0 &&
       mapped->length() >= PersistentMemoryAllocator::kHeaderSize &&
       mapped->length() <= PersistentMemoryAllocator::kMaxSize &&
       mapped->length() % 8 == 0;
  if (!ok) {
    mapped.reset();
    // Only a file this call created is removed; an existing one is left as it was.
    if (created) DoDeleteFile(path, false);
    return false;
  }
  // The store is built and installed only after every check has passed.
  auto* store =
      new ProcessHistogramStore(std::make_unique<FileSegmentAllocator>(
          std::move(mapped), 0, id, name, kSegmentReadWrite));
  store->path_ = path;
  Install(store);
  return true;
}

bool ProcessHistogramStore::OpenRotatingFileStore(const FilePath& folder,
                                                  size_t size, uint64_t id,
                                                  std::string_view name) {
  const std::string stem(name);
  const FilePath base = folder.AppendUtf8(stem + ".pma");
  const FilePath active = folder.AppendUtf8(stem + "-active.pma");
  const FilePath spare = folder.AppendUtf8(stem + "-spare.pma");
  if (!ReplaceFileW(active, base, nullptr)) DoDeleteFile(base, false);
  // If the active file still exists after the step above, the store is not opened over it.
  if (PathExists(active)) return false;
  // The spare becomes the active file; OpenFileStore opens it or creates a new one.
  MovePath(spare, active);
  return OpenFileStore(active, size, id, name, false);
}

void ProcessHistogramStore::Install(ProcessHistogramStore* store) {
  // Only one store may ever be installed in a process.
  CHECK(!g_store) << "a second histogram store";
  g_store = store;
  // Histograms created before installation are not in the segment; their count, capped to fit an
  // int32 sample, is recorded once the segment has a name.
  const size_t early = StatisticsRecorder::HistogramCount();
  const std::string_view name = store->allocator()->SegmentName();
  if (early != 0 && !name.empty()) {
    Histogram::FactoryGet(
        std::string("UMA.PersistentAllocator.EarlyHistograms.") +
            std::string(name),
        1, 100, 50, HistogramBase::kUmaFlag)
        ->Add(static_cast<int32_t>(std::min<size_t>(early, 0x7FFFFFFE)));
  }
}

ProcessHistogramStore* ProcessHistogramStore::Current() { return g_store; }

void ProcessHistogramStore::ImportNewHistograms() {
  // Guards against the nested import described above; the flag is cleared once the walk ends.
  if (t_importing) return;
  t_importing = true;
  const SegmentRef own = last_created();
  while (true) {
    const SegmentRef ref = import_cursor_.NextMatching(kHistogramRecordType);
    if (!ref) break;
    // The record this process created last is skipped, since this process already holds that
    // histogram.
    if (ref == own) continue;
    std::unique_ptr<HistogramBase> histogram = LoadStoredHistogram(ref);
    // The walk stops at the first record that fails validation or cannot be built.
    if (!histogram) break;
    StatisticsRecorder::RegisterHistogram(histogram.release());
  }
  t_importing = false;
}

}  // namespace base
